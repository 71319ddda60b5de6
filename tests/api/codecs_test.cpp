// The codecs of today's files (with MP4DMUX_EXT_TRACKS) on files made by ffmpeg: catalogued with their
// stream types and details as ffprobe sees them, every sample delivered exactly, and the stream
// forms (HEVC in start-code form, AV1 as an OBU stream, FLAC as a FLAC file) against ffmpeg's own.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mp4demux.h"
#include "support/opened_file.h"
#include "support/test_data.h"
#include "support/test_host.h"

namespace mp4demux::test {
namespace {

struct CodecCase {
  const char* file;
  int ffprobeStream;
  int32_t streamType;
  int profile;  // -1: not compared
  int level;
};

const CodecCase kCodecs[] = {
    {"ext/hevc_hvc1.mp4", 0, MP4DMUX_STREAM_HEVC, 1, 30},  // Main, general_level_idc 30
    {"ext/hevc_hev1.mp4", 0, MP4DMUX_STREAM_HEVC, 1, 30},
    {"ext/av1.mp4", 0, MP4DMUX_STREAM_AV1, 0, 0},          // Main, seq_level_idx 0
    {"ext/vp9.mp4", 0, MP4DMUX_STREAM_VP9, 0, -1},          // Profile 0
    {"ext/mjpeg.mov", 0, MP4DMUX_STREAM_MJPEG, -1, -1},
    {"ext/png.mov", 0, MP4DMUX_STREAM_PNG, -1, -1},
    {"ext/prores_apco.mov", 0, MP4DMUX_STREAM_PRORES, -1, -1},
    {"ext/prores_ap4h.mov", 0, MP4DMUX_STREAM_PRORES, -1, -1},
    {"ext/h264_ac3.mp4", 1, MP4DMUX_STREAM_AC3, -1, -1},
    {"ext/eac3.mp4", 0, MP4DMUX_STREAM_EAC3, -1, -1},
    {"ext/h264_opus.mp4", 1, MP4DMUX_STREAM_OPUS, -1, -1},
    {"ext/flac.mp4", 0, MP4DMUX_STREAM_FLAC, -1, -1},
    {"ext/alac.m4a", 0, MP4DMUX_STREAM_ALAC, -1, -1},
    {"ext/h264_sowt.mov", 1, MP4DMUX_STREAM_PCM_OTHER, -1, -1},
    {"ext/pcm_s24le.mov", 1, MP4DMUX_STREAM_PCM_OTHER, -1, -1},
    {"ext/pcm_s24be.mov", 1, MP4DMUX_STREAM_PCM_OTHER, -1, -1},
    {"ext/pcm_s32le.mov", 1, MP4DMUX_STREAM_PCM_OTHER, -1, -1},
    {"ext/pcm_f32le.mov", 1, MP4DMUX_STREAM_PCM_OTHER, -1, -1},
    {"ext/pcm_f32be.mov", 1, MP4DMUX_STREAM_PCM_OTHER, -1, -1},
    {"ext/pcm_f64le.mov", 1, MP4DMUX_STREAM_PCM_OTHER, -1, -1},
    {"ext/pcm_u8.mov", 1, MP4DMUX_STREAM_PCM_OTHER, -1, -1},
    {"ext/pcm_lpcm96k.mov", 1, MP4DMUX_STREAM_PCM_OTHER, -1, -1},
    {"ext/pcm_alaw.mov", 1, MP4DMUX_STREAM_G711, -1, -1},
    {"ext/pcm_mulaw.mov", 1, MP4DMUX_STREAM_G711, -1, -1},
    {"ext/h264_tx3g.mp4", 1, MP4DMUX_STREAM_TX3G, -1, -1},
    {"ext/h264_tx3g.mov", 1, MP4DMUX_STREAM_TX3G, -1, -1},
    {"ext/h264_stpp.mp4", 1, MP4DMUX_STREAM_TTML, -1, -1},
    {"ext/aac_wave.mov", 0, MP4DMUX_STREAM_AAC, 2, -1},
};

// ffprobe's codec name says what a PCM stream's samples are: pcm_s24le is 24-bit signed little-endian.
void expectPcmLayout(const std::string& codec, const stream_info_struct& s) {
  if (codec.rfind("pcm_", 0) != 0 || codec == "pcm_alaw" || codec == "pcm_mulaw") return;
  const bool isFloat = codec[4] == 'f';
  const bool little = codec.size() > 2 && codec.substr(codec.size() - 2) == "le";
  EXPECT_EQ((s.detail_flags & MP4DMUX_DETAIL_PCM_FLOAT) != 0, isFloat) << codec;
  if (codec != "pcm_u8") {
    EXPECT_EQ((s.detail_flags & MP4DMUX_DETAIL_PCM_LITTLE_ENDIAN) != 0, little) << codec;
  }
}

TEST(Codecs, CataloguedAndDeliveredAsFfprobeSeesThem) {
  for (const CodecCase& c : kCodecs) {
    SCOPED_TRACE(c.file);
    OpenedFile p(dataPath(c.file), MP4DMUX_EXT_TRACKS);
    p.pushAll(false);
    ASSERT_EQ(p.opened, 0) << ::testing::PrintToString(p.host.warnings());
    const FfprobeStreams probe = readStreams(c.file);
    const FfprobeStream& f = probe.streams[static_cast<size_t>(c.ffprobeStream)];
    const int k = p.byTrack(static_cast<uint32_t>(std::stoul(f.field("id"), nullptr, 16)));
    ASSERT_GE(k, 0);
    const stream_info_struct& s = p.streams[static_cast<size_t>(k)];
    EXPECT_EQ(value(s.stream_type), c.streamType);
    EXPECT_EQ(value(s.timescale), static_cast<uint32_t>(f.timeBase.den));
    if (f.codecType == "video") {
      EXPECT_EQ(value(s.width), f.width);
      EXPECT_EQ(value(s.height), f.height);
    } else if (f.codecType == "audio") {
      EXPECT_EQ(value(s.sample_rate), static_cast<uint32_t>(f.sampleRate));
      EXPECT_EQ(value(s.channels), f.channels);
      if (f.bitsPerSample != 0) {
        EXPECT_EQ(value(s.bits_per_sample), f.bitsPerSample);
      }
      expectPcmLayout(f.codecName, s);
    }
    if (c.profile >= 0) {
      EXPECT_EQ(value(s.profile), c.profile);
    }
    if (c.level >= 0) {
      EXPECT_EQ(value(s.level), c.level);
    }
    // Every sample: its bytes at ffprobe's position and size, in decoding order. PCM goes out per
    // chunk while ffprobe cuts chunks of more than 1024 frames into packets: there the stream as a
    // whole is compared with ffprobe's packets one after another.
    const std::vector<uint8_t> file = readFile(dataPath(c.file));
    const std::vector<FfprobePacket> want = packetsOfStream(readPackets(c.file), c.ffprobeStream);
    const CaptureBufstream& got = *p.captures[static_cast<size_t>(k)];
    if (c.streamType == MP4DMUX_STREAM_PCM_OTHER || c.streamType == MP4DMUX_STREAM_G711) {
      std::vector<uint8_t> all;
      for (const FfprobePacket& w : want)
        all.insert(all.end(), file.begin() + static_cast<long>(*w.pos), file.begin() + static_cast<long>(*w.pos + w.size));
      EXPECT_TRUE(got.bytes == all);
      continue;
    }
    size_t sample = 0;
    size_t at = 0;
    std::vector<uint8_t> bytes;
    for (const unit_info_struct& u : got.units) {
      bytes.insert(bytes.end(), got.bytes.begin() + static_cast<long>(at),
                   got.bytes.begin() + static_cast<long>(at + u.length));
      at += u.length;
      if ((u.unit_flags & MP4DMUX_UNIT_LAST) == 0) continue;
      ASSERT_LT(sample, want.size());
      const FfprobePacket& w = want[sample];
      EXPECT_EQ(value(u.sample_pos), *w.pos) << sample;
      ASSERT_EQ(bytes.size(), w.size) << sample;
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), file.begin() + static_cast<long>(*w.pos))) << sample;
      bytes.clear();
      ++sample;
    }
    EXPECT_EQ(sample, want.size());
    // Without the switch the core format cannot read these codecs: a video or audio track of one
    // fails the open; a timed-text track is passed over like any track of another kind.
    OpenedFile off(dataPath(c.file), 0);
    if (f.codecType == "subtitle" || f.codecType == "data") {
      EXPECT_EQ(off.opened, 0);
      EXPECT_EQ(off.streams.size(), p.streams.size() - 1);
    } else if (c.streamType != MP4DMUX_STREAM_AAC) {
      EXPECT_NE(off.opened, 0);
    }
  }
}

