// AV1: leb128 sizes, the OBU walker, the sequence header OBU (built bit by bit here, AV1 5.5), the
// 'av1C' record and its hostile variants, and the OBU stream prefix against ffmpeg's "-f obu" output.
#include "esparse/av1_obu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config_test_util.h"
#include "esparse/bit_writer.h"

namespace mp4demux {
namespace {

using test::configRecord;
using test::ExactBlock;
using BitWriter = ::mp4demux::testing::BitWriter;

TEST(Av1Leb128, ReadsUpToEightBytesAndRefusesWhatCannotBeASize) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool ok;
    uint64_t value;
    size_t used;
  };
  const Case cases[] = {
      {{0x00}, true, 0, 1},
      {{0x7F, 0xAA}, true, 127, 1},
      {{0x80, 0x01}, true, 128, 2},
      {{0xE5, 0x8E, 0x26}, true, 624485, 3},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, true, 0xFFFFFFFFu, 5},
      // A value of 2^32 or more is not a conforming size.
      {{0x80, 0x80, 0x80, 0x80, 0x10}, false, 0, 0},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, false, 0, 0},
      // Padded codes: eight bytes end the code even with the continuation bit set.
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, true, 0, 8},
      {{0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, true, 1, 8},
      // Cut inside the code.
      {{0x80}, false, 0, 0},
      {{0xFF, 0xFF}, false, 0, 0},
      {{}, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    const ExactBlock block(c.bytes);
    size_t offset = 0;
    uint64_t value = 77;
    ASSERT_EQ(readLeb128(block.span(), offset, value), c.ok);
    EXPECT_EQ(offset, c.used);
    EXPECT_EQ(value, c.ok ? c.value : 77);
  }
}

TEST(Av1Leb128, WritesTheShortestCode) {
  for (uint64_t v : {0ull, 1ull, 127ull, 128ull, 16383ull, 16384ull, 0xFFFFFFFFull, (1ull << 56) - 1}) {
    SCOPED_TRACE(v);
    uint8_t out[8];
    const size_t n = writeLeb128(v, out);
    size_t expected = 1;
    while (expected < 8 && (v >> (7 * expected)) != 0) ++expected;
    ASSERT_EQ(n, expected);
    EXPECT_EQ(out[n - 1] & 0x80, 0);
    uint64_t back = 0;
    for (size_t i = 0; i < n; ++i) back |= static_cast<uint64_t>(out[i] & 0x7F) << (7 * i);
    EXPECT_EQ(back, v);
  }
  uint8_t out[8];
  EXPECT_EQ(writeLeb128(1ull << 56, out), 0u);
}

