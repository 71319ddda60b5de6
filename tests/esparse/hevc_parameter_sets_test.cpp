// HEVC: the sequence parameter set fields (built bit by bit here, ISO/IEC 23008-2 7.3.2.2), the
// 'hvcC' record and its hostile variants, and the start-code form of its parameter sets against
// ffmpeg's hevc_mp4toannexb output.
#include "esparse/hevc_parameter_sets.h"

#include <gtest/gtest.h>

#include <algorithm>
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

struct SpsShape {
  uint32_t subLayersMinus1 = 0;
  uint32_t spsId = 0;
  uint32_t chroma = 1;
  bool separatePlanes = false;
  uint32_t width = 200;
  uint32_t height = 96;
  bool window = false;
  uint32_t left = 0, right = 0, top = 0, bottom = 0;
  uint32_t lumaMinus8 = 0;
  uint32_t chromaMinus8 = 0;
  uint32_t profileIdc = 1;
  uint32_t levelIdc = 93;
};

// seq_parameter_set_rbsp() up to the bit depths, then a few of the fields after them and the
// trailing bits; sub-layers (when asked for) carry both profile and level.
std::vector<uint8_t> spsRbsp(const SpsShape& s) {
  BitWriter w;
  w.u(4, 0).u(3, s.subLayersMinus1).u(1, 1);
  // profile_tier_level(1, subLayersMinus1)
  w.u(2, 0).u(1, 0).u(5, s.profileIdc).u(32, 0x60000000).u(4, 0x9).u(44, 0).u(8, s.levelIdc);
  for (uint32_t i = 0; i < s.subLayersMinus1; ++i) w.flag(true).flag(true);
  if (s.subLayersMinus1 > 0)
    for (uint32_t i = s.subLayersMinus1; i < 8; ++i) w.u(2, 0);
  for (uint32_t i = 0; i < s.subLayersMinus1; ++i) w.u(2, 0).u(1, 0).u(5, 1).u(32, 0).u(48, 0).u(8, 60);
  w.ue(s.spsId).ue(s.chroma);
  if (s.chroma == 3) w.flag(s.separatePlanes);
  w.ue(s.width).ue(s.height).flag(s.window);
  if (s.window) w.ue(s.left).ue(s.right).ue(s.top).ue(s.bottom);
  w.ue(s.lumaMinus8).ue(s.chromaMinus8).ue(4);  // ... log2_max_pic_order_cnt_lsb_minus4
  return w.trailing().bytes();
}

// The NAL unit: header (type 33), then the payload with emulation prevention.
std::vector<uint8_t> spsUnit(const std::vector<uint8_t>& rbsp) {
  std::vector<uint8_t> unit = {0x42, 0x01};
  const std::vector<uint8_t> ebsp = testing::addEmulationPrevention(rbsp);
  unit.insert(unit.end(), ebsp.begin(), ebsp.end());
  return unit;
}

TEST(HevcSps, DisplaySizeFollowsTheConformanceWindowInChromaUnits) {
  struct Case {
    const char* what;
    SpsShape shape;
    uint32_t width, height;
  };
  auto window = [](uint32_t chroma, uint32_t l, uint32_t r, uint32_t t, uint32_t b, bool separate = false) {
    SpsShape s;
    s.chroma = chroma;
    s.separatePlanes = separate;
    s.window = true;
    s.left = l, s.right = r, s.top = t, s.bottom = b;
    return s;
  };
  const Case cases[] = {
      {"no window", SpsShape{}, 200, 96},
      {"4:2:0: units of two in both directions", window(1, 1, 2, 0, 3), 194, 90},
      {"4:2:2: two across, one down", window(2, 1, 2, 0, 3), 194, 93},
      {"4:4:4: single samples", window(3, 1, 2, 0, 3), 197, 93},
      {"4:4:4 with separate planes", window(3, 1, 2, 0, 3, true), 197, 93},
      {"monochrome: single samples", window(0, 1, 2, 0, 3), 197, 93},
      // A window that leaves nothing (or less) is ignored: the whole coded picture.
      {"window as wide as the picture", window(1, 50, 50, 0, 0), 200, 96},
      {"window past the height", window(1, 0, 0, 40, 9), 200, 96},
      {"huge offsets do not wrap", window(1, 0xFFFFFFFE, 0xFFFFFFFE, 0, 0), 200, 96},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HevcSequenceParameterSet sps;
    ASSERT_TRUE(parseHevcSps(spsUnit(spsRbsp(c.shape)), sps));
    EXPECT_EQ(sps.picWidthInLumaSamples, 200u);
    EXPECT_EQ(sps.picHeightInLumaSamples, 96u);
    EXPECT_EQ(sps.displayWidth, c.width);
    EXPECT_EQ(sps.displayHeight, c.height);
    EXPECT_EQ(sps.chromaFormatIdc, c.shape.chroma);
    EXPECT_EQ(sps.separateColourPlaneFlag, c.shape.separatePlanes);
  }
}