// The first sample's stream when converted: the bytes each codec's stream form puts first.
std::vector<uint8_t> converted(const char* file, int stream) {
  OpenedFile p(dataPath(file), MP4DMUX_EXT_TRACKS);
  p.pushAll(true);
  EXPECT_EQ(p.opened, 0);
  if (p.opened != 0 || static_cast<size_t>(stream) >= p.captures.size()) return {};
  return p.captures[static_cast<size_t>(stream)]->bytes;
}

// HEVC in start-code form carries the NAL units of `-bsf:v hevc_mp4toannexb`: the parameter sets
// before every sync sample, then the samples' units.
TEST(Codecs, HevcStartCodeFormMatchesTheBitstreamFilter) {
  for (const char* name : {"ext/hevc_hvc1.mp4", "ext/hevc_hev1.mp4"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> got = converted(name, 0);
    const std::string ref = std::string(name).substr(0, std::string(name).size() - 4) + ".hevc";
    const std::vector<uint8_t> want = readFile(dataPath(ref.c_str()));
    EXPECT_EQ(annexBUnits(got), annexBUnits(want));
  }
}

// AC-3 and E-AC-3 frames stand alone: the samples as stored are the elementary stream ffmpeg writes
// with -c copy -f ac3 / eac3.
TEST(Codecs, Ac3AndEac3AreTheirElementaryStreams) {
  for (const auto& [file, stream, ref] : {std::tuple{"ext/h264_ac3.mp4", 1, "ext/h264_ac3.ac3"},
                                          std::tuple{"ext/eac3.mp4", 0, "ext/eac3.eac3"}}) {
    SCOPED_TRACE(file);
    OpenedFile p(dataPath(file), MP4DMUX_EXT_TRACKS);
    p.pushAll(true);
    ASSERT_EQ(p.opened, 0);
    EXPECT_TRUE(p.captures[static_cast<size_t>(stream)]->bytes == readFile(dataPath(ref)));
  }
}

// The OBUs of a low-overhead AV1 stream, split into temporal units at each temporal delimiter; each
// unit as the list of its OBU types and bytes.
struct Obu {
  int type;
  std::vector<uint8_t> bytes;
  bool operator==(const Obu&) const = default;
};
std::vector<std::vector<Obu>> temporalUnits(const std::vector<uint8_t>& s) {
  std::vector<std::vector<Obu>> units;
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t header = s[i];
    const int type = (header >> 3) & 0x0F;
    size_t j = i + 1 + ((header >> 2) & 1);
    uint64_t size = 0;
    for (int shift = 0; j < s.size(); shift += 7) {
      const uint8_t b = s[j++];
      size |= uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) break;
    }
    if ((header & 0x02) == 0 || j + size > s.size()) {
      ADD_FAILURE() << "not a low-overhead OBU stream at " << i;
      break;
    }
    if (type == 2) units.emplace_back();  // OBU_TEMPORAL_DELIMITER
    if (units.empty()) units.emplace_back();
    units.back().push_back({type, std::vector<uint8_t>(s.begin() + static_cast<long>(i), s.begin() + static_cast<long>(j + size))});
    i = j + size;
  }
  return units;
}

