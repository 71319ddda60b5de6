/*
 * Builds MPEG-4 visual headers bit by bit and checks how the library reads them, both through
 * analyseVisualConfig and through the two parsers it offers for single units. A VolFields value
 * holds the settings of one layer, vol turns it into bytes, and vos makes the five-byte sequence
 * header. The tests change a few fields from an accepted default, so a different result points at
 * those fields. Sizes placed late in the layer act as a probe: they come out right only if the
 * earlier fields were read at their exact widths.
 */
#include "esparse/visual_config.h"

#include <gtest/gtest.h>

#include <vector>

#include "esparse/bit_writer.h"

namespace mp4demux {
namespace {

using testing::BitWriter;

// The defaults describe a rectangular 352x288 layer that is accepted, so a test sets only what it
// wants to vary. Changing a default changes the input of nearly every test here.
struct VolFields {
  uint32_t verid = 1;  // 1: is_object_layer_identifier 0
  uint32_t aspect = 1;
  bool vbv = false;
  uint32_t shape = 0;
  uint32_t resolution = 30000;
  bool markerAfterResolution = true;
  bool markerBeforeWidth = true;
  bool fixedRate = true;
  uint32_t increment = 1001;
  uint32_t width = 352;
  uint32_t height = 288;
  // Written only when verid is not 1, as the version 1 syntax has no such bit.
  uint32_t quarterSample = 1;
};

// A video_object_layer_start_code unit (ISO/IEC 14496-2 6.2.3) followed by a VOP start code.
std::vector<uint8_t> vol(const VolFields& v) {
  // Fields are appended in syntax order, and an optional group must be written exactly when its
  // flag is set. One extra or missing bit would shift everything after it.
  BitWriter w;
  w.u(32, 0x00000120);
  w.u(1, 0).u(8, 1);  // random_accessible_vol, video_object_type_indication (simple)
  w.flag(v.verid != 1);
  if (v.verid != 1) w.u(4, v.verid).u(3, 1);
  w.u(4, v.aspect);
  // Aspect value 15 announces an explicit pixel aspect ratio, sent as two bytes, here 12:11.
  if (v.aspect == 15) w.u(8, 12).u(8, 11);
  w.flag(true).u(2, 1).u(1, 1).flag(v.vbv);  // vol_control_parameters, chroma 4:2:0, low_delay
  if (v.vbv) {
    // Three values are split into halves: 15+15, 15+3 and 11+15 bits. No marker follows the 3-bit
    // half, so the group takes 74 value bits and 5 markers, 79 in all.
    const int halves[] = {15, 15, 15, 3, 11, 15};
    const bool markerAfter[] = {true, true, true, false, true, true};
    for (int i = 0; i < 6; ++i) {
      // The mask cuts the pattern to the field's width: 0x1234 becomes 4 in 3 bits and 0x234 in
      // 11.
      w.u(halves[i], 0x1234 & ((1u << halves[i]) - 1));
      if (markerAfter[i]) w.u(1, 1);
    }
  }
  w.u(2, v.shape);
  w.u(1, 1).u(16, v.resolution).flag(v.markerAfterResolution);
  w.flag(v.fixedRate);
  // The width comes from the library's own function, so a wrong result would also shape the test
  // data. The literal bit counts in the TimeIncrementWidth test are what pin it.
  if (v.fixedRate) w.u(static_cast<int>(timeIncrementWidth(v.resolution)), v.increment);
  if (v.shape == 0) w.flag(v.markerBeforeWidth).u(13, v.width).u(1, 1).u(13, v.height).u(1, 1);
  w.u(1, 0).u(1, 1);                 // interlaced, obmc_disable
  // Version 1 has a one-bit sprite field, later versions two bits.
  w.u(v.verid == 1 ? 1 : 2, 0);      // sprite_enable
  w.u(1, 0).u(1, 0);                 // not_8_bit, quant_type
  if (v.verid != 1) w.u(1, v.quarterSample);
  w.u(1, 1).u(1, 1).u(1, 0);         // complexity_estimation_disable, resync_marker_disable, data_partitioned
  if (v.verid != 1) w.u(1, 0);       // newpred_enable
  w.u(1, 0).trailing();              // reduced_resolution_vop_enable / last bit
  w.u(32, 0x000001B6).u(8, 0x10);    // a VOP follows
  return w.bytes();
}

std::vector<uint8_t> vos(uint8_t profile) { return {0x00, 0x00, 0x01, 0xB0, profile}; }

Result analyse(const std::vector<uint8_t>& bytes) {
  // An empty input goes in as a null pointer with size 0, because data() of an empty vector may or
  // may not be null.
  return analyseVisualConfig(bytes.empty() ? nullptr : bytes.data(), static_cast<uint32_t>(bytes.size()));
}

TEST(VisualConfig, AcceptedAndRefusedHeaders) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    Result expected;
  };
  VolFields noMarker;
  noMarker.markerAfterResolution = false;
  VolFields noWidthMarker;
  noWidthMarker.markerBeforeWidth = false;
  VolFields binary;
  binary.shape = 1;
  VolFields binaryOnly;
  binaryOnly.shape = 2;
  std::vector<uint8_t> vosThenVol = vos(0x08);
  const std::vector<uint8_t> layer = vol({});
  vosThenVol.insert(vosThenVol.end(), {0x00, 0x00, 0x01, 0xB5, 0x09});  // visual object
  vosThenVol.insert(vosThenVol.end(), layer.begin(), layer.end());
  std::vector<uint8_t> binaryAndVos = vol(binary);
  const std::vector<uint8_t> sequence = vos(0xF5);
  // The refused layer comes first, so kOk shows that the search goes on past it to the sequence
  // header.
  binaryAndVos.insert(binaryAndVos.end(), sequence.begin(), sequence.end());
  const Case cases[] = {
      {"sequence header only", vos(0xF5), Result::kOk},
      {"rectangular layer only", vol({}), Result::kOk},
      {"sequence, object, layer", vosThenVol, Result::kOk},
      {"marker after the resolution cleared", vol(noMarker), Result::kTooLong},
      {"marker before the width cleared", vol(noWidthMarker), Result::kTooLong},
      {"binary shape only", vol(binary), Result::kTooLong},
      {"binary-only shape", vol(binaryOnly), Result::kTooLong},
      {"binary shape, then a sequence header", binaryAndVos, Result::kOk},
      {"empty", {}, Result::kTooLong},
      {"no start code", std::vector<uint8_t>(64, 0xFF), Result::kTooLong},
      {"other start codes only", {0x00, 0x00, 0x01, 0xB6, 0x11, 0x22, 0x33, 0x44, 0x55}, Result::kTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(analyse(c.bytes), c.expected);
  }
}

// The width of fixed_vop_time_increment follows the resolution; the fields after it (the frame
// size) show whether the right number of bits was taken.
TEST(VisualConfig, TimeIncrementWidth) {
  struct Case {
    uint32_t resolution;
    uint32_t bits;
    uint32_t increment;
  };
  // The width is that of the largest value below the resolution, at least one bit: 16 needs 4 bits
  // for 15, and 30000 needs 15 because 2^14 is 16384. Resolution 0 is expected to give 10 bits,
  // and 0x3FF fills them all.
  const Case cases[] = {{30000, 15, 1001}, {16, 4, 15}, {1, 1, 0}, {2, 1, 1}, {25, 5, 1},
                        {65535, 16, 0xFFFE}, {0, 10, 0x3FF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resolution);
    EXPECT_EQ(timeIncrementWidth(c.resolution), c.bits);
    VolFields fields;
    fields.resolution = c.resolution;
    fields.increment = c.increment;
    const std::vector<uint8_t> bytes = vol(fields);
    VideoObjectLayerParser p;
    ASSERT_TRUE(p.parse(bytes.data(), static_cast<uint32_t>(bytes.size())));
    EXPECT_EQ(p.timeIncrementBits(), c.bits);
    EXPECT_EQ(p.fixedVopTimeIncrement(), c.increment);
    EXPECT_EQ(p.width(), 352u);
    EXPECT_EQ(p.height(), 288u);
  }
}

TEST(VisualConfig, LayerVariants) {
  struct Case {
    const char* name;
    VolFields fields;
  };
  VolFields v2;
  v2.verid = 2;
  v2.quarterSample = 1;
  VolFields vbv;
  vbv.vbv = true;
  VolFields par;
  par.aspect = 15;
  VolFields variable;
  variable.fixedRate = false;
  const Case cases[] = {{"verid 2", v2}, {"vbv parameters", vbv}, {"extended PAR", par},
                        {"variable rate", variable}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VolFields fields = c.fields;
    fields.width = 1920;
    fields.height = 1080;
    const std::vector<uint8_t> bytes = vol(fields);
    VideoObjectLayerParser p;
    ASSERT_TRUE(p.parse(bytes.data(), static_cast<uint32_t>(bytes.size())));
    EXPECT_EQ(p.width(), 1920u);
    EXPECT_EQ(p.height(), 1080u);
    EXPECT_EQ(p.videoObjectLayerVerid(), fields.verid);
    // The field is 1 in every case, but a version 1 layer does not carry it, so the parser must
    // report 0.
    EXPECT_EQ(p.quarterSample(), fields.verid == 1 ? 0u : 1u);
  }
}

TEST(VisualConfig, ParsersCheckTheirStartCodeAndLength) {
  VisualObjectSequenceParser s;
  const std::vector<uint8_t> header = vos(0x03);
  EXPECT_TRUE(s.parse(header.data(), 5));
  EXPECT_EQ(s.profileAndLevelIndication(), 0x03u);
  EXPECT_TRUE(s.found());
  EXPECT_FALSE(s.parse(header.data(), 4));  // no room for the profile byte
  // A failed parse must also clear what the earlier successful one had set.
  EXPECT_FALSE(s.found());
  const std::vector<uint8_t> layer = vol({});
  EXPECT_FALSE(s.parse(layer.data(), static_cast<uint32_t>(layer.size())));
  VideoObjectLayerParser l;
  EXPECT_FALSE(l.parse(header.data(), 5));
  EXPECT_FALSE(l.parse(layer.data(), 7));
  // Twelve bytes are 96 bits, and the width occupies bits 88 to 100 of this layer, so the cut
  // falls inside it.
  EXPECT_FALSE(l.parse(layer.data(), 12));  // cut off before its end
  // The same parser succeeds after three failures, so a refused input must not spoil the next
  // parse.
  EXPECT_TRUE(l.parse(layer.data(), static_cast<uint32_t>(layer.size())));
}

// Only the first 128 bytes are examined, and a start code in their last 8 is not found.
TEST(VisualConfig, WindowOf128Bytes) {
  struct Case {
    size_t headerAt;
    size_t total;
    Result expected;
  };
  // Offset 119 is the last one found, as 120 is 128 minus 8. The limit counts from the 128-byte
  // window and not from the end of the data: with 124 bytes in total, a header at 119 ends exactly
  // with the input and is still accepted.
  const Case cases[] = {{119, 128, Result::kOk},      {120, 128, Result::kTooLong},
                        {119, 124, Result::kOk},      {0, 128, Result::kOk},
                        {128, 200, Result::kTooLong}, {300, 4096, Result::kTooLong}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headerAt);
    // The 0xFF filling cannot form a start code, so the header placed below is the only one.
    std::vector<uint8_t> bytes(c.total, 0xFF);
    const std::vector<uint8_t> header = vos(0xF5);
    for (size_t i = 0; i < header.size() && c.headerAt + i < bytes.size(); ++i) bytes[c.headerAt + i] = header[i];
    EXPECT_EQ(analyse(bytes), c.expected);
  }
}

}  // namespace
}  // namespace mp4demux
