// The configuration records of real files (tests/data/configs/, cut out of files made with ffmpeg)
// against what ffprobe reports for the stream they came from: picture size, profile, level, bit
// depth, sample rate, channels, bits per sample, and the decoder configuration ffmpeg derived from
// the record (its extradata). A test fails here when a parser reads a field from the wrong bits.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "config_test_util.h"
#include "esparse/audio_specific_config.h"
#include "esparse/av1_obu.h"
#include "esparse/codec_configs.h"
#include "esparse/hevc_parameter_sets.h"

namespace mp4demux {
namespace {

using test::configRecord;
using test::FfprobeStream;
using test::readStreams;

// The stream of a listing that has the given codec (the listings hold one or two streams).
FfprobeStream streamOf(const char* listing, const char* codec) {
  for (const FfprobeStream& s : readStreams(listing).streams)
    if (s.codecName == codec) return s;
  ADD_FAILURE() << listing << " has no " << codec << " stream";
  return {};
}

int fieldInt(const FfprobeStream& s, const char* key) { return std::stoi(s.field(key)); }

// Bit depth and chroma layout as ffprobe's pix_fmt names them.
int pixDepth(const std::string& pixFmt) {
  if (pixFmt.find("12le") != std::string::npos) return 12;
  if (pixFmt.find("10le") != std::string::npos) return 10;
  return 8;
}
struct Chroma {
  int x, y;
  bool mono;
};
Chroma pixChroma(const std::string& pixFmt) {
  if (pixFmt.rfind("gray", 0) == 0) return {1, 1, true};
  if (pixFmt.find("444") != std::string::npos) return {0, 0, false};
  if (pixFmt.find("422") != std::string::npos) return {1, 0, false};
  return {1, 1, false};
}

struct VideoCase {
  const char* record;
  const char* listing;
};

TEST(ConfigFixtures, HevcAgainstFfprobe) {
  // general_profile_idc as ffprobe names it (ISO/IEC 23008-2 Annex A).
  const std::map<std::string, int> profiles = {{"Main", 1}, {"Main 10", 2}, {"Rext", 4}};
  const VideoCase cases[] = {
      {"hevc_hvc1.hvcC", "ext/hevc_hvc1.mp4"},      // 160x120 Main 8-bit 4:2:0
      {"hevc_main10.hvcC", "configs/hevc_main10.mp4"},  // 200x90 coded as 200x96: conformance window
      {"hevc_422.hvcC", "configs/hevc_422.mp4"},     // 136x76 coded as 136x80, 4:2:2 10-bit
  };
  for (const VideoCase& c : cases) {
    SCOPED_TRACE(c.record);
    const std::vector<uint8_t> record = configRecord(c.record);
    const FfprobeStream s = streamOf(c.listing, "hevc");
    EXPECT_EQ(record, s.extradata);  // ffmpeg keeps the 'hvcC' payload as it is
    HevcDecoderConfig config;
    ASSERT_TRUE(parseHevcConfig(record, config));
    ASSERT_TRUE(config.hasSps);
    EXPECT_TRUE(config.details.valid);
    EXPECT_EQ(config.details.width, s.width);
    EXPECT_EQ(config.details.height, s.height);
    EXPECT_EQ(config.sps.picWidthInLumaSamples, static_cast<uint32_t>(fieldInt(s, "coded_width")));
    EXPECT_EQ(config.sps.picHeightInLumaSamples, static_cast<uint32_t>(fieldInt(s, "coded_height")));
    EXPECT_EQ(config.details.profile, profiles.at(s.field("profile")));
    EXPECT_EQ(config.details.level, fieldInt(s, "level"));  // ffprobe's level is general_level_idc
    const std::string pix = s.field("pix_fmt");
    EXPECT_EQ(config.details.bitsPerSample, pixDepth(pix));
    EXPECT_EQ(config.sps.bitDepthLuma, static_cast<uint32_t>(pixDepth(pix)));
    EXPECT_EQ(config.sps.bitDepthChroma, static_cast<uint32_t>(pixDepth(pix)));
    const Chroma chroma = pixChroma(pix);
    EXPECT_EQ(config.sps.chromaFormatIdc, chroma.x && chroma.y ? 1u : (chroma.x ? 2u : 3u));
    EXPECT_EQ(config.chromaFormatIdc, config.sps.chromaFormatIdc);
    EXPECT_EQ(config.sps.profileTierLevel.profileIdc, config.general.profileIdc);
    EXPECT_EQ(config.sps.profileTierLevel.levelIdc, config.general.levelIdc);
    // The record repeats the SPS's general profile fields, written there by the muxer.
    EXPECT_EQ(config.sps.profileTierLevel.profileCompatibilityFlags, config.general.profileCompatibilityFlags);
    EXPECT_EQ(config.sps.profileTierLevel.constraintFlags, config.general.constraintFlags);
    // x265 writes one VPS, SPS and PPS, in that order.
    ASSERT_EQ(config.units.size(), 3u);
    EXPECT_EQ(config.units[0].type, kHevcNalVps);
    EXPECT_EQ(config.units[1].type, kHevcNalSps);
    EXPECT_EQ(config.units[2].type, kHevcNalPps);
  }
}

TEST(ConfigFixtures, Av1AgainstFfprobe) {
  const std::map<std::string, int> profiles = {{"Main", 0}, {"High", 1}, {"Professional", 2}};
  const VideoCase cases[] = {
      {"av1.av1C", "ext/av1.mp4"},                // 128x72 8-bit 4:2:0
      {"av1_10bit.av1C", "configs/av1_10bit.mp4"},  // 130x74 10-bit
      {"av1_444.av1C", "configs/av1_444.mp4"},      // profile 1
      {"av1_12bit.av1C", "configs/av1_12bit.mp4"},  // profile 2, twelve_bit
      {"av1_mono.av1C", "configs/av1_mono.mp4"},    // monochrome
  };
  for (const VideoCase& c : cases) {
    SCOPED_TRACE(c.record);
    const std::vector<uint8_t> record = configRecord(c.record);
    const FfprobeStream s = streamOf(c.listing, "av1");
    EXPECT_EQ(record, s.extradata);
    Av1DecoderConfig config;
    ASSERT_TRUE(parseAv1Config(record, config));
    ASSERT_TRUE(config.hasSequenceHeader);
    EXPECT_EQ(config.details.width, s.width);
    EXPECT_EQ(config.details.height, s.height);
    EXPECT_EQ(config.details.profile, profiles.at(s.field("profile")));
    EXPECT_EQ(config.details.level, fieldInt(s, "level"));
    const std::string pix = s.field("pix_fmt");
    EXPECT_EQ(config.details.bitsPerSample, pixDepth(pix));
    EXPECT_EQ(config.sequenceHeader.bitDepth, pixDepth(pix));
    const Chroma chroma = pixChroma(pix);
    EXPECT_EQ(config.monochrome, chroma.mono);
    EXPECT_EQ(config.sequenceHeader.monoChrome, chroma.mono);
    EXPECT_EQ(config.chromaSubsamplingX, chroma.x);
    EXPECT_EQ(config.chromaSubsamplingY, chroma.y);
    EXPECT_EQ(config.sequenceHeader.subsamplingX, chroma.x);
    EXPECT_EQ(config.sequenceHeader.subsamplingY, chroma.y);
    // The fixed fields repeat the sequence header's.
    EXPECT_EQ(config.sequenceHeader.seqProfile, config.seqProfile);
    EXPECT_EQ(config.sequenceHeader.seqLevelIdx0, config.seqLevelIdx0);
    EXPECT_EQ(config.sequenceHeader.seqTier0, config.seqTier0);
  }
}

TEST(ConfigFixtures, Vp9AgainstFfprobe) {
  const VideoCase cases[] = {
      {"vp9.vpcC", "ext/vp9.mp4"},                  // profile 0
      {"vp9_10bit.vpcC", "configs/vp9_10bit.mp4"},  // profile 2
      {"vp9_444.vpcC", "configs/vp9_444.mp4"},      // profile 1, BT.709, full range
  };
  // ffprobe's colour names for the ISO/IEC 23091-2 code points of these files.
  const std::map<std::string, int> colour = {{"bt709", 1}, {"unknown", 2}};
  for (const VideoCase& c : cases) {
    SCOPED_TRACE(c.record);
    const FfprobeStream s = streamOf(c.listing, "vp9");
    const std::vector<uint8_t> record = configRecord(c.record);
    VpCodecConfig config;
    ASSERT_TRUE(parseVpCodecConfig(record, config));
    EXPECT_EQ("Profile " + std::to_string(config.details.profile), s.field("profile"));
    const std::string pix = s.field("pix_fmt");
    EXPECT_EQ(config.details.bitsPerSample, pixDepth(pix));
    const Chroma chroma = pixChroma(pix);
    EXPECT_EQ(config.chromaSubsampling == 3, chroma.x == 0 && chroma.y == 0);
    EXPECT_EQ(config.videoFullRangeFlag, s.field("color_range") == "pc");
    EXPECT_EQ(config.colourPrimaries, colour.at(s.field("color_primaries")));
    EXPECT_EQ(config.transferCharacteristics, colour.at(s.field("color_transfer")));
    EXPECT_EQ(config.matrixCoefficients, colour.at(s.field("color_space")));
    EXPECT_TRUE(config.codecInitializationData.empty());  // VP9 has none
  }
}

// The OpusHead ffmpeg made of 'dOps' (RFC 7845 5.1, little-endian) holds the same fields.
TEST(ConfigFixtures, OpusAgainstFfprobe) {
  const VideoCase cases[] = {
      {"h264_opus.dOps", "ext/h264_opus.mp4"},        // stereo, family 0
      {"opus_51.dOps", "configs/opus_51.mp4"},        // 5.1, family 1 with a table
      {"opus_mono16k.dOps", "configs/opus_mono16k.mp4"},  // mono, 16 kHz input
  };
  for (const VideoCase& c : cases) {
    SCOPED_TRACE(c.record);
    const FfprobeStream s = streamOf(c.listing, "opus");
    OpusConfig config;
    ASSERT_TRUE(parseOpusConfig(configRecord(c.record), config));
    EXPECT_EQ(config.details.sampleRate, static_cast<uint32_t>(s.sampleRate));  // 48000 always
    EXPECT_EQ(config.details.channels, s.channels);
    const std::vector<uint8_t>& head = s.extradata;
    ASSERT_GE(head.size(), 19u);
    EXPECT_EQ(std::string(head.begin(), head.begin() + 8), "OpusHead");
    EXPECT_EQ(config.outputChannelCount, head[9]);
    EXPECT_EQ(config.preSkip, head[10] | head[11] << 8);
    EXPECT_EQ(config.inputSampleRate, uint32_t{head[12]} | head[13] << 8 | head[14] << 16 | uint32_t{head[15]} << 24);
    EXPECT_EQ(config.outputGain, static_cast<int16_t>(head[16] | head[17] << 8));
    EXPECT_EQ(config.channelMappingFamily, head[18]);
    if (config.channelMappingFamily != 0) {
      ASSERT_EQ(head.size(), 21u + config.outputChannelCount);
      EXPECT_EQ(config.streamCount, head[19]);
      EXPECT_EQ(config.coupledCount, head[20]);
      for (size_t i = 0; i < config.outputChannelCount; ++i) EXPECT_EQ(config.channelMapping[i], head[21 + i]);
    }
  }
}

TEST(ConfigFixtures, FlacAgainstFfprobe) {
  const VideoCase cases[] = {
      {"flac.dfLa", "ext/flac.mp4"},                // mono 16 kHz 16-bit
      {"flac_24bit.dfLa", "configs/flac_24bit.mp4"},  // stereo 48 kHz 24-bit
      {"flac_51.dfLa", "configs/flac_51.mp4"},      // 5.1 48 kHz 16-bit
  };
  for (const VideoCase& c : cases) {
    SCOPED_TRACE(c.record);
    const FfprobeStream s = streamOf(c.listing, "flac");
    const std::vector<uint8_t> record = configRecord(c.record);  // the blocks refer into it
    FlacConfig config;
    ASSERT_TRUE(parseFlacConfig(record, config));
    EXPECT_EQ(config.details.sampleRate, static_cast<uint32_t>(s.sampleRate));
    EXPECT_EQ(config.details.channels, s.channels);
    EXPECT_EQ(config.details.bitsPerSample, fieldInt(s, "bits_per_raw_sample"));
    // ffmpeg's extradata is the STREAMINFO block; its sample count is the track's duration.
    ASSERT_EQ(config.blocks.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(config.blocks[0].data.begin(), config.blocks[0].data.end()), s.extradata);
    ASSERT_TRUE(s.durationTs.has_value());
    EXPECT_EQ(config.streamInfo.totalSamples, static_cast<uint64_t>(*s.durationTs));
  }
}

TEST(ConfigFixtures, Ac3AndEac3AgainstFfprobe) {
  const VideoCase ac3[] = {
      {"h264_ac3.dac3", "ext/h264_ac3.mp4"},   // stereo 48 kHz 96 kbit/s
      {"ac3_51.dac3", "configs/ac3_51.mp4"},   // 5.1 384 kbit/s
      {"ac3_44k.dac3", "configs/ac3_44k.mp4"},  // stereo 44.1 kHz 192 kbit/s
  };
  for (const VideoCase& c : ac3) {
    SCOPED_TRACE(c.record);
    const FfprobeStream s = streamOf(c.listing, "ac3");
    Ac3Config config;
    ASSERT_TRUE(parseAc3Config(configRecord(c.record), config));
    EXPECT_EQ(config.details.sampleRate, static_cast<uint32_t>(s.sampleRate));
    EXPECT_EQ(config.details.channels, s.channels);
    EXPECT_EQ(config.bitRateKbps * 1000, std::stoul(s.field("bit_rate")));
  }
  const VideoCase eac3[] = {
      {"eac3.dec3", "ext/eac3.mp4"},          // stereo 64 kbit/s
      {"eac3_51.dec3", "configs/eac3_51.mp4"},  // 5.1 384 kbit/s
  };
  for (const VideoCase& c : eac3) {
    SCOPED_TRACE(c.record);
    const FfprobeStream s = streamOf(c.listing, "eac3");
    Eac3Config config;
    ASSERT_TRUE(parseEac3Config(configRecord(c.record), config));
    EXPECT_EQ(config.details.sampleRate, static_cast<uint32_t>(s.sampleRate));
    EXPECT_EQ(config.details.channels, s.channels);
    EXPECT_EQ(config.dataRateKbps * 1000u, std::stoul(s.field("bit_rate")));
    EXPECT_EQ(config.numIndependentSubstreams, 1);
  }
}

TEST(ConfigFixtures, AlacAgainstFfprobe) {
  const VideoCase cases[] = {
      {"alac.alac", "ext/alac.m4a"},                // stereo 16 kHz 16-bit
      {"alac_24bit.alac", "configs/alac_24bit.m4a"},  // stereo 48 kHz 24-bit
      {"alac_51.alac", "configs/alac_51.m4a"},      // 5.1 48 kHz 16-bit
  };
  for (const VideoCase& c : cases) {
    SCOPED_TRACE(c.record);
    const std::vector<uint8_t> record = configRecord(c.record);
    const FfprobeStream s = streamOf(c.listing, "alac");
    AlacConfig config;
    ASSERT_TRUE(parseAlacConfig(record, config));
    EXPECT_EQ(config.details.sampleRate, static_cast<uint32_t>(s.sampleRate));
    EXPECT_EQ(config.details.channels, s.channels);
    EXPECT_EQ(config.details.bitsPerSample, fieldInt(s, "bits_per_raw_sample"));
    // ffmpeg keeps the whole box, header included, as its extradata.
    ASSERT_EQ(s.extradata.size(), record.size() + 8);
    EXPECT_TRUE(std::equal(record.begin(), record.end(), s.extradata.begin() + 8));
    EXPECT_EQ(config.frameLength, 4096u);
  }
}

struct AacCase {
  const char* record;
  const char* listing;  // streams.txt, or an .ffprobe.txt line where ffprobe has no decoder
  uint8_t objectType;   // the first object type, from the bits the file was given (README.md)
  int8_t sbr;
  int8_t ps;
};

// ffprobe's "<rate> Hz, <n> channels" of a stream it could not decode.
void rateAndChannelsFromLog(const char* name, int& rate, int& channels) {
  std::ifstream in(test::dataPath(name));
  std::string line;
  std::getline(in, line);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(, (\d+) Hz, (\d+) channels)"))) << name << ": " << line;
  rate = std::stoi(m[1]);
  channels = std::stoi(m[2]);
}

TEST(ConfigFixtures, AudioSpecificConfigAgainstFfprobe) {
  const AacCase cases[] = {
      {"edit_aac.asc", "ext/edit_aac.m4a", 2, 0, -1},  // LC mono 44.1 kHz, SBR signalled absent
      {"aac_51.asc", "configs/aac_51.mp4", 2, 0, -1},  // channelConfiguration 6
      {"aac_7.1.asc", "configs/aac_7.1.mp4", 2, 0, -1},  // 7: eight channels
      {"aac_quad.asc", "configs/aac_quad.mp4", 2, 0, -1},  // program config element, comment "Lavc"
      {"aac_6.1.asc", "configs/aac_6.1.mp4", 2, 0, -1},    // PCE with seven channels
      {"aac_2.1.asc", "configs/aac_2.1.mp4", 2, 0, -1},    // PCE with an LFE element
      {"aac_96k.asc", "configs/aac_96k.mp4", 2, 0, -1},    // index 0
      {"aac_7350.asc", "configs/aac_7350.mp4", 2, 0, -1},  // index 12
      {"aac_he.asc", "configs/aac_he.mp4", 5, 1, -1},      // object type 5 first: 24 -> 48 kHz
      {"aac_hev2.asc", "configs/aac_hev2.mp4", 29, 1, 1},  // 29 first: mono core, stereo out
      {"aac_he_compat.asc", "configs/aac_he_compat.mp4", 2, 1, -1},      // sync extension 0x2B7
      {"aac_hev2_compat.asc", "configs/aac_hev2_compat.mp4", 2, 1, 1},  // and 0x548
      {"aac_xhe.asc", "configs/aac_xhe.mp4.ffprobe.txt", 42, -1, -1},    // 31 + 10 escape
      {"aac_esc_rate.asc", "configs/aac_esc_rate.mp4.ffprobe.txt", 2, -1, -1},  // 24-bit 44100
  };
  for (const AacCase& c : cases) {
    SCOPED_TRACE(c.record);
    const std::vector<uint8_t> record = configRecord(c.record);
    int rate = 0, channels = 0;
    const std::string listing = c.listing;
    if (listing.ends_with(".ffprobe.txt")) {
      rateAndChannelsFromLog(c.listing, rate, channels);
    } else {
      const FfprobeStream s = streamOf(c.listing, "aac");
      EXPECT_EQ(record, s.extradata);
      rate = s.sampleRate;
      channels = s.channels;
    }
    AudioSpecificConfig config;
    ASSERT_TRUE(parseAudioSpecificConfig(record, config));
    EXPECT_EQ(config.details.sampleRate, static_cast<uint32_t>(rate));
    EXPECT_EQ(config.details.channels, channels);
    EXPECT_EQ(config.details.profile, c.objectType);
    EXPECT_EQ(config.sbrPresent, c.sbr);
    EXPECT_EQ(config.psPresent, c.ps);
  }
}

}  // namespace
}  // namespace mp4demux