TEST(HevcSps, FieldsAfterSubLayersAndEmulationPrevention) {
  // Each sub-layer adds 88 + 8 bits here, and the 2-bit padding runs up to eight entries.
  for (uint32_t subLayers = 0; subLayers <= 7; ++subLayers) {
    SCOPED_TRACE(subLayers);
    SpsShape s;
    s.subLayersMinus1 = subLayers;
    s.lumaMinus8 = 2;
    s.chromaMinus8 = 4;
    s.profileIdc = 4;
    s.levelIdc = 120;
    s.width = 4096;
    s.height = 2160;
    const std::vector<uint8_t> rbsp = spsRbsp(s);
    const std::vector<uint8_t> unit = spsUnit(rbsp);
    // The zero runs of the profile fields need emulation prevention, which must come out again.
    ASSERT_GT(unit.size(), rbsp.size() + 2);
    HevcSequenceParameterSet sps;
    ASSERT_TRUE(parseHevcSps(unit, sps));
    EXPECT_EQ(sps.maxSubLayersMinus1, subLayers);
    EXPECT_EQ(sps.profileTierLevel.profileIdc, 4);
    EXPECT_EQ(sps.profileTierLevel.levelIdc, 120);
    EXPECT_EQ(sps.profileTierLevel.profileCompatibilityFlags, 0x60000000u);
    EXPECT_EQ(sps.profileTierLevel.constraintFlags, 0x900000000000ull);
    EXPECT_EQ(sps.displayWidth, 4096u);
    EXPECT_EQ(sps.displayHeight, 2160u);
    EXPECT_EQ(sps.bitDepthLuma, 10u);
    EXPECT_EQ(sps.bitDepthChroma, 12u);
  }
}

// The unit ends right after the chroma bit depth, and its last bytes hold an emulation-prevention
// byte: 00 00 03 03, where the last 03 carries the two bit depths ('1' '1'). A reader that keeps the
// first 03 reads the long zero run of the offset before them wrongly.
TEST(HevcSps, EmulationPreventionByteAtTheVeryEnd) {
  bool found = false;
  for (uint32_t chroma : {1u, 3u}) {
    for (int k = 22; k < 30 && !found; ++k) {
      BitWriter w;
      w.u(4, 0).u(3, 0).u(1, 1).u(2, 0).u(1, 0).u(5, 1).u(32, 0x60000000).u(48, 0x900000000000).u(8, 93);
      w.ue(0).ue(chroma);
      if (chroma == 3) w.flag(false);
      // A bottom offset of 2^k - 1: k zeros, a one, k zeros; the window is then too large and ignored.
      w.ue(200).ue(96).flag(true).ue(0).ue(0).ue(0).ue((uint64_t{1} << k) - 1).ue(0).ue(0);
      if (w.bitCount() % 8 != 0) continue;
      const std::vector<uint8_t>& rbsp = w.bytes();
      ASSERT_GE(rbsp.size(), 3u);
      if (rbsp[rbsp.size() - 3] != 0 || rbsp[rbsp.size() - 2] != 0 || rbsp.back() != 0x03) continue;
      found = true;
      const std::vector<uint8_t> unit = spsUnit(rbsp);
      ASSERT_EQ(std::vector<uint8_t>(unit.end() - 4, unit.end()), (std::vector<uint8_t>{0, 0, 3, 3}));
      const ExactBlock block(unit);
      HevcSequenceParameterSet sps;
      ASSERT_TRUE(parseHevcSps(block.span(), sps));
      EXPECT_EQ(sps.confWinBottomOffset, (uint32_t{1} << k) - 1);
      EXPECT_EQ(sps.bitDepthLuma, 8u);
      EXPECT_EQ(sps.bitDepthChroma, 8u);
      EXPECT_EQ(sps.displayHeight, 96u);
    }
  }
  EXPECT_TRUE(found) << "no layout ends in 00 00 03";
}

