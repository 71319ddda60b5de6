#include "esparse/avc_parameter_sets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "esparse/bit_writer.h"

namespace mp4demux {
namespace {

using testing::BitWriter;

std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

struct SpsFields {
  uint32_t profile = 66;
  uint32_t constraintByte = 0xC0;  // constraint_set0..3 and reserved_zero_4bits
  bool scalingMatrix = false;
  std::vector<std::vector<int>> scalingLists;  // per list i: the delta_scale values; empty = absent
  uint32_t pocType = 2;
  uint32_t refFramesInCycle = 0;
  bool vui = true;
  uint32_t aspectIdc = 0;  // 0: aspect_ratio_info_present_flag 0
  bool timing = true;
  uint32_t numUnitsInTick = 1;
  uint32_t timeScale = 50;
  int64_t nalCpbCount = -1;  // -1: no NAL HRD; otherwise cpb_cnt_minus1
  bool bitstreamRestriction = true;
  uint32_t numReorderFrames = 2;
};

// seq_parameter_set_rbsp() (ISO/IEC 14496-10 7.3.2.1) for a 320x240 picture.
std::vector<uint8_t> spsRbsp(const SpsFields& s) {
  BitWriter w;
  w.u(8, s.profile).u(8, s.constraintByte).u(8, 30).ue(0);
  if (s.profile == 100 || s.profile == 244) {
    w.ue(1).ue(0).ue(0).flag(false).flag(s.scalingMatrix);
    if (s.scalingMatrix) {
      for (size_t i = 0; i < 8; ++i) {
        const bool present = i < s.scalingLists.size() && !s.scalingLists[i].empty();
        w.flag(present);
        if (present)
          for (int d : s.scalingLists[i]) w.se(d);
      }
    }
  }
  w.ue(0).ue(s.pocType);
  if (s.pocType == 0) w.ue(2);
  if (s.pocType == 1) {
    w.flag(false).se(-1).se(2).ue(s.refFramesInCycle);
    for (uint32_t i = 0; i < s.refFramesInCycle; ++i) w.se(static_cast<int>(i % 5) - 2);
  }
  w.ue(1).flag(false).ue(19).ue(14).flag(true).flag(true).flag(false);  // ... frame_cropping_flag
  w.flag(s.vui);
  if (s.vui) {
    w.flag(s.aspectIdc != 0);
    if (s.aspectIdc != 0) {
      w.u(8, s.aspectIdc);
      if (s.aspectIdc == 255) w.u(16, 4).u(16, 3);
    }
    w.flag(false);                                            // overscan_info_present_flag
    w.flag(true).u(3, 5).flag(false).flag(true).u(8, 1).u(8, 1).u(8, 1);  // video signal type
    w.flag(false);                                            // chroma_loc_info_present_flag
    w.flag(s.timing);
    if (s.timing) w.u(32, s.numUnitsInTick).u(32, s.timeScale).flag(true);
    w.flag(s.nalCpbCount >= 0);
    if (s.nalCpbCount >= 0) {
      w.ue(static_cast<uint64_t>(s.nalCpbCount)).u(4, 1).u(4, 2);
      const int64_t entries = s.nalCpbCount + 1 > 32 ? 32 : s.nalCpbCount + 1;
      for (int64_t i = 0; i < entries; ++i) w.ue(1000 + static_cast<uint64_t>(i)).ue(2000).flag(i % 2 == 0);
      if (s.nalCpbCount <= 31) w.u(5, 23).u(5, 23).u(5, 23).u(5, 24);
    }
    w.flag(false);  // vcl_hrd_parameters_present_flag
    if (s.nalCpbCount >= 0) w.flag(false);  // low_delay_hrd_flag
    w.flag(false);  // pic_struct_present_flag
    w.flag(s.bitstreamRestriction);
    if (s.bitstreamRestriction) w.flag(true).ue(0).ue(0).ue(16).ue(16).ue(s.numReorderFrames).ue(4);
  }
  w.trailing();
  return w.bytes();
}

const std::vector<uint8_t> kPps = {0x00, 0x00, 0x00, 0x01, 0x68, 0xCE, 0x38, 0x80};

// An Annex B block: start code, NAL header, the escaped set, then `tail` (the PPS by default).
std::vector<uint8_t> annexB(const std::vector<uint8_t>& rbsp, const std::vector<uint8_t>& tail = kPps) {
  std::vector<uint8_t> out = {0x00, 0x00, 0x00, 0x01, 0x67};
  const std::vector<uint8_t> escaped = testing::addEmulationPrevention(rbsp);
  out.insert(out.end(), escaped.begin(), escaped.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

uint32_t rateOf(const std::vector<uint8_t>& block, uint32_t word0 = 1) {
  return analyseParameterSets(block.data(), static_cast<uint32_t>(block.size()), word0);
}

TEST(AvcParameterSets, FrameRateFromVuiTiming) {
  struct Case {
    uint32_t numUnitsInTick;
    uint32_t timeScale;
    int32_t duration;
    uint32_t rate;
    uint32_t halved;
  };
  const Case cases[] = {{1001, 60000, 333666, 29970, 14985},
                        {1, 50, 400000, 25000, 12500},
                        {1001, 48000, 417083, 23976, 11988},
                        {1, 120, 166666, 60000, 30000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeScale);
    SpsFields fields;
    fields.numUnitsInTick = c.numUnitsInTick;
    fields.timeScale = c.timeScale;
    const std::vector<uint8_t> block = annexB(spsRbsp(fields));
    EXPECT_EQ(rateOf(block), c.rate);
    EXPECT_EQ(rateOf(block, 0), c.halved);
    SequenceParameterSetParser p;
    ASSERT_TRUE(p.parse(block.data(), static_cast<uint32_t>(block.size())));
    EXPECT_EQ(frameDuration100ns(p.sps(), true), c.duration);
    EXPECT_EQ(frameDuration100ns(p.sps(), false), 0);
    EXPECT_EQ(p.sps().picWidthInMbsMinus1, 19u);
    EXPECT_EQ(p.sps().numReorderFrames, 2u);
  }
}

// Parameter sets made by ffmpeg/libx264 from testsrc at 25, 30000/1001 and 24000/1001 fps
// (`-c:v libx264 -f h264`, SPS and PPS as written): High profile (yuv420p) and High 4:4:4
// Predictive (yuv444p, profile_idc 244). ffprobe reports the same rates.
TEST(AvcParameterSets, RealEncoderOutput) {
  struct Case {
    const char* hex;
    uint32_t rate;
  };
  const Case cases[] = {
      {"000000016764000aacd94426c044000003000400000300c83c4896580000000168ebe3cb22c0", 25000},
      {"000000016764000aacd94426c04400000fa40003a9803c4896580000000168ebe3cb22c0", 29970},
      {"000000016764000aacd94426c04400000fa40002ee003c4896580000000168ebe3cb22c0", 23976},
      {"0000000167f4000a919b2884d808800000030080000019078912cb0000000168ebe3c44844", 25000},
      {"0000000167f4000a919b2884d808800001f480007530078912cb0000000168ebe3c44844", 29970},
      {"0000000167f4000a919b2884d808800001f480005dc0078912cb0000000168ebe3c44844", 23976},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(rateOf(fromHex(c.hex)), c.rate);
  }
}

TEST(AvcParameterSets, SetsWithoutUsableTiming) {
  struct Case {
    const char* name;
    SpsFields fields;
  };
  SpsFields noTiming;
  noTiming.timing = false;
  SpsFields noVui;
  noVui.vui = false;
  SpsFields zeroScale;
  zeroScale.timeScale = 0;
  SpsFields zeroTicks;
  zeroTicks.numUnitsInTick = 0;
  SpsFields reserved;
  reserved.constraintByte = 0xC8;  // constraint_set4_flag: reserved_zero_4bits is not 0
  SpsFields longFrame;               // quotient beyond 32 bits
  longFrame.numUnitsInTick = 0xFFFFFFFF;
  longFrame.timeScale = 1;
  SpsFields tooFast;                 // one unit per frame: beyond 2^32 - 1 frames per 1000 s
  tooFast.numUnitsInTick = 1;
  tooFast.timeScale = 20000000;
  SpsFields longCycle;
  longCycle.pocType = 1;
  longCycle.refFramesInCycle = 129;
  const Case cases[] = {{"no timing", noTiming},   {"no VUI", noVui},
                        {"time_scale 0", zeroScale}, {"num_units_in_tick 0", zeroTicks},
                        {"reserved bits", reserved}, {"frame too long", longFrame},
                        {"rate too high", tooFast},  {"129 reference offsets", longCycle}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rateOf(annexB(spsRbsp(c.fields))), 0u);
  }
}

TEST(AvcParameterSets, SyntaxVariantsReadTheFieldsAfterThem) {
  struct Case {
    const char* name;
    SpsFields fields;
  };
  SpsFields sar;
  sar.aspectIdc = 255;
  SpsFields aspect1;
  aspect1.aspectIdc = 1;
  SpsFields matrixNoLists;
  matrixNoLists.profile = 100;
  matrixNoLists.scalingMatrix = true;
  SpsFields listEndsAtOnce;  // delta -8 makes next 0: one delta_scale only
  listEndsAtOnce.profile = 100;
  listEndsAtOnce.scalingMatrix = true;
  listEndsAtOnce.scalingLists = {{-8}, {}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {}, {}, {},
                                 std::vector<int>(64, 0), {3, -11}};
  SpsFields poc0;
  poc0.pocType = 0;
  SpsFields cycle128;
  cycle128.pocType = 1;
  cycle128.refFramesInCycle = 128;
  SpsFields hrd;
  hrd.nalCpbCount = 0;
  SpsFields hrd32;
  hrd32.nalCpbCount = 31;
  SpsFields hrdTooMany;  // ends after 32 entries without the four 5-bit fields
  hrdTooMany.nalCpbCount = 40;
  SpsFields high444;
  high444.profile = 244;
  const Case cases[] = {{"extended SAR", sar},        {"aspect_ratio_idc 1", aspect1},
                        {"matrix without lists", matrixNoLists},
                        {"scaling lists", listEndsAtOnce},
                        {"poc type 0", poc0},          {"poc type 1, 128 offsets", cycle128},
                        {"HRD", hrd},                  {"HRD 32 entries", hrd32},
                        {"HRD count above 31", hrdTooMany},
                        {"profile 244", high444}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> block = annexB(spsRbsp(c.fields));
    EXPECT_EQ(rateOf(block), 25000u);
    SequenceParameterSetParser p;
    ASSERT_TRUE(p.parse(block.data(), static_cast<uint32_t>(block.size())));
    EXPECT_EQ(p.sps().numReorderFrames, 2u);  // the last field read
    EXPECT_EQ(p.sps().picHeightInMapUnitsMinus1, 14u);
    if (c.fields.aspectIdc == 255) {
      EXPECT_EQ(p.sps().sarWidth, 4u);
      EXPECT_EQ(p.sps().sarHeight, 3u);
    }
    if (c.fields.refFramesInCycle == 128) {
      EXPECT_EQ(p.sps().offsetForRefFrame[127], 127 % 5 - 2);
    }
    if (c.fields.nalCpbCount >= 0) {
      EXPECT_EQ(p.sps().nalHrd.cpbCntMinus1, static_cast<uint32_t>(c.fields.nalCpbCount));
      EXPECT_EQ(p.sps().nalHrd.bitRateValueMinus1[0], 1000u);
      if (c.fields.nalCpbCount >= 31) {
        EXPECT_EQ(p.sps().nalHrd.bitRateValueMinus1[31], 1031u);
      }
      EXPECT_EQ(p.sps().nalHrd.timeOffsetLength, c.fields.nalCpbCount <= 31 ? 24u : 0u);
    }
  }
}

TEST(AvcParameterSets, EmulationPreventionIsStripped) {
  SpsFields fields;  // num_units_in_tick 1 codes 31 zero bits: the escaped set holds 00 00 03
  const std::vector<uint8_t> rbsp = spsRbsp(fields);
  const std::vector<uint8_t> escaped = testing::addEmulationPrevention(rbsp);
  ASSERT_GT(escaped.size(), rbsp.size());
  EXPECT_EQ(rateOf(annexB(rbsp)), 25000u);
}

// A VUI that runs past the budget is not found, although its timing fields were read.
TEST(AvcParameterSets, CutOffSetIsNotFound) {
  SpsFields fields;
  const std::vector<uint8_t> rbsp = spsRbsp(fields);
  const std::vector<uint8_t> cut(rbsp.begin(), rbsp.end() - 2);
  // The unit length the scanner gives stops 4 bytes before the end of the block: 4 filler bytes
  // make the budget end exactly at the cut.
  EXPECT_EQ(rateOf(annexB(cut, {0xFF, 0xFF, 0xFF, 0xFF})), 0u);
  EXPECT_EQ(rateOf(annexB(rbsp, {0xFF, 0xFF, 0xFF, 0xFF})), 25000u);
}

TEST(AvcParameterSets, FindsTheSetAmongOtherUnits) {
  SpsFields fields;
  fields.numUnitsInTick = 1001;
  fields.timeScale = 60000;
  const std::vector<uint8_t> set = annexB(spsRbsp(fields));
  // An access unit delimiter and a three-byte start code before the set.
  std::vector<uint8_t> block = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0, 0x00, 0x00, 0x01};
  block.insert(block.end(), set.begin() + 4, set.end());
  EXPECT_EQ(rateOf(block), 29970u);
  // A forbidden_zero_bit set or another NAL type is passed over.
  std::vector<uint8_t> forbidden = set;
  forbidden[4] = 0xE7;
  EXPECT_EQ(rateOf(forbidden), 0u);
  EXPECT_EQ(rateOf({}), 0u);
  EXPECT_EQ(analyseParameterSets(nullptr, 0, 1), 0u);
}

TEST(AvcParameterSets, ParserRefusesShortOrForeignUnits) {
  SequenceParameterSetParser p;
  const uint8_t threeByte[] = {0x00, 0x00, 0x01, 0x67};
  EXPECT_FALSE(p.parse(threeByte, sizeof threeByte));  // nothing after the header: exhausted
  const uint8_t noCode[] = {0x00, 0x01, 0x67, 0x42, 0x00, 0x1E};
  EXPECT_FALSE(p.parse(noCode, sizeof noCode));
  EXPECT_FALSE(p.parse(threeByte, 3));
  EXPECT_FALSE(p.parse(nullptr, 0));
  EXPECT_FALSE(p.found());
}

}  // namespace
}  // namespace mp4demux
