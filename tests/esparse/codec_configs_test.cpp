// 'vpcC', 'dOps', 'dfLa', 'dac3', 'dec3', 'alac' and 'pcmC' byte by byte: the fields each names,
// the values each refuses, cuts at every length of the real records, and the FLAC stream header
// against the head of ffmpeg's "-f flac" output of the same track.
#include "esparse/codec_configs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config_test_util.h"
#include "esparse/bit_writer.h"
#include "support/box_writer.h"

namespace mp4demux {
namespace {

using test::BoxWriter;
using test::configRecord;
using test::ExactBlock;
using BitWriter = ::mp4demux::testing::BitWriter;

TEST(VpCodecConfig, FieldsAndRefusals) {
  struct Case {
    const char* what;
    std::vector<uint8_t> payload;
    bool valid;
  };
  // version 1, profile 2, level 31, bitDepth 10 / 4:2:0 colocated / full range, BT.2020 PQ
  const std::vector<uint8_t> good = {0x01, 0, 0, 0, 0x02, 0x1F, 0xA3, 0x09, 0x10, 0x09, 0x00, 0x02, 0xAB, 0xCD};
  auto patched = [&](size_t at, uint8_t v) {
    std::vector<uint8_t> p = good;
    p[at] = v;
    return p;
  };
  const Case cases[] = {
      {"valid", good, true},
      {"version 0", patched(0, 0), false},
      {"bit depth 9", patched(6, 0x93), false},
      {"chroma subsampling 4", patched(6, 0xA9), false},
      {"initialization data past the end", patched(11, 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ExactBlock block(c.payload);
    VpCodecConfig config;
    ASSERT_EQ(parseVpCodecConfig(block.span(), config), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(config.profile, 2);
    EXPECT_EQ(config.level, 31);
    EXPECT_EQ(config.bitDepth, 10);
    EXPECT_EQ(config.chromaSubsampling, 1);
    EXPECT_EQ(config.videoFullRangeFlag, 1);
    EXPECT_EQ(config.colourPrimaries, 9);
    EXPECT_EQ(config.transferCharacteristics, 16);
    EXPECT_EQ(config.matrixCoefficients, 9);
    EXPECT_EQ(std::vector<uint8_t>(config.codecInitializationData.begin(), config.codecInitializationData.end()),
              (std::vector<uint8_t>{0xAB, 0xCD}));
    EXPECT_TRUE(block.holds(config.codecInitializationData));
    EXPECT_EQ(config.details.bitsPerSample, 10);
  }
}

// dOps: Version, OutputChannelCount, PreSkip, InputSampleRate, OutputGain, ChannelMappingFamily,
// then for a family other than 0 StreamCount, CoupledCount and the table.
std::vector<uint8_t> dops(uint8_t channels, uint8_t family, std::vector<uint8_t> mapping = {}, uint8_t version = 0) {
  BoxWriter w;
  w.u8(version).u8(channels).u16(3840).u32(44100).u16(0xFF00).u8(family);
  w.raw(mapping.data(), mapping.size());
  return w.bytes();
}

TEST(OpusConfig, FamiliesAndTables) {
  struct Case {
    const char* what;
    std::vector<uint8_t> payload;
    bool valid;
    uint8_t streams, coupled;
    std::vector<uint8_t> table;
  };
  const Case cases[] = {
      {"family 0 mono", dops(1, 0), true, 1, 0, {0}},
      {"family 0 stereo", dops(2, 0), true, 1, 1, {0, 1}},
      {"family 0 with three channels", dops(3, 0), false, 0, 0, {}},
      {"family 1, 5.1", dops(6, 1, {4, 2, 0, 4, 1, 2, 3, 5}), true, 4, 2, {0, 4, 1, 2, 3, 5}},
      {"family 255 with a silent channel", dops(3, 255, {2, 0, 0, 255, 1}), true, 2, 0, {0, 255, 1}},
      {"an entry beyond the decoded channels", dops(2, 1, {1, 0, 0, 1}), false, 0, 0, {}},
      {"more coupled than streams", dops(2, 1, {1, 2, 0, 1}), false, 0, 0, {}},
      {"no stream", dops(1, 1, {0, 0, 0}), false, 0, 0, {}},
      {"table cut", dops(6, 1, {4, 2, 0, 4, 1}), false, 0, 0, {}},
      {"counts cut", dops(6, 1, {4}), false, 0, 0, {}},
      {"no channel", dops(0, 0), false, 0, 0, {}},
      {"version 1", dops(2, 0, {}, 1), false, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ExactBlock block(c.payload);
    OpusConfig config;
    ASSERT_EQ(parseOpusConfig(block.span(), config), c.valid);
    EXPECT_EQ(config.details.valid, c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(config.preSkip, 3840);
    EXPECT_EQ(config.inputSampleRate, 44100u);
    EXPECT_EQ(config.outputGain, -256);
    EXPECT_EQ(config.streamCount, c.streams);
    EXPECT_EQ(config.coupledCount, c.coupled);
    EXPECT_EQ(std::vector<uint8_t>(config.channelMapping, config.channelMapping + config.outputChannelCount), c.table);
    EXPECT_EQ(config.details.sampleRate, 48000u);  // whatever the input rate was
    EXPECT_EQ(config.details.channels, c.table.size());
  }
}

// STREAMINFO of 34 bytes (RFC 9639 8.2).
std::vector<uint8_t> streamInfo(uint32_t rate, uint32_t channels, uint32_t bits, uint64_t samples,
                                uint32_t maxBlock = 4096) {
  BitWriter w;
  w.u(16, 4096).u(16, maxBlock).u(24, 14).u(24, 9000).u(20, rate).u(3, channels - 1).u(5, bits - 1).u(36, samples);
  for (int i = 0; i < 16; ++i) w.u(8, static_cast<uint64_t>(0xA0 + i));
  return w.bytes();
}

struct Block {
  uint8_t head;  // last flag and type
  std::vector<uint8_t> data;
  uint32_t length = 0xFFFFFFFF;  // the data's size unless given
};
std::vector<uint8_t> dfla(const std::vector<Block>& blocks, uint8_t version = 0) {
  BoxWriter w;
  w.u8(version).u24(0);
  for (const Block& b : blocks) {
    w.u8(b.head).u24(b.length == 0xFFFFFFFF ? static_cast<uint32_t>(b.data.size()) : b.length);
    w.raw(b.data.data(), b.data.size());
  }
  return w.bytes();
}

TEST(FlacConfig, BlocksAndStreamInfo) {
  const std::vector<uint8_t> info = streamInfo(96000, 8, 24, 0x987654321ull);
  const std::vector<uint8_t> seek(18, 0xFF), comment = {4, 0, 0, 0, 'a', 'b', 'c', 'd', 0, 0, 0, 0};
  struct Case {
    const char* what;
    std::vector<uint8_t> payload;
    bool valid;
    size_t blocks;
  };
  std::vector<uint8_t> trailing = dfla({{0x80, info}});
  trailing.insert(trailing.end(), {0x01, 0x00, 0x00});  // after the last block: not read
  const Case cases[] = {
      {"STREAMINFO alone, last", dfla({{0x80, info}}), true, 1},
      {"STREAMINFO, SEEKTABLE, VORBIS_COMMENT", dfla({{0x00, info}, {0x03, seek}, {0x84, comment}}), true, 3},
      {"no block flagged last: the payload's end ends them", dfla({{0x00, info}, {0x01, {0, 0}}}), true, 2},
      {"bytes after the last block", trailing, true, 1},
      {"an empty PADDING block", dfla({{0x00, info}, {0x81, {}}}), true, 2},
      {"first block not STREAMINFO", dfla({{0x04, comment}, {0x80, info}}), false, 0},
      {"STREAMINFO of 33 bytes", dfla({{0x80, std::vector<uint8_t>(info.begin(), info.end() - 1)}}), false, 0},
      {"block length past the end", dfla({{0x00, info}, {0x81, {1, 2}, 3}}), false, 0},
      {"block type 127", dfla({{0x00, info}, {0xFF, {1}}}), false, 0},
      {"version 1", dfla({{0x80, info}}, 1), false, 0},
      {"no block", dfla({}), false, 0},
      {"sample rate 0", dfla({{0x80, streamInfo(0, 2, 16, 0)}}), false, 0},
      {"maximum block size 15", dfla({{0x80, streamInfo(44100, 2, 16, 0, 15)}}), false, 0},
      {"3 bits per sample", dfla({{0x80, streamInfo(44100, 2, 3, 0)}}), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ExactBlock block(c.payload);
    FlacConfig config;
    ASSERT_EQ(parseFlacConfig(block.span(), config), c.valid);
    if (!c.valid) continue;
    ASSERT_EQ(config.blocks.size(), c.blocks);
    for (const FlacMetadataBlock& b : config.blocks) EXPECT_TRUE(block.holds(b.data));
    EXPECT_EQ(config.streamInfo.sampleRate, 96000u);
    EXPECT_EQ(config.streamInfo.channels, 8);
    EXPECT_EQ(config.streamInfo.bitsPerSample, 24);
    EXPECT_EQ(config.streamInfo.totalSamples, 0x987654321ull);
    EXPECT_EQ(config.streamInfo.maxFrameSize, 9000u);
    EXPECT_EQ(config.streamInfo.md5[15], 0xAF);
    EXPECT_EQ(config.details.sampleRate, 96000u);
    EXPECT_EQ(config.details.channels, 8);
    EXPECT_EQ(config.details.bitsPerSample, 24);
  }
}

TEST(FlacConfig, StreamHeaderFlagsOnlyTheLastBlock) {
  const std::vector<uint8_t> info = streamInfo(44100, 2, 16, 1000);
  const std::vector<uint8_t> padding(5, 0);
  // The record flags no block last; the header flags the last one and only it.
  const std::vector<uint8_t> record = dfla({{0x00, info}, {0x01, padding}, {0x04, {1, 2, 3}}});
  FlacConfig config;
  ASSERT_TRUE(parseFlacConfig(record, config));
  std::vector<uint8_t> expected = {'f', 'L', 'a', 'C', 0x00, 0x00, 0x00, 0x22};
  expected.insert(expected.end(), info.begin(), info.end());
  expected.insert(expected.end(), {0x01, 0x00, 0x00, 0x05, 0, 0, 0, 0, 0, 0x84, 0x00, 0x00, 0x03, 1, 2, 3});
  EXPECT_EQ(flacStreamHeader(config), expected);
}

// ffmpeg's FLAC muxer writes "fLaC", the STREAMINFO of the track (not flagged last), a
// VORBIS_COMMENT and PADDING, then the samples unchanged. The header made from 'dfLa' followed by
// the MP4's samples must hold the same STREAMINFO and exactly the same frames.
TEST(FlacConfig, StreamHeaderAndSamplesMatchFfmpegsFlacFile) {
  const std::vector<uint8_t> mp4 = test::readFile(test::dataPath("ext/flac.mp4"));
  const std::vector<uint8_t> ref = test::readFile(test::dataPath("ext/flac.flac"));
  const std::vector<uint8_t> record = configRecord("flac.dfLa");
  FlacConfig config;
  ASSERT_TRUE(parseFlacConfig(record, config));
  std::vector<uint8_t> ours = flacStreamHeader(config);
  const size_t headerSize = ours.size();
  for (const test::FfprobePacket& p : test::readPackets("ext/flac.mp4")) {
    ASSERT_TRUE(p.pos.has_value());
    ASSERT_LE(*p.pos + p.size, mp4.size());
    ours.insert(ours.end(), mp4.begin() + static_cast<long>(*p.pos), mp4.begin() + static_cast<long>(*p.pos + p.size));
  }
  ASSERT_EQ(headerSize, 4u + 4 + 34);
  ASSERT_GT(ref.size(), headerSize);
  EXPECT_TRUE(std::equal(ours.begin(), ours.begin() + 4, ref.begin()));  // fLaC
  EXPECT_EQ(ours[4], 0x80);  // STREAMINFO, last
  EXPECT_EQ(ref[4] & 0x7F, 0x00);
  EXPECT_TRUE(std::equal(ours.begin() + 5, ours.begin() + static_cast<long>(headerSize), ref.begin() + 5));
  // Past ffmpeg's metadata blocks come the frames.
  size_t at = 4;
  bool last = false;
  while (!last) {
    ASSERT_LE(at + 4, ref.size());
    last = (ref[at] & 0x80) != 0;
    at += 4 + (size_t{ref[at + 1]} << 16 | size_t{ref[at + 2]} << 8 | ref[at + 3]);
  }
  ASSERT_EQ(ref.size() - at, ours.size() - headerSize);
  EXPECT_TRUE(std::equal(ours.begin() + static_cast<long>(headerSize), ours.end(), ref.begin() + static_cast<long>(at)));
  // A FLAC frame starts with its sync code.
  EXPECT_EQ(ours[headerSize], 0xFF);
  EXPECT_EQ(ours[headerSize + 1] & 0xFE, 0xF8);
}

TEST(Ac3Config, RatesChannelsAndBitRates) {
  // fscod, bsid 8, bsmod 0, acmod, lfeon, bit_rate_code, reserved
  auto dac3 = [](uint32_t fscod, uint32_t acmod, uint32_t lfe, uint32_t rateCode) {
    BitWriter w;
    w.u(2, fscod).u(5, 8).u(3, 0).u(3, acmod).u(1, lfe).u(5, rateCode).u(5, 0);
    return w.bytes();
  };
  const uint8_t channels[8] = {2, 1, 2, 3, 3, 4, 4, 5};  // 1+1, 1/0, 2/0, 3/0, 2/1, 3/1, 2/2, 3/2
  for (uint32_t acmod = 0; acmod < 8; ++acmod) {
    for (uint32_t lfe = 0; lfe < 2; ++lfe) {
      SCOPED_TRACE(acmod * 2 + lfe);
      Ac3Config config;
      ASSERT_TRUE(parseAc3Config(dac3(1, acmod, lfe, 18), config));
      EXPECT_EQ(config.details.channels, channels[acmod] + lfe);
      EXPECT_EQ(config.details.sampleRate, 44100u);
      EXPECT_EQ(config.bitRateKbps, 640u);
      EXPECT_EQ(config.acmod, acmod);
    }
  }
  const uint32_t rates[3] = {48000, 32000, 0};
  const uint32_t codes[3] = {0, 2, 3};
  for (int i = 0; i < 3; ++i) {
    Ac3Config config;
    ASSERT_EQ(parseAc3Config(dac3(codes[i], 2, 0, 0), config), rates[i] != 0);
    if (rates[i] != 0) {
      EXPECT_EQ(config.details.sampleRate, rates[i]);
    }
  }
  Ac3Config config;
  EXPECT_TRUE(parseAc3Config(dac3(0, 2, 0, 0), config));
  EXPECT_EQ(config.bitRateKbps, 32u);
  EXPECT_FALSE(parseAc3Config(dac3(0, 2, 0, 19), config));  // no bit rate of that code
}

struct Substream {
  uint32_t fscod = 0, acmod = 7, lfe = 1, deps = 0, chanLoc = 0;
};
std::vector<uint8_t> dec3(uint32_t dataRate, const std::vector<Substream>& subs) {
  BitWriter w;
  w.u(13, dataRate).u(3, subs.size() - 1);
  for (const Substream& s : subs) {
    w.u(2, s.fscod).u(5, 16).u(1, 0).u(1, 0).u(3, 0).u(3, s.acmod).u(1, s.lfe).u(3, 0).u(4, s.deps);
    if (s.deps > 0) {
      w.u(9, s.chanLoc);
    } else {
      w.u(1, 0);
    }
  }
  return w.bytes();
}

TEST(Eac3Config, IndependentAndDependentChannels) {
  struct Case {
    const char* what;
    std::vector<uint8_t> payload;
    bool valid;
    uint32_t rate;
    uint8_t channels;
  };
  std::vector<uint8_t> extended = dec3(640, {Substream{}});
  extended.insert(extended.end(), {0x01, 0x10});  // flag_ec3_extension_type_a, complexity_index
  std::vector<uint8_t> cut = dec3(640, {Substream{}, Substream{}});
  cut.resize(cut.size() - 1);
  const Case cases[] = {
      {"5.1", dec3(384, {Substream{}}), true, 48000, 6},
      // 7.1: a dependent substream adds the Lrs/Rrs pair (chan_loc bit 1).
      {"7.1", dec3(1024, {{0, 7, 1, 1, 0x002}}), true, 48000, 8},
      {"Lc/Rc, Cs, LFE2", dec3(1024, {{1, 7, 1, 1, 0x001 | 0x004 | 0x100}}), true, 44100, 10},
      {"every location", dec3(1024, {{2, 7, 1, 2, 0x1FF}}), true, 32000, 20},
      {"mono without LFE", dec3(32, {{0, 1, 0, 0, 0}}), true, 48000, 1},
      {"two independent substreams: the first counts", dec3(640, {Substream{}, {0, 2, 0, 0, 0}}), true, 48000, 6},
      {"fscod 3: the rate is in the frames", dec3(640, {{3, 2, 0, 0, 0}}), true, 0, 2},
      {"bytes after the substreams", extended, true, 48000, 6},
      {"second substream cut", cut, false, 0, 0},
      {"4 bytes", std::vector<uint8_t>(4, 0), false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ExactBlock block(c.payload);
    Eac3Config config;
    ASSERT_EQ(parseEac3Config(block.span(), config), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(config.details.sampleRate, c.rate);
    EXPECT_EQ(config.details.channels, c.channels);
    EXPECT_EQ(config.substreams[0].bsid, 16);
  }
  Eac3Config config;
  ASSERT_TRUE(parseEac3Config(dec3(1024, {{0, 7, 1, 3, 0x002}, {1, 2, 0, 0, 0}}), config));
  EXPECT_EQ(config.dataRateKbps, 1024);
  EXPECT_EQ(config.numIndependentSubstreams, 2);
  EXPECT_EQ(config.substreams[0].numDepSub, 3);
  EXPECT_EQ(config.substreams[0].chanLoc, 0x002);
  EXPECT_EQ(config.substreams[1].fscod, 1);
  EXPECT_EQ(config.substreams[1].acmod, 2);
}

// The 'alac' box payload: version and flags, then ALACSpecificConfig.
std::vector<uint8_t> alacBox(uint32_t frameLength, uint8_t compatible, uint8_t depth, uint8_t channels,
                             uint32_t rate, uint8_t version = 0) {
  BoxWriter w;
  w.u8(version).u24(0).u32(frameLength).u8(compatible).u8(depth).u8(40).u8(10).u8(14).u8(channels);
  w.u16(255).u32(8192).u32(705600).u32(rate);
  return w.bytes();
}

TEST(AlacConfig, CookieFieldsAndRefusals) {
  struct Case {
    const char* what;
    std::vector<uint8_t> payload;
    bool valid;
  };
  std::vector<uint8_t> withLayout = alacBox(4096, 0, 20, 8, 192000);
  withLayout.insert(withLayout.end(), 24, 0x11);  // a channel layout after the cookie
  std::vector<uint8_t> cut = alacBox(4096, 0, 20, 8, 192000);
  cut.pop_back();
  const Case cases[] = {
      {"valid", alacBox(4096, 0, 20, 8, 192000), true},
      {"with a channel layout after it", withLayout, true},
      {"version 1", alacBox(4096, 0, 20, 8, 192000, 1), false},
      {"compatibleVersion 1", alacBox(4096, 1, 20, 8, 192000), false},
      {"frame length 0", alacBox(0, 0, 20, 8, 192000), false},
      {"8 bits", alacBox(4096, 0, 8, 8, 192000), false},
      {"no channel", alacBox(4096, 0, 20, 0, 192000), false},
      {"nine channels", alacBox(4096, 0, 20, 9, 192000), false},
      {"rate 0", alacBox(4096, 0, 20, 8, 0), false},
      {"one byte short", cut, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ExactBlock block(c.payload);
    AlacConfig config;
    ASSERT_EQ(parseAlacConfig(block.span(), config), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(config.frameLength, 4096u);
    EXPECT_EQ(config.pb, 40);
    EXPECT_EQ(config.mb, 10);
    EXPECT_EQ(config.kb, 14);
    EXPECT_EQ(config.maxRun, 255);
    EXPECT_EQ(config.maxFrameBytes, 8192u);
    EXPECT_EQ(config.avgBitRate, 705600u);
    EXPECT_EQ(config.details.sampleRate, 192000u);
    EXPECT_EQ(config.details.channels, 8);
    EXPECT_EQ(config.details.bitsPerSample, 20);
  }
}

// ffmpeg 5.1 writes no 'ipcm'/'fpcm' entry, so these records follow ISO/IEC 23003-5 5.1 by hand.
TEST(PcmConfig, SizesAndByteOrder) {
  struct Case {
    bool floatEntry;
    std::vector<uint8_t> payload;  // version, flags, format_flags, PCM_sample_size
    bool valid;
    bool littleEndian;
  };
  const Case cases[] = {
      {false, {0, 0, 0, 0, 0x01, 16}, true, true},
      {false, {0, 0, 0, 0, 0x00, 24}, true, false},
      {false, {0, 0, 0, 0, 0x01, 32}, true, true},
      {true, {0, 0, 0, 0, 0x00, 32}, true, false},
      {true, {0, 0, 0, 0, 0x01, 64}, true, true},
      {false, {0, 0, 0, 0, 0x01, 8}, false, false},
      {false, {0, 0, 0, 0, 0x01, 64}, false, false},
      {true, {0, 0, 0, 0, 0x01, 16}, false, false},
      {true, {0, 0, 0, 0, 0x01, 24}, false, false},
      {false, {1, 0, 0, 0, 0x01, 16}, false, false},
      {false, {0, 0, 0, 0, 0x01}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.payload));
    const ExactBlock block(c.payload);
    PcmConfig config;
    ASSERT_EQ(parsePcmConfig(block.span(), c.floatEntry, config), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(config.details.bitsPerSample, c.payload[5]);
    EXPECT_EQ(config.details.littleEndian, c.littleEndian);
    EXPECT_EQ(config.details.floatSamples, c.floatEntry);
  }
}

// Each real record of tests/data/configs/ cut at every length: a record missing any byte its
// fields need is refused (no parser here has optional fields at the end).
TEST(CodecConfigs, EveryCutOfTheRealRecordsIsRefused) {
  using Parse = std::function<bool(std::span<const uint8_t>)>;
  const std::vector<std::pair<std::string, Parse>> kinds = {
      {".vpcC", [](std::span<const uint8_t> p) { VpCodecConfig c; return parseVpCodecConfig(p, c); }},
      {".dOps", [](std::span<const uint8_t> p) { OpusConfig c; return parseOpusConfig(p, c); }},
      {".dfLa", [](std::span<const uint8_t> p) { FlacConfig c; return parseFlacConfig(p, c); }},
      {".dac3", [](std::span<const uint8_t> p) { Ac3Config c; return parseAc3Config(p, c); }},
      {".dec3", [](std::span<const uint8_t> p) { Eac3Config c; return parseEac3Config(p, c); }},
      {".alac", [](std::span<const uint8_t> p) { AlacConfig c; return parseAlacConfig(p, c); }},
  };
  int records = 0;
  for (const auto& entry : std::filesystem::directory_iterator(test::dataPath("configs"))) {
    const std::string name = entry.path().filename().string();
    for (const auto& [suffix, parse] : kinds) {
      if (!name.ends_with(suffix)) continue;
      SCOPED_TRACE(name);
      ++records;
      const std::vector<uint8_t> record = test::readFile(entry.path().string());
      EXPECT_TRUE(parse(ExactBlock(record).span()));
      for (size_t n = 0; n < record.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(parse(ExactBlock({record.data(), n}).span()));
      }
    }
  }
  // The loop must not pass by finding nothing: 3 'vpcC', 3 'dOps', 3 'dfLa', 3 'dac3', 2 'dec3', 3 'alac'.
  EXPECT_EQ(records, 17);
}

}  // namespace
}  // namespace mp4demux