TEST(HevcSps, Refusals) {
  struct Case {
    const char* what;
    std::vector<uint8_t> unit;
  };
  auto with = [](auto change) {
    SpsShape s;
    change(s);
    return spsUnit(spsRbsp(s));
  };
  std::vector<uint8_t> pps = spsUnit(spsRbsp(SpsShape{}));
  pps[0] = 0x44;  // type 34
  std::vector<uint8_t> forbidden = spsUnit(spsRbsp(SpsShape{}));
  forbidden[0] |= 0x80;
  std::vector<uint8_t> longCode = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03,
                                   0x00, 0x00, 0x03, 0x00, 0x5D};
  longCode.insert(longCode.end(), 5, 0x00);  // sps_seq_parameter_set_id with 40 leading zeros
  longCode.push_back(0x80);
  const Case cases[] = {
      {"a PPS", pps},
      {"forbidden_zero_bit set", forbidden},
      {"header only", {0x42, 0x01}},
      {"one byte", {0x42}},
      {"chroma_format_idc 4", with([](SpsShape& s) { s.chroma = 4; })},
      {"zero width", with([](SpsShape& s) { s.width = 0; })},
      {"zero height", with([](SpsShape& s) { s.height = 0; })},
      {"bit depth 17", with([](SpsShape& s) { s.lumaMinus8 = 9; })},
      {"chroma bit depth 17", with([](SpsShape& s) { s.chromaMinus8 = 9; })},
      {"sps id 16", with([](SpsShape& s) { s.spsId = 16; })},
      {"a ue(v) code of 40 leading zeros", longCode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HevcSequenceParameterSet sps;
    EXPECT_FALSE(parseHevcSps(c.unit, sps));
  }
  // Cut anywhere before the chroma bit depth's last bit: never accepted.
  const std::vector<uint8_t> whole = spsUnit(spsRbsp(SpsShape{}));
  for (size_t n = 0; n + 2 < whole.size(); ++n) {
    SCOPED_TRACE(n);
    const ExactBlock cut({whole.data(), n});
    HevcSequenceParameterSet sps;
    EXPECT_FALSE(parseHevcSps(cut.span(), sps));
  }
}

// An 'hvcC' payload around the given arrays: (type, units).
struct Array {
  uint8_t type;
  std::vector<std::vector<uint8_t>> units;
};
std::vector<uint8_t> hvcc(const std::vector<Array>& arrays, uint8_t lengthSizeMinusOne = 3, uint8_t version = 1) {
  BoxWriter w;
  w.u8(version).u8(0x01).u32(0x60000000).u16(0x9000).u32(0x12).u8(93);
  w.u16(0xF000).u8(0xFC).u8(0xFD).u8(0xF8).u8(0xF8).u16(0).u8(static_cast<uint8_t>(0x0C | lengthSizeMinusOne));
  w.u8(static_cast<uint8_t>(arrays.size()));
  for (const Array& a : arrays) {
    w.u8(static_cast<uint8_t>(0x80 | a.type)).u16(static_cast<uint16_t>(a.units.size()));
    for (const auto& u : a.units) w.u16(static_cast<uint16_t>(u.size())).raw(u.data(), u.size());
  }
  return w.bytes();
}

