// Sample entries of 'stsd' and the configuration boxes found inside them, built byte by byte.
#include "boxes/sample_description.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "io/byte_stream.h"
#include "io/fourcc.h"
#include "support/box_writer.h"

namespace mp4demux {
namespace {

using test::BoxWriter;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kVide = fourcc("vide");
constexpr uint32_t kSoun = fourcc("soun");
constexpr uint32_t kOdsm = fourcc("odsm");

// A High-profile SPS and its PPS as x264 writes them for 25 frames/s: VUI timing
// num_units_in_tick 1, time_scale 50 (with emulation-prevention bytes).
const Bytes kSps25 = {0x67, 0x64, 0x00, 0x0a, 0xac, 0xb2, 0x08, 0x4d, 0x80, 0x88, 0x00, 0x00,
                      0x03, 0x00, 0x08, 0x00, 0x00, 0x03, 0x01, 0x90, 0x78, 0x91, 0x32, 0x40};
const Bytes kPps = {0x68, 0xeb, 0xc3, 0xcb, 0x22, 0xc0};
// A Baseline SPS without VUI: sps id 0, frame_num bits 4, poc type 2, one reference frame,
// 4 x 4 macroblocks, frame_mbs_only, no cropping, no VUI.
const Bytes kSpsNoVui = {0x67, 0x42, 0x00, 0x0a, 0xda, 0x10, 0x99};

// Visual Object Sequence, Visual Object and video object layer headers (ffmpeg's mpeg4 encoder).
const Bytes kMpeg4VisualConfig = {0x00, 0x00, 0x01, 0xb0, 0x01, 0x00, 0x00, 0x01, 0xb5, 0x89, 0x13, 0x00,
                                  0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x20, 0x00, 0xc4, 0x8d, 0x88, 0x00,
                                  0xcd, 0x02, 0x04, 0x08, 0x14, 0x43};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The read options the library's opens use: frame rate as found, configuration with start codes.
constexpr BoxReadOptions kStartCodes{.keepAvcFrameRate = true, .avcConfigStartCodes = true};

struct Parsed {
  Result read = Result::kOk;
  Result parse = Result::kOk;
  std::unique_ptr<SampleDescriptionBox> box;
};

// Reads the 'stsd' box in `w` with `options` and parses its entries for `kind`.
Parsed parseStsd(const BoxWriter& w, uint32_t kind, const BoxReadOptions& options = {}) {
  Parsed p;
  ByteStream s;
  EXPECT_EQ(s.openMemory(w.data(), w.size()), Result::kOk);
  s.setReadOptions(options);
  BoxHeader header;
  EXPECT_EQ(header.read(s), Result::kOk);
  EXPECT_EQ(header.type, fourcc("stsd"));
  p.box = std::make_unique<SampleDescriptionBox>(header);
  p.read = p.box->read(s);
  p.parse = p.box->parseEntries(kind);
  return p;
}

// The fixed part of a VisualSampleEntry (86 bytes with its header); the entry is left open.
BoxWriter& openVisualEntry(BoxWriter& w, const char* type, uint16_t width = 64, uint16_t height = 48) {
  char t[5] = {type[0], type[1], type[2], type[3], 0};
  w.open(t).zeros(6).u16(1);                // reserved, data_reference_index
  w.u16(0).u16(0).u32(0).u32(0).u32(0);     // pre_defined, reserved, pre_defined[3]
  w.u16(width).u16(height);
  w.u32(0x00480000).u32(0x00480000);        // 72 dpi
  w.u32(0).u16(1);                          // reserved, frame_count
  w.u8(4).type("test").zeros(27);           // compressorname
  return w.u16(0x18).u16(0xFFFF);           // depth, pre_defined
}

// An AudioSampleEntry; version 1 adds the four QuickTime sound description words.
BoxWriter& openAudioEntry(BoxWriter& w, const char (&type)[5], uint16_t channels, uint32_t rateHz,
                          uint16_t version = 0) {
  w.open(type).zeros(6).u16(1);
  w.u16(version).u16(0).u32(0);             // version, revision, vendor
  w.u16(channels).u16(16).u16(0).u16(0);    // channel count, sample size, compression id, packet size
  w.u32(rateHz << 16);
  if (version == 1) w.u32(1024).u32(1536).u32(4).u32(2);
  return w;
}

BoxWriter& writeAvcC(BoxWriter& w, const Bytes& sps, const Bytes& pps) {
  w.open("avcC").u8(1).u8(sps.size() > 1 ? sps[1] : 0).u8(0).u8(10).u8(0xFF).u8(0xE1);
  w.u16(static_cast<uint16_t>(sps.size())).raw(sps.data(), sps.size());
  w.u8(1).u16(static_cast<uint16_t>(pps.size())).raw(pps.data(), pps.size());
  return w.close();
}

// An 'esds' with a minimal ES_Descriptor, a DecoderConfigDescriptor, the given
// DecoderSpecificInfo (none when empty) and an SLConfigDescriptor.
BoxWriter& writeEsds(BoxWriter& w, uint8_t objectType, const Bytes& dsi, const char (&type)[5] = "esds") {
  const auto dsiSize = static_cast<uint8_t>(dsi.empty() ? 0 : dsi.size() + 2);
  w.openFull(type, 0, 0);
  w.u8(3).u8(static_cast<uint8_t>(3 + 15 + dsiSize + 3)).u16(1).u8(0);  // ES_Descriptor
  w.u8(4).u8(static_cast<uint8_t>(13 + dsiSize)).u8(objectType).u8(0x15).u24(0).u32(128000).u32(96000);
  if (!dsi.empty()) w.u8(5).u8(static_cast<uint8_t>(dsi.size())).raw(dsi.data(), dsi.size());
  w.u8(6).u8(1).u8(2);  // SLConfigDescriptor, predefined 2
  return w.close();
}

Bytes toBytes(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

TEST(SampleDescription, VisualEntryOfOnlyFixedFieldsHasNoChild) {
  BoxWriter w;
  w.openFull("stsd", 0, 0).u32(1);
  openVisualEntry(w, "mp4v", 320, 240).close();
  w.close();
  ASSERT_EQ(w.size(), 16u + 86u);

  const Parsed p = parseStsd(w, kVide);
  EXPECT_EQ(p.read, Result::kOk);
  EXPECT_EQ(p.parse, Result::kOk);
  ASSERT_EQ(p.box->entries().size(), 1u);
  const SampleDescriptionEntry* e = p.box->entry(1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->entrySize, 86u);
  EXPECT_EQ(e->format, fourcc("mp4v"));
  EXPECT_EQ(e->dataReferenceIndex, 1u);
  EXPECT_EQ(e->width, 320u);
  EXPECT_EQ(e->height, 240u);
  EXPECT_FLOAT_EQ(e->horizontalResolution, 72.0f);
  EXPECT_EQ(e->frameCount, 1u);
  EXPECT_EQ(e->compressorName[0], 4u);
  EXPECT_EQ(e->depth, 0x18u);
  EXPECT_EQ(e->colourTableId, 0xFFFFu);
  EXPECT_FLOAT_EQ(e->rate, 0.0f);
  EXPECT_EQ(e->objectTypeIndication, 0u);
  EXPECT_TRUE(p.box->configBytes().empty());
  EXPECT_EQ(p.box->entry(0), nullptr);
  EXPECT_EQ(p.box->entry(2), nullptr);
}

TEST(SampleDescription, EntryCountZeroGivesEmptyList) {
  BoxWriter w;
  w.openFull("stsd", 0, 0).u32(0).zeros(5).close();  // trailing bytes are passed over
  const Parsed p = parseStsd(w, kVide);
  EXPECT_EQ(p.parse, Result::kOk);
  EXPECT_TRUE(p.box->entries().empty());
  EXPECT_EQ(p.box->bytesRead(), p.box->size());
}

TEST(SampleDescription, EmptyPayloadIsKept) {
  BoxWriter w;
  w.openFull("stsd", 0, 0).close();
  ByteStream s;
  ASSERT_EQ(s.openMemory(w.data(), w.size()), Result::kOk);
  BoxHeader header;
  ASSERT_EQ(header.read(s), Result::kOk);
  SampleDescriptionBox box(header);
  EXPECT_EQ(box.read(s), Result::kOk);
  EXPECT_TRUE(box.payload().empty());
  EXPECT_EQ(box.bytesRead(), 12u);
}

TEST(SampleDescription, PayloadPastTheDataIsNotAllocated) {
  BoxWriter w;
  w.openFull("stsd", 0, 0).u32(1).closeWithSize(0x7FFFFFF0);
  const Parsed p = parseStsd(w, kVide);
  EXPECT_EQ(p.read, Result::kEndOfData);
  EXPECT_TRUE(p.box->payload().empty());
  EXPECT_EQ(p.parse, Result::kNoMemory);  // no payload block to parse
}

struct AvcCase {
  const char* name;
  bool keepFrameRate;
  bool startCodes;
  uint32_t expectedFormat;
  bool annexB;
  float expectedRate;
};

class AvcConfiguration : public ::testing::TestWithParam<AvcCase> {};

TEST_P(AvcConfiguration, FormsFormatAndFrameRate) {
  const AvcCase& c = GetParam();
  const BoxReadOptions options{.keepAvcFrameRate = c.keepFrameRate, .avcConfigStartCodes = c.startCodes};
  BoxWriter w;
  w.openFull("stsd", 0, 0).u32(1);
  openVisualEntry(w, "h264");
  writeAvcC(w, kSps25, kPps);
  w.close().close();

  const Parsed p = parseStsd(w, kVide, options);
  ASSERT_EQ(p.parse, Result::kOk);
  ASSERT_EQ(p.box->entries().size(), 1u);
  const SampleDescriptionEntry& e = *p.box->entry(1);
  EXPECT_EQ(e.format, c.expectedFormat);
  EXPECT_FLOAT_EQ(e.rate, c.expectedRate);
  const Bytes expected = c.annexB ? concat({{0, 0, 0, 1}, kSps25, {0, 0, 0, 1}, kPps})
                                  : concat({{0, static_cast<uint8_t>(kSps25.size())}, kSps25,
                                            {0, static_cast<uint8_t>(kPps.size())}, kPps});
  EXPECT_EQ(toBytes(p.box->configBytes()), expected);
  ASSERT_NE(p.box->avcConfig(), nullptr);
  EXPECT_EQ(p.box->avcConfig()->frameRateMilli(), static_cast<uint32_t>(c.expectedRate));
}

INSTANTIATE_TEST_SUITE_P(
    Options, AvcConfiguration,
    ::testing::Values(AvcCase{"AnnexB", true, true, fourcc("avc1"), true, 25000.0f},
                      AvcCase{"LengthPrefixed", true, false, fourcc("h264"), false, 25000.0f},
                      AvcCase{"HalvedFrameRate", false, true, fourcc("avc1"), true, 12500.0f}),
    [](const ::testing::TestParamInfo<AvcCase>& info) { return info.param.name; });

TEST(SampleDescription, AvcWithoutTimingKeepsRateZero) {
  BoxWriter w;
  w.openFull("stsd", 0, 0).u32(1);
  openVisualEntry(w, "avc1");
  writeAvcC(w, kSpsNoVui, kPps);
  w.close().close();
  const Parsed p = parseStsd(w, kVide, kStartCodes);
  ASSERT_EQ(p.parse, Result::kOk);
  EXPECT_FLOAT_EQ(p.box->entry(1)->rate, 0.0f);
  EXPECT_EQ(p.box->configBytes().size(), kSpsNoVui.size() + kPps.size() + 8);
}

TEST(SampleDescription, AvcUsesOnlyTheLowByteOfEachLength) {
  const Bytes sps = {0x67, 0x42};
  const Bytes pps = {0x68, 0xCE, 0x38};
  BoxWriter w;
  w.openFull("stsd", 0, 0).u32(1);
  openVisualEntry(w, "avc1");
  // SPS length 0x0102 and PPS length 0x0203: 2 and 3 bytes are taken.
  w.open("avcC").bytes({1, 0x42, 0, 10, 0xFF, 0xE1}).u16(0x0102).raw(sps.data(), sps.size());
  w.u8(1).u16(0x0203).raw(pps.data(), pps.size()).close();
  w.close().close();
  const Parsed p = parseStsd(w, kVide, kStartCodes);
  ASSERT_EQ(p.parse, Result::kOk);
  EXPECT_EQ(toBytes(p.box->configBytes()), concat({{0, 0, 0, 1}, sps, {0, 0, 0, 1}, pps}));
}

// 'avcC' contents whose lengths would run past what the box holds are refused.
TEST(SampleDescription, AvcConfigurationOutsideItsPayloadIsRefused) {
  struct Case {
    const char* name;
    Bytes payload;
  };
  const Case cases[] = {
      {"shorter than the SPS length byte", {1, 0x42, 0, 10, 0xFF, 0xE1, 0}},
      {"SPS runs past", {1, 0x42, 0, 10, 0xFF, 0xE1, 0, 9, 0x67, 0x42}},
      {"PPS length byte missing", {1, 0x42, 0, 10, 0xFF, 0xE1, 0, 2, 0x67, 0x42, 1, 0}},
      {"PPS runs past", {1, 0x42, 0, 10, 0xFF, 0xE1, 0, 2, 0x67, 0x42, 1, 0, 4, 0x68}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoxWriter w;
    w.openFull("stsd", 0, 0).u32(1);
    openVisualEntry(w, "avc1");
    w.open("avcC").raw(c.payload.data(), c.payload.size()).close();
    w.close().close();
    const Parsed p = parseStsd(w, kVide, kStartCodes);
    EXPECT_EQ(p.parse, Result::kTooLong);
    EXPECT_TRUE(p.box->entries().empty());
  }

  // An 'avcC' declared larger than what is left of the sample description.
  BoxWriter w;
  w.openFull("stsd", 0, 0).u32(1);
  openVisualEntry(w, "avc1");
  w.open("avcC").bytes({1, 0x42, 0, 10, 0xFF, 0xE1, 0, 2, 0x67, 0x42, 1, 0, 1, 0x68}).closeWithSize(4000);
  w.close().close();
  EXPECT_EQ(parseStsd(w, kVide, kStartCodes).parse, Result::kTooLong);
}

TEST(SampleDescription, AudioConfigurationRaisesRateAndSetsChannels) {
  struct Case {
    const char* name;
    uint32_t entryRate;
    uint16_t entryChannels;
    Bytes audioConfig;  // AudioSpecificConfig: object type 5 bits, frequency index 4, channels 4
    float expectedRate;
    uint16_t expectedChannels;
  };
  const Case cases[] = {
      {"48000 raises 44100", 44100, 1, {0x11, 0x90}, 48000.0f, 2},   // AAC LC, index 3, 2 channels
      {"24000 keeps 48000", 48000, 2, {0x13, 0x08}, 48000.0f, 1},    // index 6, 1 channel
      {"configuration 0 keeps", 44100, 6, {0x12, 0x00}, 44100.0f, 6},  // index 4, channels 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoxWriter w;
    w.openFull("stsd", 0, 0).u32(1);
    openAudioEntry(w, "mp4a", c.entryChannels, c.entryRate);
    writeEsds(w, 0x40, c.audioConfig);
    w.close().close();
    const Parsed p = parseStsd(w, kSoun);
    ASSERT_EQ(p.parse, Result::kOk);
    ASSERT_EQ(p.box->entries().size(), 1u);
    const SampleDescriptionEntry& e = *p.box->entry(1);
    EXPECT_EQ(e.objectTypeIndication, 0x40u);
    EXPECT_FLOAT_EQ(e.rate, c.expectedRate);
    EXPECT_EQ(e.channelCount, c.expectedChannels);
    EXPECT_EQ(e.sampleSize, 16u);
    EXPECT_EQ(toBytes(p.box->configBytes()), c.audioConfig);
  }
}

TEST(SampleDescription, SoundDescriptionVersionOneReadsItsExtension) {
  BoxWriter w;
  w.openFull("stsd", 0, 0).u32(1);
  openAudioEntry(w, "mp4a", 2, 32000, /*version*/ 1);
  writeEsds(w, 0x40, {0x12, 0x10});
  w.close().close();
  const Parsed p = parseStsd(w, kSoun);
  ASSERT_EQ(p.parse, Result::kOk);
  const SampleDescriptionEntry& e = *p.box->entry(1);
  EXPECT_EQ(e.version, 1u);
  EXPECT_EQ(e.samplesPerPacket, 1024u);
  EXPECT_EQ(e.bytesPerPacket, 1536u);
  EXPECT_EQ(e.bytesPerFrame, 4u);
  EXPECT_EQ(e.bytesPerSample, 2u);
  EXPECT_FLOAT_EQ(e.rate, 44100.0f);
  EXPECT_EQ(e.objectTypeIndication, 0x40u);
}

TEST(SampleDescription, VisualConfigurationWithoutHeaderFailsTheParse) {
  BoxWriter w;
  w.openFull("stsd", 0, 0).u32(2);
  openVisualEntry(w, "mp4v");
  writeEsds(w, 0x20, kMpeg4VisualConfig);
  w.close();
  openVisualEntry(w, "mp4v");
  writeEsds(w, 0x20, {0x00, 0x00, 0x01, 0xB2, 'a', 'b', 'c', 'd'});  // user data only
  w.close().close();
  const Parsed p = parseStsd(w, kVide);
  EXPECT_EQ(p.parse, Result::kTooLong);
  ASSERT_EQ(p.box->entries().size(), 1u);  // the entry before the failure stays
  EXPECT_EQ(p.box->entry(1)->objectTypeIndication, 0x20u);
}

TEST(SampleDescription, AspectRatioBoxBeforeConfiguration) {
  enum class Next { kEsds, kAvcC, kOtherType };
  struct Case {
    const char* name;
    Next next;
  };
  const Case cases[] = {
      {"pasp then esds", Next::kEsds},
      {"pasp then avcC", Next::kAvcC},
      {"pasp then another type, read as esds", Next::kOtherType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoxWriter w;
    w.openFull("stsd", 0, 0).u32(1);
    openVisualEntry(w, c.next == Next::kAvcC ? "avc1" : "mp4v");
    w.open("pasp").u32(1).u32(1).close();
    switch (c.next) {
      case Next::kEsds:
        writeEsds(w, 0x20, kMpeg4VisualConfig);
        break;
      case Next::kAvcC:
        writeAvcC(w, kSps25, kPps);
        break;
      case Next::kOtherType:
        writeEsds(w, 0x20, kMpeg4VisualConfig, "xesd");
        break;
    }
    w.close().close();
    const Parsed p = parseStsd(w, kVide, kStartCodes);
    ASSERT_EQ(p.parse, Result::kOk);
    ASSERT_EQ(p.box->entries().size(), 1u);
    const SampleDescriptionEntry& e = *p.box->entry(1);
    if (c.next == Next::kAvcC) {
      ASSERT_NE(p.box->avcConfig(), nullptr);
      EXPECT_EQ(p.box->esDescriptor(), nullptr);
      EXPECT_EQ(e.objectTypeIndication, 0u);
      EXPECT_FLOAT_EQ(e.rate, 25000.0f);
    } else {
      EXPECT_EQ(e.objectTypeIndication, 0x20u);
      EXPECT_EQ(toBytes(p.box->configBytes()), kMpeg4VisualConfig);
    }
    EXPECT_EQ(p.box->bytesRead(), p.box->size());
  }
}

TEST(SampleDescription, TwoEntriesKeepTheLastConfiguration) {
  BoxWriter w;
  w.openFull("stsd", 0, 0).u32(2);
  openVisualEntry(w, "avc1", 64, 48);
  writeAvcC(w, kSpsNoVui, kPps);
  w.close();
  openVisualEntry(w, "avc1", 128, 96);
  writeAvcC(w, kSps25, kPps);
  w.close().close();
  const Parsed p = parseStsd(w, kVide, kStartCodes);
  ASSERT_EQ(p.parse, Result::kOk);
  ASSERT_EQ(p.box->entries().size(), 2u);
  EXPECT_EQ(p.box->entry(1)->width, 64u);
  EXPECT_FLOAT_EQ(p.box->entry(1)->rate, 0.0f);
  EXPECT_EQ(p.box->entry(2)->width, 128u);
  EXPECT_FLOAT_EQ(p.box->entry(2)->rate, 25000.0f);
  EXPECT_EQ(toBytes(p.box->configBytes()), concat({{0, 0, 0, 1}, kSps25, {0, 0, 0, 1}, kPps}));
}

TEST(SampleDescription, EntryCountIsBoundedByThePayload) {
  BoxWriter w;
  w.openFull("stsd", 0, 0).u32(0xFFFFFFFF);
  w.open("mp4s").zeros(6).u16(1);
  writeEsds(w, 0x01, {0xAA, 0xBB});
  w.close().close();
  const Parsed p = parseStsd(w, kOdsm);
  EXPECT_EQ(p.parse, Result::kOk);
  EXPECT_EQ(p.box->entryCount(), 0xFFFFFFFFu);
  ASSERT_EQ(p.box->entries().size(), 1u);
  EXPECT_EQ(p.box->entry(1)->objectTypeIndication, 0x01u);
}

// A size that cannot hold the entry's own header, or that runs past the payload, cannot be the
// entry's end: the entry runs to the end of the payload and its child is still found.
TEST(SampleDescription, EntrySizeThatCannotBeItsEndIsNotUsed) {
  for (const uint32_t entrySize : {0u, 3u, 7u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(entrySize);
    BoxWriter w;
    w.openFull("stsd", 0, 0).u32(1);
    w.open("mp4s").zeros(6).u16(1);
    writeEsds(w, 0x01, {0xAA, 0xBB});
    w.closeWithSize(entrySize).close();
    const Parsed p = parseStsd(w, kOdsm);
    EXPECT_EQ(p.parse, Result::kOk);
    ASSERT_EQ(p.box->entries().size(), 1u);
    EXPECT_EQ(p.box->entry(1)->entrySize, entrySize);
    EXPECT_EQ(toBytes(p.box->configBytes()), (Bytes{0xAA, 0xBB}));
  }
}

TEST(SampleDescription, MatchBeforeTheScanStartIsIgnored) {
  BoxWriter w;
  w.openFull("stsd", 0, 0).u32(1);
  // The type "esds" right at the scan's start: its header would begin 4 bytes before it.
  w.open("mp4s").zeros(6).u16(1).type("esds").u32(0);
  writeEsds(w, 0x01, {0xAA, 0xBB});
  w.close().close();
  const Parsed p = parseStsd(w, kOdsm);
  EXPECT_EQ(p.parse, Result::kOk);
  ASSERT_EQ(p.box->entries().size(), 1u);
  EXPECT_EQ(p.box->entry(1)->objectTypeIndication, 0x01u);
  EXPECT_EQ(toBytes(p.box->configBytes()), (Bytes{0xAA, 0xBB}));
}

TEST(SampleDescription, EntryWithoutKnownChild) {
  // Each entry is scanned within its own size: the first has no configuration, the second is
  // still read.
  {
    BoxWriter w;
    w.openFull("stsd", 0, 0).u32(2);
    openAudioEntry(w, "twos", 2, 48000).close();
    openAudioEntry(w, "twos", 1, 8000).close();
    w.close();
    const Parsed p = parseStsd(w, kSoun);
    EXPECT_EQ(p.parse, Result::kOk);
    ASSERT_EQ(p.box->entries().size(), 2u);
    EXPECT_EQ(p.box->entry(1)->channelCount, 2u);
    EXPECT_FLOAT_EQ(p.box->entry(1)->rate, 48000.0f);
    EXPECT_EQ(p.box->entry(2)->channelCount, 1u);
    EXPECT_FLOAT_EQ(p.box->entry(2)->rate, 8000.0f);
    EXPECT_EQ(p.box->bytesRead(), p.box->size());
  }
  // An entry without a usable size runs to the end of the payload: nothing known there ends the
  // parse, and the bytes after its fields are not read as another entry.
  {
    BoxWriter w;
    w.openFull("stsd", 0, 0).u32(2);
    openAudioEntry(w, "twos", 2, 48000).closeWithSize(0);
    openAudioEntry(w, "twos", 1, 8000).close();
    w.close();
    const Parsed p = parseStsd(w, kSoun);
    EXPECT_EQ(p.parse, Result::kOk);
    ASSERT_EQ(p.box->entries().size(), 1u);
    EXPECT_EQ(p.box->entry(1)->channelCount, 2u);
    EXPECT_EQ(p.box->bytesRead(), p.box->size());
  }
}

// A configuration box that declares less than its reader takes, or more than its entry holds, is
// read within its entry: the next entry is read from its own bytes (before, the reader took them
// for the box, and the next entry came out of the wrong bytes).
TEST(SampleDescription, ChildSizesThatLieStayInsideTheirEntry) {
  struct Case {
    const char* name;
    uint32_t kind;
    void (*firstEntry)(BoxWriter&);
    Result parse;
    size_t entries;
  };
  const Case cases[] = {
      {"'ihdr' declares 8 bytes: no room for its 14", kVide,
       [](BoxWriter& w) {
         openVisualEntry(w, "mjp2", 64, 48);
         w.open("jp2h").header(8, "ihdr").close();
         w.close();
       },
       Result::kOk, 2},
      {"'ihdr' declares 8 bytes more than its fields", kVide,
       [](BoxWriter& w) {
         openVisualEntry(w, "mjp2", 64, 48);
         w.open("jp2h");
         w.open("ihdr").u32(48).u32(64).u16(3).u8(7).u8(7).u8(0).u8(0).header(8, "free").close();
         w.open("colr").u8(1).u8(0).u8(0).u32(16).close();
         w.close();
         w.close();
       },
       Result::kOk, 2},
      {"'esds' declared to end before its DecoderSpecificInfo tag", kSoun,
       [](BoxWriter& w) {
         openAudioEntry(w, "mp4a", 2, 44100);
         w.openFull("esds", 0, 0);
         w.u8(3).u8(25).u16(1).u8(0);                                   // ES_Descriptor
         w.u8(4).u8(13).u8(0x40).u8(0x15).u24(0).u32(128000).u32(96000);  // DecoderConfigDescriptor
         w.close();
         w.close();
       },
       Result::kOk, 2},
      {"'esds' declared 20 bytes longer than its entry", kSoun,
       [](BoxWriter& w) {
         openAudioEntry(w, "mp4a", 2, 44100);
         w.openFull("esds", 0, 0);
         w.u8(3).u8(25).u16(1).u8(0);
         w.u8(4).u8(17).u8(0x40).u8(0x15).u24(0).u32(128000).u32(96000);
         w.u8(5).u8(2).u8(0x12).u8(0x10);  // AudioSpecificConfig: AAC LC, 44100 Hz, 2 channels
         w.u8(6).u8(1).u8(2);
         w.closeWithSize(20 + 41);
         w.close();
       },
       Result::kEndOfData, 2},  // 30: a child's size ran past its entry
      {"'avcC' declared 20 bytes longer than its entry", kVide,
       [](BoxWriter& w) {
         openVisualEntry(w, "avc1", 64, 48);
         w.open("avcC").bytes({1, 0x42, 0, 10, 0xFF, 0xE1, 0, 2, 0x67, 0x42, 1, 0, 1, 0x68});
         w.closeWithSize(8 + 14 + 20);
         w.close();
       },
       Result::kTooLong, 0},  // refused rather than taken from the next entry
      {"boxes after the configuration ('btrt')", kVide,
       [](BoxWriter& w) {
         openVisualEntry(w, "avc1", 64, 48);
         writeAvcC(w, kSps25, kPps);
         w.open("btrt").u32(0).u32(800000).u32(600000).close();
         w.close();
       },
       Result::kOk, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoxWriter w;
    w.openFull("stsd", 0, 0).u32(2);
    c.firstEntry(w);
    if (c.kind == kVide) {
      openVisualEntry(w, "mjp2", 128, 96).close();
    } else {
      openAudioEntry(w, "twos", 1, 8000).close();
    }
    w.close();
    const Parsed p = parseStsd(w, c.kind, kStartCodes);
    EXPECT_EQ(p.parse, c.parse);
    ASSERT_EQ(p.box->entries().size(), c.entries);
    if (c.entries < 2) continue;
    const SampleDescriptionEntry& second = *p.box->entry(2);
    if (c.kind == kVide) {
      EXPECT_EQ(second.format, fourcc("mjp2"));
      EXPECT_EQ(second.width, 128u);
      EXPECT_EQ(second.height, 96u);
    } else {
      EXPECT_EQ(second.format, fourcc("twos"));
      EXPECT_EQ(second.channelCount, 1u);
      EXPECT_FLOAT_EQ(second.rate, 8000.0f);
    }
    if (c.parse == Result::kOk) {
      EXPECT_EQ(p.box->bytesRead(), p.box->size());
    }
  }
}

// What the lying boxes of the table above leave in their slots.
TEST(SampleDescription, ImageHeaderShorterThanItsFieldsKeepsThemZero) {
  BoxWriter w;
  w.openFull("stsd", 0, 0).u32(1);
  openVisualEntry(w, "mjp2");
  w.open("jp2h");
  w.open("ihdr").u32(480).u32(640).closeWithSize(8 + 6);  // cut inside the width
  w.close();
  w.close().close();
  const Parsed p = parseStsd(w, kVide);
  ASSERT_EQ(p.parse, Result::kOk);
  ASSERT_NE(p.box->jp2Header(), nullptr);
  const ImageHeaderBox* ihdr = p.box->jp2Header()->imageHeader();
  ASSERT_NE(ihdr, nullptr);
  EXPECT_EQ(ihdr->height(), 480u);
  EXPECT_EQ(ihdr->width(), 0u);
  EXPECT_EQ(ihdr->componentCount(), 0u);
}

TEST(SampleDescription, RawConfigurationBoxesAndSlotOrder) {
  // 'd263' and 'damr' payloads are kept as stored.
  for (const char* type : {"s263", "samr"}) {
    SCOPED_TRACE(type);
    const bool h263 = type[1] == '2';
    const Bytes payload = {'F', 'F', 'M', 'P', 0, 10, 0};
    BoxWriter w;
    w.openFull("stsd", 0, 0).u32(1);
    if (h263) {
      openVisualEntry(w, "s263");
      w.open("d263").raw(payload.data(), payload.size()).close();
    } else {
      openAudioEntry(w, "samr", 1, 8000);
      w.open("damr").raw(payload.data(), payload.size()).close();
    }
    w.close().close();
    const Parsed p = parseStsd(w, h263 ? kVide : kSoun);
    ASSERT_EQ(p.parse, Result::kOk);
    EXPECT_TRUE(h263 ? p.box->h263Config() != nullptr : p.box->amrConfig() != nullptr);
    EXPECT_EQ(toBytes(p.box->configBytes()), payload);
  }

  // 'esds' comes before 'avcC'; an 'esds' without DecoderSpecificInfo gives no bytes at all.
  BoxWriter w;
  w.openFull("stsd", 0, 0).u32(2);
  openVisualEntry(w, "avc1");
  writeAvcC(w, kSps25, kPps);
  w.close();
  openVisualEntry(w, "mp4v");
  writeEsds(w, 0x61, {});  // MPEG-2 video: no DecoderSpecificInfo
  w.close().close();
  const Parsed p = parseStsd(w, kVide, kStartCodes);
  ASSERT_EQ(p.parse, Result::kOk);
  ASSERT_EQ(p.box->entries().size(), 2u);
  EXPECT_NE(p.box->avcConfig(), nullptr);
  ASSERT_NE(p.box->esDescriptor(), nullptr);
  EXPECT_TRUE(p.box->configBytes().empty());
  EXPECT_EQ(p.box->entry(2)->objectTypeIndication, 0x61u);
}

TEST(SampleDescription, RawConfigurationPastThePayloadKeepsNoBytes) {
  BoxWriter w;
  w.openFull("stsd", 0, 0).u32(1);
  openVisualEntry(w, "s263");
  w.open("d263").bytes({'F', 'F', 'M', 'P'}).closeWithSize(0x10000000);
  w.close().close();
  const Parsed p = parseStsd(w, kVide);
  EXPECT_EQ(p.parse, Result::kEndOfData);  // the child's declared size runs past the payload
  ASSERT_EQ(p.box->entries().size(), 1u);
  ASSERT_NE(p.box->h263Config(), nullptr);
  EXPECT_TRUE(p.box->configBytes().empty());
}

TEST(SampleDescription, Jpeg2000HeaderKeepsItsImageHeader) {
  BoxWriter w;
  w.openFull("stsd", 0, 0).u32(1);
  openVisualEntry(w, "mjp2");
  w.open("jp2h");
  w.open("ihdr").u32(480).u32(640).u16(3).u8(7).u8(7).u8(0).u8(0).close();
  w.open("colr").u8(1).u8(0).u8(0).u32(16).close();
  w.close();
  w.close().close();
  const Parsed p = parseStsd(w, kVide);
  ASSERT_EQ(p.parse, Result::kOk);
  ASSERT_NE(p.box->jp2Header(), nullptr);
  const ImageHeaderBox* ihdr = p.box->jp2Header()->imageHeader();
  ASSERT_NE(ihdr, nullptr);
  EXPECT_EQ(ihdr->height(), 480u);
  EXPECT_EQ(ihdr->width(), 640u);
  EXPECT_EQ(ihdr->componentCount(), 3u);
  EXPECT_EQ(ihdr->bitsPerComponent(), 7u);
  EXPECT_EQ(ihdr->compressionType(), 7u);
  EXPECT_EQ(p.box->jp2Header()->bytesRead(), p.box->jp2Header()->size());
  EXPECT_TRUE(p.box->configBytes().empty());  // 'jp2h' is not a configuration-bytes slot
}

// ---------------------------------------------------------------------------------------------
// A real file written by ffmpeg, checked against ffprobe's extradata of the same file.

namespace oracle {

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The extradata of the stream of `codecType` in an ffprobe -show_streams -show_data listing.
Bytes extradata(const std::string& listing, const std::string& codecType) {
  std::istringstream in(listing);
  std::string line;
  std::string type;
  Bytes out;
  bool inData = false;
  while (std::getline(in, line)) {
    if (line == "[STREAM]") type.clear();
    if (line.rfind("codec_type=", 0) == 0) type = line.substr(11);
    if (line.rfind("extradata=", 0) == 0) {
      inData = type == codecType;
      continue;
    }
    if (!inData) continue;
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) {
      inData = false;
      if (!out.empty()) return out;
      continue;
    }
    // "00000000: 0164 000b ...  ascii": the hex groups end at the double space.
    std::string hex = line.substr(colon + 2, line.find("  ", colon + 2) - (colon + 2));
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string valueOf(const std::string& listing, const std::string& codecType, const std::string& key) {
  std::istringstream in(listing);
  std::string line;
  std::string type;
  while (std::getline(in, line)) {
    if (line == "[STREAM]") type.clear();
    if (line.rfind("codec_type=", 0) == 0) type = line.substr(11);
    if (type == codecType && line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

// Parses the 'stsd' whose first entry has `format`, found by its type in the file bytes.
Parsed parseFirstStsdOf(const Bytes& file, uint32_t format, uint32_t kind, const BoxReadOptions& options = {}) {
  for (size_t at = 4; at + 20 <= file.size(); ++at) {
    if (std::memcmp(&file[at], "stsd", 4) != 0) continue;
    const uint32_t entryFormat = (uint32_t{file[at + 16]} << 24) | (uint32_t{file[at + 17]} << 16) |
                                 (uint32_t{file[at + 18]} << 8) | file[at + 19];
    if (entryFormat != format) continue;
    Parsed p;
    ByteStream s;
    EXPECT_EQ(s.openMemory(file.data() + at - 4, file.size() - (at - 4)), Result::kOk);
    s.setReadOptions(options);
    BoxHeader header;
    EXPECT_EQ(header.read(s), Result::kOk);
    p.box = std::make_unique<SampleDescriptionBox>(header);
    p.read = p.box->read(s);
    p.parse = p.box->parseEntries(kind);
    return p;
  }
  ADD_FAILURE() << "no 'stsd' with that entry";
  return {};
}

}  // namespace oracle

TEST(SampleDescriptionRealFile, H264AndAacMatchFfprobe) {
  const std::string dir = MD_TEST_DATA_DIR;
  const Bytes file = oracle::readFile(dir + "/h264_aac.mp4");
  const Bytes listingBytes = oracle::readFile(dir + "/h264_aac.mp4.streams.txt");
  ASSERT_FALSE(file.empty());
  const std::string listing(listingBytes.begin(), listingBytes.end());

  // The video configuration in Annex B form: the first SPS and PPS of ffprobe's avcC extradata.
  const Bytes avcC = oracle::extradata(listing, "video");
  ASSERT_GT(avcC.size(), 8u);
  const size_t spsLength = (size_t{avcC[6]} << 8) | avcC[7];
  ASSERT_LT(8 + spsLength + 3, avcC.size());
  const Bytes sps(avcC.begin() + 8, avcC.begin() + 8 + static_cast<ptrdiff_t>(spsLength));
  const size_t ppsAt = 8 + spsLength + 1;
  const size_t ppsLength = (size_t{avcC[ppsAt]} << 8) | avcC[ppsAt + 1];
  ASSERT_LE(ppsAt + 2 + ppsLength, avcC.size());
  const Bytes pps(avcC.begin() + static_cast<ptrdiff_t>(ppsAt + 2),
                  avcC.begin() + static_cast<ptrdiff_t>(ppsAt + 2 + ppsLength));
  {
    const Parsed video = oracle::parseFirstStsdOf(file, fourcc("avc1"), kVide, kStartCodes);
    ASSERT_TRUE(video.box);
    ASSERT_EQ(video.parse, Result::kOk);
    ASSERT_EQ(video.box->entries().size(), 1u);
    EXPECT_EQ(toBytes(video.box->configBytes()), concat({{0, 0, 0, 1}, sps, {0, 0, 0, 1}, pps}));
    const SampleDescriptionEntry& e = *video.box->entry(1);
    EXPECT_EQ(std::to_string(e.width), oracle::valueOf(listing, "video", "width"));
    EXPECT_EQ(std::to_string(e.height), oracle::valueOf(listing, "video", "height"));
    // r_frame_rate 25/1: 25000 frames per 1000 s.
    ASSERT_EQ(oracle::valueOf(listing, "video", "r_frame_rate"), "25/1");
    EXPECT_FLOAT_EQ(e.rate, 25000.0f);
  }

  // The audio configuration is the AudioSpecificConfig exactly as stored.
  const Parsed audio = oracle::parseFirstStsdOf(file, fourcc("mp4a"), kSoun);
  ASSERT_TRUE(audio.box);
  ASSERT_EQ(audio.parse, Result::kOk);
  EXPECT_EQ(toBytes(audio.box->configBytes()), oracle::extradata(listing, "audio"));
  const SampleDescriptionEntry& a = *audio.box->entry(1);
  EXPECT_EQ(a.objectTypeIndication, 0x40u);
  EXPECT_EQ(std::to_string(static_cast<uint32_t>(a.rate)), oracle::valueOf(listing, "audio", "sample_rate"));
  EXPECT_EQ(std::to_string(a.channelCount), oracle::valueOf(listing, "audio", "channels"));
}

// Every ffmpeg-written fixture: the first description of each kind parses, its configuration
// bytes are ffprobe's extradata where both come from the sample description ('esds'), and the
// audio fields agree with ffprobe.
TEST(SampleDescriptionRealFile, FixturesParseAndAgreeWithFfprobe) {
  enum class Config { kExtradata, kEmpty, kPresent };
  struct Case {
    const char* file;
    const char* format;
    bool audio;
    Config config;
    // ffmpeg writes channel count 2 into 3GPP and mono MP3 entries; ffprobe reports the stream's.
    bool entryHasStreamChannels;
  };
  const Case cases[] = {
      {"mpeg4.mp4", "mp4v", false, Config::kExtradata, false},
      {"mpeg2.mp4", "mp4v", false, Config::kEmpty, false},  // no DecoderSpecificInfo in its 'esds'
      {"mp3.mp4", "mp4a", true, Config::kEmpty, true},
      {"mp3_22k.mp4", "mp4a", true, Config::kEmpty, false},
      {"aac_only.m4a", "mp4a", true, Config::kExtradata, true},
      {"h263.3gp", "s263", false, Config::kPresent, false},  // the 'd263' payload
      {"amr_nb.3gp", "samr", true, Config::kPresent, false},  // the 'damr' payload
      {"amr_wb.3gp", "sawb", true, Config::kEmpty, false},    // written without 'damr'
      {"mjpeg2000.mov", "mjp2", false, Config::kEmpty, false},  // 'fiel' and 'pasp' only
      {"pcm_twos.mov", "twos", true, Config::kEmpty, true},
  };
  const std::string dir = MD_TEST_DATA_DIR;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes file = oracle::readFile(dir + "/" + c.file);
    const Bytes listingBytes = oracle::readFile(dir + "/" + c.file + ".streams.txt");
    ASSERT_FALSE(file.empty());
    const std::string listing(listingBytes.begin(), listingBytes.end());
    const std::string type = c.audio ? "audio" : "video";
    const uint32_t format = fourcc({c.format[0], c.format[1], c.format[2], c.format[3], 0});
    const Parsed p = oracle::parseFirstStsdOf(file, format, c.audio ? kSoun : kVide, kStartCodes);
    ASSERT_TRUE(p.box);
    ASSERT_EQ(p.parse, Result::kOk);
    ASSERT_GE(p.box->entries().size(), 1u);
    const SampleDescriptionEntry& e = *p.box->entry(1);
    EXPECT_EQ(e.format, format);
    switch (c.config) {
      case Config::kExtradata:
        EXPECT_EQ(toBytes(p.box->configBytes()), oracle::extradata(listing, type));
        break;
      case Config::kEmpty:
        EXPECT_TRUE(p.box->configBytes().empty());
        break;
      case Config::kPresent:
        EXPECT_FALSE(p.box->configBytes().empty());
        break;
    }
    if (c.audio) {
      EXPECT_EQ(std::to_string(static_cast<uint32_t>(e.rate)), oracle::valueOf(listing, type, "sample_rate"));
      if (c.entryHasStreamChannels) {
        EXPECT_EQ(std::to_string(e.channelCount), oracle::valueOf(listing, type, "channels"));
      }
    } else {
      EXPECT_EQ(std::to_string(e.width), oracle::valueOf(listing, type, "width"));
      EXPECT_EQ(std::to_string(e.height), oracle::valueOf(listing, type, "height"));
    }
  }
}

}  // namespace
}  // namespace mp4demux