// ffmpeg's OBU stream (-c copy -f obu) frame for frame: a temporal delimiter then the sample's OBUs;
// the library also puts the configuration's sequence header before each sync sample, which the
// samples here carry themselves as well.
TEST(Codecs, Av1ObuStreamMatchesFfmpegFrameForFrame) {
  const std::vector<std::vector<Obu>> got = temporalUnits(converted("ext/av1.mp4", 0));
  std::vector<std::vector<Obu>> want = temporalUnits(readFile(dataPath("ext/av1.obu")));
  ASSERT_EQ(got.size(), want.size());
  ASSERT_FALSE(got.empty());
  for (size_t t = 0; t < got.size(); ++t) {
    SCOPED_TRACE(t);
    std::vector<Obu> g = got[t];
    // A leading sequence header from the configuration, where the sample brings its own.
    if (g.size() > 2 && g[1].type == 1 && std::count_if(g.begin(), g.end(), [](const Obu& o) { return o.type == 1; }) == 2)
      g.erase(g.begin() + 1);
    EXPECT_TRUE(g == want[t]);
  }
  EXPECT_EQ(got[0][1].type, 1);  // a decoder can start: the sequence header comes first
}

// The metadata blocks of a FLAC stream after "fLaC": their bytes, and where the frames begin.
size_t flacFramesStart(const std::vector<uint8_t>& f, std::vector<uint8_t>* streamInfo) {
  if (f.size() < 4 || std::memcmp(f.data(), "fLaC", 4) != 0) return 0;
  size_t i = 4;
  for (;;) {
    if (i + 4 > f.size()) return 0;
    const bool last = (f[i] & 0x80) != 0;
    const size_t length = (size_t{f[i + 1]} << 16) | (size_t{f[i + 2]} << 8) | f[i + 3];
    if ((f[i] & 0x7F) == 0 && streamInfo != nullptr)
      streamInfo->assign(f.begin() + static_cast<long>(i + 4), f.begin() + static_cast<long>(i + 4 + length));
    i += 4 + length;
    if (last) return i;
  }
}

// FLAC out as a FLAC file: the marker, the STREAMINFO of ffmpeg's own FLAC file (which adds a
// comment and padding block the MP4 does not hold), then the same frames.
TEST(Codecs, FlacStreamIsAFlacFile) {
  const std::vector<uint8_t> got = converted("ext/flac.mp4", 0);
  const std::vector<uint8_t> want = readFile(dataPath("ext/flac.flac"));
  std::vector<uint8_t> gotInfo, wantInfo;
  const size_t g = flacFramesStart(got, &gotInfo);
  const size_t w = flacFramesStart(want, &wantInfo);
  ASSERT_NE(g, 0u);
  ASSERT_NE(w, 0u);
  EXPECT_EQ(gotInfo, wantInfo);
  EXPECT_TRUE(std::equal(got.begin() + static_cast<long>(g), got.end(), want.begin() + static_cast<long>(w), want.end()));
}

}  // namespace
}  // namespace mp4demux::test