TEST(Av1Obus, WalksHeadersExtensionsAndSizes) {
  // TD with size 0; a sequence header with extension (temporal 5, spatial 2) and size 3; a
  // metadata OBU without size field, running to the end.
  const std::vector<uint8_t> bytes = {0x12, 0x00, 0x0E, 0xB0, 0x03, 0xAA, 0xBB, 0xCC, 0x28, 0x01, 0x02};
  const ExactBlock block(bytes);
  Av1ObuReader reader(block.span());
  Av1Obu obu;
  ASSERT_TRUE(reader.next(obu));
  EXPECT_EQ(obu.type, kAv1ObuTemporalDelimiter);
  EXPECT_TRUE(obu.payload.empty());
  EXPECT_EQ(obu.whole.size(), 2u);
  ASSERT_TRUE(reader.next(obu));
  EXPECT_EQ(obu.type, kAv1ObuSequenceHeader);
  EXPECT_EQ(obu.extensionFlag, 1);
  EXPECT_EQ(obu.temporalId, 5);
  EXPECT_EQ(obu.spatialId, 2);
  EXPECT_EQ(obu.header.size(), 2u);
  EXPECT_EQ(std::vector<uint8_t>(obu.payload.begin(), obu.payload.end()), (std::vector<uint8_t>{0xAA, 0xBB, 0xCC}));
  ASSERT_TRUE(reader.next(obu));
  EXPECT_EQ(obu.type, kAv1ObuMetadata);
  EXPECT_EQ(obu.hasSizeField, 0);
  EXPECT_EQ(obu.payload.size(), 2u);
  EXPECT_FALSE(reader.next(obu));
  EXPECT_FALSE(reader.failed());

  struct Bad {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Bad bad[] = {
      {"obu_forbidden_bit", {0x92, 0x00}},
      {"size past the end", {0x0A, 0x05, 0x00}},
      {"huge size", {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"size beyond 32 bits", {0x0A, 0x80, 0x80, 0x80, 0x80, 0x10}},
      {"size cut", {0x0A, 0x80}},
      {"header only, size field missing", {0x0A}},
      {"extension cut", {0x0C}},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    const ExactBlock badBlock(b.bytes);
    Av1ObuReader r(badBlock.span());
    EXPECT_FALSE(r.next(obu));
    EXPECT_TRUE(r.failed());
    EXPECT_FALSE(r.next(obu));  // stays failed
  }
}

struct SeqShape {
  uint32_t profile = 0;
  bool still = false;
  bool reduced = false;
  bool timing = false;
  bool equalInterval = false;
  bool decoderModel = false;
  bool displayDelay = false;
  std::vector<uint32_t> levels = {8};  // one per operating point; above 7 a tier bit follows
  uint32_t widthBits = 11, heightBits = 11;
  uint32_t width = 1920, height = 1080;
  bool frameIds = false;
  bool orderHint = true;
  bool chooseScreenContent = true;
  bool highBitdepth = false;
  bool twelveBit = false;
  bool mono = false;
  bool colour = false;
  uint32_t primaries = 1, transfer = 1, matrix = 1;
  uint32_t range = 0;
  uint32_t subX = 1, subY = 1;  // coded only for 12-bit profile 2
  uint32_t chromaPosition = 0;
  bool filmGrain = true;  // last bit: a wrong bit count before it shows here
};

// The payload; `dataBits`, when given, receives the number of bits before the trailing bits.
std::vector<uint8_t> sequenceHeader(const SeqShape& s, uint64_t* dataBits = nullptr) {
  BitWriter w;
  w.u(3, s.profile).flag(s.still).flag(s.reduced);
  if (s.reduced) {
    w.u(5, s.levels[0]);
  } else {
    w.flag(s.timing);
    if (s.timing) {
      w.u(32, 1001).u(32, 60000).flag(s.equalInterval);
      if (s.equalInterval) w.u(9, 0).u(1, 1).u(9, 0x1F);  // uvlc(): 9 zeros, 1, 9-bit suffix
      w.flag(s.decoderModel);
      if (s.decoderModel) w.u(5, 9).u(32, 90000).u(5, 4).u(5, 4);  // buffer delays of 10 bits
    }
    w.flag(s.displayDelay).u(5, static_cast<uint32_t>(s.levels.size() - 1));
    for (uint32_t level : s.levels) {
      w.u(12, 0x103).u(5, level);
      if (level > 7) w.flag(true);  // seq_tier
      if (s.decoderModel) w.flag(true).u(10, 0x155).u(10, 0x2AA).flag(false);
      if (s.displayDelay) w.flag(true).u(4, 9);
    }
  }
  w.u(4, s.widthBits - 1).u(4, s.heightBits - 1).u(s.widthBits, s.width - 1).u(s.heightBits, s.height - 1);
  if (!s.reduced) w.flag(s.frameIds);
  if (s.frameIds) w.u(4, 5).u(3, 2);
  w.flag(false).flag(true).flag(true);  // 128x128 superblocks, filter intra, intra edge
  if (!s.reduced) {
    w.flag(true).flag(true).flag(false).flag(true).flag(s.orderHint);
    if (s.orderHint) w.flag(true).flag(true);
    w.flag(s.chooseScreenContent);
    if (!s.chooseScreenContent) w.flag(true);  // seq_force_screen_content_tools = 1
    w.flag(false).flag(true);                  // seq_choose_integer_mv 0, seq_force_integer_mv
    if (s.orderHint) w.u(3, 6);
  }
  w.flag(false).flag(true).flag(true);  // superres, cdef, restoration
  // color_config()
  w.flag(s.highBitdepth);
  if (s.profile == 2 && s.highBitdepth) w.flag(s.twelveBit);
  if (s.profile != 1) w.flag(s.mono);
  w.flag(s.colour);
  if (s.colour) w.u(8, s.primaries).u(8, s.transfer).u(8, s.matrix);
  const bool srgb = s.colour && s.primaries == 1 && s.transfer == 13 && s.matrix == 0;
  if (s.mono) {
    w.u(1, s.range);
  } else if (!srgb) {
    w.u(1, s.range);
    if (s.profile == 2 && s.twelveBit) {
      w.u(1, s.subX);
      if (s.subX) w.u(1, s.subY);
    }
    const bool both = s.profile == 0 || (s.profile == 2 && s.twelveBit && s.subX && s.subY);
    if (both) w.u(2, s.chromaPosition);
  }
  if (!s.mono) w.flag(false);  // separate_uv_delta_q
  w.flag(s.filmGrain);
  if (dataBits) *dataBits = w.bitCount();
  return w.trailing().bytes();
}

TEST(Av1SequenceHeaders, FieldsOfEveryPath) {
  struct Case {
    const char* what;
    SeqShape shape;
    uint32_t width, height;
    uint8_t bitDepth, subX, subY, level, tier;
  };
  auto shape = [](auto change) {
    SeqShape s;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"plain 4:2:0 8-bit", SeqShape{}, 1920, 1080, 8, 1, 1, 8, 1},
      {"reduced still picture header", shape([](SeqShape& s) { s.still = s.reduced = true; s.levels = {5}; }),
       1920, 1080, 8, 1, 1, 5, 0},
      {"timing and decoder model with delays", shape([](SeqShape& s) {
         s.timing = s.equalInterval = s.decoderModel = s.displayDelay = true;
         s.levels = {13, 4, 9};
       }),
       1920, 1080, 8, 1, 1, 13, 1},
      {"timing without equal interval or model", shape([](SeqShape& s) { s.timing = true; s.levels = {3}; }),
       1920, 1080, 8, 1, 1, 3, 0},
      {"frame ids, no order hint, forced screen content", shape([](SeqShape& s) {
         s.frameIds = true;
         s.orderHint = false;
         s.chooseScreenContent = false;
       }),
       1920, 1080, 8, 1, 1, 8, 1},
      {"16-bit sizes", shape([](SeqShape& s) { s.widthBits = s.heightBits = 16; s.width = 65536; s.height = 1; }),
       65536, 1, 8, 1, 1, 8, 1},
      {"profile 0 10-bit with colour", shape([](SeqShape& s) { s.highBitdepth = s.colour = true; s.range = 1; }),
       1920, 1080, 10, 1, 1, 8, 1},
      {"profile 1 4:4:4", shape([](SeqShape& s) { s.profile = 1; }), 1920, 1080, 8, 0, 0, 8, 1},
      {"profile 1 sRGB identity", shape([](SeqShape& s) {
         s.profile = 1;
         s.colour = true;
         s.primaries = 1, s.transfer = 13, s.matrix = 0;
       }),
       1920, 1080, 8, 0, 0, 8, 1},
      {"profile 2 10-bit 4:2:2", shape([](SeqShape& s) { s.profile = 2; s.highBitdepth = true; }), 1920, 1080,
       10, 1, 0, 8, 1},
      {"profile 2 12-bit 4:2:0", shape([](SeqShape& s) {
         s.profile = 2;
         s.highBitdepth = s.twelveBit = true;
         s.chromaPosition = 2;
       }),
       1920, 1080, 12, 1, 1, 8, 1},
      {"profile 2 12-bit 4:4:4", shape([](SeqShape& s) {
         s.profile = 2;
         s.highBitdepth = s.twelveBit = true;
         s.subX = 0;
       }),
       1920, 1080, 12, 0, 0, 8, 1},
      {"monochrome", shape([](SeqShape& s) { s.mono = true; s.range = 1; }), 1920, 1080, 8, 1, 1, 8, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t dataBits = 0;
    const std::vector<uint8_t> bytes = sequenceHeader(c.shape, &dataBits);
    const ExactBlock block(bytes);
    Av1SequenceHeader h;
    ASSERT_TRUE(parseAv1SequenceHeader(block.span(), h));
    EXPECT_EQ(h.maxFrameWidth, c.width);
    EXPECT_EQ(h.maxFrameHeight, c.height);
    EXPECT_EQ(h.bitDepth, c.bitDepth);
    EXPECT_EQ(h.subsamplingX, c.subX);
    EXPECT_EQ(h.subsamplingY, c.subY);
    EXPECT_EQ(h.seqLevelIdx0, c.level);
    EXPECT_EQ(h.seqTier0, c.tier);
    EXPECT_EQ(h.monoChrome, c.shape.mono);
    EXPECT_EQ(h.colorRange, c.shape.mono || !(c.shape.colour && c.shape.transfer == 13) ? c.shape.range : 1u);
    EXPECT_EQ(h.chromaSamplePosition, c.shape.chromaPosition);
    EXPECT_EQ(h.filmGrainParamsPresent, 1);  // the last bit, read at the right place
    EXPECT_EQ(h.operatingPointsCntMinus1, c.shape.reduced ? 0u : c.shape.levels.size() - 1);

    // Cut so that the last field (film_grain_params_present) is missing: refused.
    const ExactBlock cut({bytes.data(), static_cast<size_t>((dataBits - 1) / 8)});
    EXPECT_FALSE(parseAv1SequenceHeader(cut.span(), h));
  }
  Av1SequenceHeader h;
  const std::vector<uint8_t> reserved = sequenceHeader([] {
    SeqShape s;
    s.profile = 3;
    return s;
  }());
  EXPECT_FALSE(parseAv1SequenceHeader(reserved, h));
  EXPECT_FALSE(parseAv1SequenceHeader({}, h));
}

// An 'av1C' of the given fixed bytes and configOBUs.
std::vector<uint8_t> av1c(std::vector<uint8_t> obus, uint8_t first = 0x81) {
  std::vector<uint8_t> out = {first, 0x08, 0x0C, 0x00};
  out.insert(out.end(), obus.begin(), obus.end());
  return out;
}

TEST(Av1Config, RecordShapes) {
  const std::vector<uint8_t> seq = sequenceHeader(SeqShape{});
  std::vector<uint8_t> withSize = {0x0A, static_cast<uint8_t>(seq.size())};
  withSize.insert(withSize.end(), seq.begin(), seq.end());
  std::vector<uint8_t> withoutSize = {0x08};
  withoutSize.insert(withoutSize.end(), seq.begin(), seq.end());
  std::vector<uint8_t> brokenSeq = {0x0A, 0x02, 0x60, 0x00};  // profile 3
  const std::vector<uint8_t> metadata = {0x2A, 0x02, 0x01, 0x02};
  auto join = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> record;
    bool valid;
    bool hasSequenceHeader;
  };
  const Case cases[] = {
      {"sequence header with size", av1c(withSize), true, true},
      {"sequence header without size field", av1c(withoutSize), true, true},
      {"metadata, then sequence header", av1c(join(metadata, withSize)), true, true},
      {"no configOBUs", av1c({}), true, false},
      {"metadata only", av1c(metadata), true, false},
      {"marker 0", av1c(withSize, 0x01), false, false},
      {"version 2", av1c(withSize, 0x82), false, false},
      {"sequence header that does not parse", av1c(brokenSeq), false, false},
      {"OBU size past the end", av1c({0x0A, 0x40, 0x00}), false, false},
      {"huge leb128", av1c({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), false, false},
      {"forbidden bit", av1c({0x8A, 0x00}), false, false},
      {"3 bytes", {0x81, 0x08, 0x0C}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ExactBlock block(c.record);
    Av1DecoderConfig config;
    ASSERT_EQ(parseAv1Config(block.span(), config), c.valid);
    EXPECT_EQ(config.details.valid, c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(config.hasSequenceHeader, c.hasSequenceHeader);
    EXPECT_EQ(config.details.width, c.hasSequenceHeader ? 1920 : 0);
    EXPECT_EQ(config.details.height, c.hasSequenceHeader ? 1080 : 0);
    EXPECT_EQ(config.details.level, 8);
    EXPECT_EQ(config.details.bitsPerSample, 8);
    EXPECT_TRUE(block.holds(config.configObus));
  }
}

TEST(Av1Config, EveryCutOfARealRecord) {
  // Only the cut that leaves exactly the 4 fixed bytes is a record: one without configOBUs.
  const std::vector<uint8_t> record = configRecord("av1_12bit.av1C");
  for (size_t n = 0; n < record.size(); ++n) {
    SCOPED_TRACE(n);
    const ExactBlock cut({record.data(), n});
    Av1DecoderConfig config;
    EXPECT_EQ(parseAv1Config(cut.span(), config), n == 4);
    if (n == 4) {
      EXPECT_FALSE(config.hasSequenceHeader);
    }
  }
}

// ffmpeg's "-f obu" output of av1.mp4 starts with a temporal delimiter and the first sample, which
// carries the same sequence header as the record; every later sample gets a temporal delimiter.
TEST(Av1Stream, PrefixesAsTheLowOverheadStreamHasThem) {
  const std::vector<uint8_t> obu = test::readFile(test::dataPath("ext/av1.obu"));
  const std::vector<uint8_t> record = configRecord("av1.av1C");
  Av1DecoderConfig config;
  ASSERT_TRUE(parseAv1Config(record, config));
  const std::vector<uint8_t> sync = av1TemporalUnitPrefix(config, true);
  ASSERT_EQ(sync.size(), 2 + record.size() - 4);
  EXPECT_TRUE(std::equal(sync.begin(), sync.end(), obu.begin()));
  const std::vector<uint8_t> other = av1TemporalUnitPrefix(config, false);
  EXPECT_EQ(other, (std::vector<uint8_t>{0x12, 0x00}));
  // The second temporal unit: after the first sample, a temporal delimiter.
  const auto packets = test::readPackets("ext/av1.mp4");
  ASSERT_GE(packets.size(), 2u);
  const size_t second = 2 + packets[0].size;
  ASSERT_LT(second + 2, obu.size());
  EXPECT_EQ(std::vector<uint8_t>(obu.begin() + static_cast<long>(second), obu.begin() + static_cast<long>(second) + 2),
            other);
}

TEST(Av1Stream, SizeFieldsAddedAndForeignObusLeftOut) {
  const std::vector<uint8_t> seq = sequenceHeader(SeqShape{});
  // Metadata with size, a temporal delimiter (left out), padding (left out), then a sequence header
  // with an extension and without size field, running to the end.
  std::vector<uint8_t> obus = {0x2A, 0x01, 0x07, 0x12, 0x00, 0x7A, 0x01, 0xFF, 0x0C, 0x28};
  obus.insert(obus.end(), seq.begin(), seq.end());
  std::vector<uint8_t> out = {0xEE};  // appended to
  ASSERT_TRUE(av1ConfigObusAsStream(obus, out));
  std::vector<uint8_t> expected = {0xEE, 0x2A, 0x01, 0x07, 0x0E, 0x28, static_cast<uint8_t>(seq.size())};
  expected.insert(expected.end(), seq.begin(), seq.end());
  EXPECT_EQ(out, expected);
  // Every OBU of the result carries its size, so the stream walks as OBUs with sizes.
  Av1ObuReader reader({out.data() + 1, out.size() - 1});
  Av1Obu o;
  int count = 0;
  while (reader.next(o)) {
    EXPECT_EQ(o.hasSizeField, 1);
    ++count;
  }
  EXPECT_FALSE(reader.failed());
  EXPECT_EQ(count, 2);

  // A payload of 128 bytes or more needs a two-byte size.
  std::vector<uint8_t> big = {0x28};
  big.insert(big.end(), 200, 0x55);
  std::vector<uint8_t> bigOut;
  ASSERT_TRUE(av1ConfigObusAsStream(big, bigOut));
  ASSERT_EQ(bigOut.size(), 3u + 200u);
  EXPECT_EQ(bigOut[0], 0x2A);
  EXPECT_EQ(bigOut[1], 0xC8);
  EXPECT_EQ(bigOut[2], 0x01);

  std::vector<uint8_t> untouched = {1, 2, 3};
  EXPECT_FALSE(av1ConfigObusAsStream(std::vector<uint8_t>{0x0A, 0x09}, untouched));
  EXPECT_EQ(untouched, (std::vector<uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace mp4demux