TEST(HevcConfig, RecordShapes) {
  const std::vector<uint8_t> vps = {0x40, 0x01, 0x0C};
  const std::vector<uint8_t> sps = spsUnit(spsRbsp(SpsShape{}));
  const std::vector<uint8_t> pps = {0x44, 0x01, 0xC1};
  struct Case {
    const char* what;
    std::vector<uint8_t> record;
    bool valid;
    size_t units;
    uint16_t width;
    uint8_t lengthSize;
  };
  std::vector<uint8_t> arraysPastEnd = hvcc({});
  arraysPastEnd.back() = 2;  // numOfArrays 2, nothing follows
  std::vector<uint8_t> nalusPastEnd = hvcc({{kHevcNalVps, {vps}}});
  nalusPastEnd[24] = 0;
  nalusPastEnd[25] = 2;  // numNalus 2, one present
  std::vector<uint8_t> unitPastEnd = hvcc({{kHevcNalVps, {vps}}});
  unitPastEnd[27] = 4;  // nalUnitLength 4 of 3 bytes
  std::vector<uint8_t> cut22 = hvcc({});
  cut22.resize(22);
  std::vector<uint8_t> brokenSps = sps;
  brokenSps.resize(6);
  const Case cases[] = {
      {"VPS, SPS, PPS", hvcc({{kHevcNalVps, {vps}}, {kHevcNalSps, {sps}}, {kHevcNalPps, {pps}}}), true, 3, 200, 4},
      {"no arrays", hvcc({}), true, 0, 0, 4},
      {"an array of no units", hvcc({{kHevcNalSps, {}}}), true, 0, 0, 4},
      {"a unit of length 0 is passed over", hvcc({{kHevcNalVps, {{}}}, {kHevcNalSps, {sps}}}), true, 1, 200, 4},
      {"a unit of length 1 is passed over", hvcc({{kHevcNalVps, {{0x40}}}}), true, 0, 0, 4},
      {"a SPS that does not parse leaves the size 0", hvcc({{kHevcNalSps, {brokenSps}}}), true, 1, 0, 4},
      {"lengthSizeMinusOne 0", hvcc({}, 0), true, 0, 0, 1},
      {"lengthSizeMinusOne 1", hvcc({}, 1), true, 0, 0, 2},
      {"lengthSizeMinusOne 2", hvcc({}, 2), true, 0, 0, 3},
      {"configurationVersion 0", hvcc({}, 3, 0), false, 0, 0, 0},
      {"configurationVersion 2", hvcc({}, 3, 2), false, 0, 0, 0},
      {"numOfArrays past the end", arraysPastEnd, false, 0, 0, 0},
      {"numNalus past the end", nalusPastEnd, false, 0, 0, 0},
      {"nalUnitLength past the end", unitPastEnd, false, 0, 0, 0},
      {"22 bytes", cut22, false, 0, 0, 0},
      {"empty", {}, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ExactBlock block(c.record);
    HevcDecoderConfig config;
    ASSERT_EQ(parseHevcConfig(block.span(), config), c.valid);
    EXPECT_EQ(config.details.valid, c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(config.units.size(), c.units);
    for (const HevcConfigNalUnit& u : config.units) EXPECT_TRUE(block.holds(u.bytes));
    EXPECT_EQ(config.details.width, c.width);
    EXPECT_EQ(config.details.nalLengthSize, c.lengthSize);
    EXPECT_EQ(config.details.profile, 1);
    EXPECT_EQ(config.details.level, 93);
    EXPECT_EQ(config.general.profileCompatibilityFlags, 0x60000000u);
    EXPECT_EQ(config.general.constraintFlags, 0x900000000012ull);
  }
}

TEST(HevcConfig, EveryCutOfARealRecordIsRefused) {
  const std::vector<uint8_t> record = configRecord("hevc_main10.hvcC");
  for (size_t n = 0; n < record.size(); ++n) {
    SCOPED_TRACE(n);
    const ExactBlock cut({record.data(), n});
    HevcDecoderConfig config;
    EXPECT_FALSE(parseHevcConfig(cut.span(), config));
  }
}

bool startsWith(const std::vector<uint8_t>& all, const std::vector<uint8_t>& head) {
  return all.size() >= head.size() && std::equal(head.begin(), head.end(), all.begin());
}

// ffmpeg's hevc_mp4toannexb puts the record's units, each behind a 4-byte start code, before the
// first keyframe; the keyframe's own units follow with 4-byte start codes too.
TEST(HevcConfig, ParameterSetsAsHevcMp4ToAnnexBWritesThem) {
  struct Case {
    const char* record;
    const char* reference;
  };
  const Case cases[] = {
      {"configs/hevc_hvc1.hvcC", "ext/hevc_hvc1.hevc"},
      {"configs/hevc_main10.hvcC", "configs/hevc_main10.hevc.head"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    const std::vector<uint8_t> record = test::readFile(test::dataPath(c.record));
    const std::vector<uint8_t> reference = test::readFile(test::dataPath(c.reference));
    HevcDecoderConfig config;
    ASSERT_TRUE(parseHevcConfig(record, config));
    const std::vector<uint8_t> head = hevcParameterSetsAnnexB(config);
    EXPECT_EQ(head.size(), record.size() - 23 - 3 * 3 - 3 * 2 + 3 * 4);  // units, 4-byte codes
    EXPECT_TRUE(startsWith(reference, head));
    // The unit after them is the keyframe's first.
    ASSERT_GT(reference.size(), head.size() + 6);
    EXPECT_EQ(std::vector<uint8_t>(reference.begin() + head.size(), reference.begin() + head.size() + 4),
              (std::vector<uint8_t>{0, 0, 0, 1}));
  }

  // The first sample of the hvc1 file, its units converted with the record's length size, follows.
  const std::vector<uint8_t> file = test::readFile(test::dataPath("ext/hevc_hvc1.mp4"));
  const auto packets = test::readPackets("ext/hevc_hvc1.mp4");
  ASSERT_FALSE(packets.empty());
  ASSERT_TRUE(packets[0].pos.has_value());
  const std::vector<uint8_t> record = configRecord("hevc_hvc1.hvcC");  // the units refer into it
  HevcDecoderConfig config;
  ASSERT_TRUE(parseHevcConfig(record, config));
  std::vector<uint8_t> stream = hevcParameterSetsAnnexB(config);
  const size_t begin = static_cast<size_t>(*packets[0].pos), end = begin + packets[0].size;
  ASSERT_LE(end, file.size());
  for (size_t at = begin; at < end;) {
    ASSERT_LE(at + config.nalLengthSize, end);
    size_t length = 0;
    for (int i = 0; i < config.nalLengthSize; ++i) length = length << 8 | file[at + static_cast<size_t>(i)];
    at += config.nalLengthSize;
    ASSERT_LE(at + length, end);
    stream.insert(stream.end(), {0, 0, 0, 1});
    stream.insert(stream.end(), file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + length));
    at += length;
  }
  EXPECT_TRUE(startsWith(test::readFile(test::dataPath("ext/hevc_hvc1.hevc")), stream));
}

TEST(HevcConfig, StartCodeFormKeepsRecordOrderAndSeiOnlyWhenAsked) {
  const std::vector<uint8_t> vps = {0x40, 0x01, 0x0C};
  const std::vector<uint8_t> sps = spsUnit(spsRbsp(SpsShape{}));
  const std::vector<uint8_t> pps1 = {0x44, 0x01, 0xC1}, pps2 = {0x44, 0x01, 0xC2};
  const std::vector<uint8_t> sei = {0x4E, 0x01, 0x05, 0x80};
  const std::vector<uint8_t> other = {0x02, 0x01, 0xAA};  // a slice does not belong here
  const std::vector<uint8_t> record =
      hvcc({{kHevcNalSps, {sps}}, {kHevcNalSeiPrefix, {sei}}, {kHevcNalVps, {vps}}, {kHevcNalPps, {pps1, pps2}}, {1, {other}}});
  HevcDecoderConfig config;
  ASSERT_TRUE(parseHevcConfig(record, config));
  auto join = [](std::initializer_list<const std::vector<uint8_t>*> units) {
    std::vector<uint8_t> out;
    for (const auto* u : units) {
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), u->begin(), u->end());
    }
    return out;
  };
  EXPECT_EQ(hevcParameterSetsAnnexB(config), join({&sps, &vps, &pps1, &pps2}));
  EXPECT_EQ(hevcParameterSetsAnnexB(config, true), join({&sps, &sei, &vps, &pps1, &pps2}));
  EXPECT_TRUE(hevcParameterSetsAnnexB(HevcDecoderConfig{}).empty());
}

}  // namespace
}  // namespace mp4demux
