// The 'esds' box: the fixed path through ES_Descriptor, DecoderConfigDescriptor and
// DecoderSpecificInfo, and the analysis by object type. Each case shows its descriptor bytes.
#include "boxes/es_descriptor_box.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "io/byte_stream.h"
#include "io/fourcc.h"
#include "support/box_writer.h"

namespace mp4demux {
namespace {

using test::BoxWriter;
using Bytes = std::vector<uint8_t>;

struct ReadOutcome {
  Result result = Result::kOk;
  uint64_t positionAfter = 0;
  std::unique_ptr<ESDescriptorBox> box;
};

// Reads an 'esds' box whose payload after version and flags is `body`, followed by `after`.
ReadOutcome readEsds(const Bytes& body, const Bytes& after = {}) {
  BoxWriter w;
  w.openFull("esds", 0, 0).raw(body.data(), body.size()).close().raw(after.data(), after.size());
  ByteStream s;
  EXPECT_EQ(s.openMemory(w.data(), w.size()), Result::kOk);
  BoxHeader header;
  EXPECT_EQ(header.read(s), Result::kOk);
  ReadOutcome o;
  o.box = std::make_unique<ESDescriptorBox>(header);
  o.result = o.box->read(s);
  o.positionAfter = s.position();
  return o;
}

// ES_Descriptor (tag, size 0x17, ES_ID 1, no flags), then a DecoderConfigDescriptor.
Bytes esDescriptorHead() { return {0x03, 0x17, 0x00, 0x01, 0x00}; }
// DecoderConfigDescriptor: objectTypeIndication, streamType 5, bufferSizeDB 0x000600,
// maxBitrate 128000, avgBitrate 96000.
Bytes decoderConfig(uint8_t objectType) {
  return {0x04, 0x11, objectType, 0x15, 0x00, 0x06, 0x00, 0x00, 0x01, 0xF4, 0x00, 0x00, 0x01, 0x77, 0x00};
}
const Bytes kSlConfig = {0x06, 0x01, 0x02};

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes dsi(const Bytes& payload) {
  Bytes out = {0x05, static_cast<uint8_t>(payload.size())};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes toBytes(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

TEST(EsDescriptor, ReadsTheDescriptorFields) {
  // ES_ID 0x0102; streamDependenceFlag, OCRstreamFlag and priority 5; dependsOn_ES_ID 0x0A0B
  // comes before OCR_ES_Id 0x0C0D.
  const Bytes body = join({{0x03, 0x1B, 0x01, 0x02, 0xA5, 0x0A, 0x0B, 0x0C, 0x0D}, decoderConfig(0x40),
                           dsi({0x12, 0x10}), kSlConfig});
  const ReadOutcome o = readEsds(body);
    const std::unique_ptr<ESDescriptorBox>& box = o.box;
  EXPECT_EQ(o.result, Result::kOk);
  EXPECT_EQ(box->esId(), 0x0102u);
  EXPECT_EQ(box->streamPriority(), 5u);
  EXPECT_EQ(box->dependsOnEsId(), 0x0A0Bu);
  EXPECT_EQ(box->ocrEsId(), 0x0C0Du);
  EXPECT_EQ(box->objectTypeIndication(), 0x40u);
  EXPECT_EQ(box->streamType(), 5u);
  EXPECT_EQ(box->upStream(), 0u);
  EXPECT_EQ(box->bufferSizeDB(), 0x000600u);
  EXPECT_EQ(box->maxBitrate(), 128000u);
  EXPECT_EQ(box->avgBitrate(), 96000u);
  EXPECT_EQ(toBytes(box->configBytes()), (Bytes{0x12, 0x10}));
  EXPECT_EQ(box->samplingFrequency(), 44100u);
  EXPECT_EQ(box->channelConfiguration(), 2u);
  EXPECT_EQ(box->bytesRead(), box->size());
}

TEST(EsDescriptor, DescriptorLengthForms) {
  struct Case {
    const char* name;
    Bytes esLength;  // the ES_Descriptor size bytes
    Result expected;
  };
  const Case cases[] = {
      {"one byte", {0x22}, Result::kOk},
      {"four bytes", {0x80, 0x80, 0x80, 0x22}, Result::kOk},
      {"two bytes, 128", {0x81, 0x00}, Result::kOk},
      // Only four size bytes are read: the value is 0, below the ES_Descriptor minimum.
      {"five bytes", {0x80, 0x80, 0x80, 0x80, 0x22}, Result::kTooLong},
      {"length 19", {0x13}, Result::kTooLong},
      {"length 20", {0x14}, Result::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes body = join({{0x03}, c.esLength, {0x00, 0x07, 0x00}, decoderConfig(0x40), dsi({0x11, 0x90}), kSlConfig});
    const ReadOutcome o = readEsds(body);
    const std::unique_ptr<ESDescriptorBox>& box = o.box;
    EXPECT_EQ(o.result, c.expected);
    if (c.expected == Result::kOk) {
      EXPECT_EQ(box->esId(), 7u);
      EXPECT_EQ(box->samplingFrequency(), 48000u);
      EXPECT_EQ(box->channelConfiguration(), 2u);
    }
  }
}

TEST(EsDescriptor, OtherFirstTagSkipsTwoBytes) {
  // Tag 0x10 then two bytes, then the DecoderConfigDescriptor directly.
  const Bytes body = join({{0x10, 0xEE, 0xEE}, decoderConfig(0x40), dsi({0x12, 0x10}), kSlConfig});
  const ReadOutcome o = readEsds(body);
    const std::unique_ptr<ESDescriptorBox>& box = o.box;
  EXPECT_EQ(o.result, Result::kOk);
  EXPECT_EQ(box->esId(), 0u);
  EXPECT_EQ(box->objectTypeIndication(), 0x40u);
  EXPECT_EQ(box->maxBitrate(), 128000u);
  EXPECT_EQ(toBytes(box->configBytes()), (Bytes{0x12, 0x10}));
}

TEST(EsDescriptor, AnalysisByObjectType) {
  struct Case {
    const char* name;
    uint8_t objectType;
    Bytes info;  // DecoderSpecificInfo payload
    Result expected;
    uint32_t frequency;
    uint32_t channels;
  };
  const Case cases[] = {
      {"AAC 44100 stereo", 0x40, {0x12, 0x10}, Result::kOk, 44100, 2},
      {"MPEG-2 AAC LC", 0x67, {0x13, 0x08}, Result::kOk, 24000, 1},
      {"one byte is not analysed", 0x40, {0x12}, Result::kOk, 0, 0},
      // samplingFrequencyIndex 13 and the escape 15 lie beyond the 12-entry table.
      {"index 13", 0x40, {0x16, 0x90}, Result::kOk, 0, 2},
      {"index 15 escape", 0x40, {0x17, 0x90, 0x00, 0x00, 0x00}, Result::kOk, 0, 2},
      {"MPEG-1 audio is not analysed", 0x6B, {0x12, 0x10}, Result::kOk, 0, 0},
      {"visual with a start-code prefix", 0x20, {0x00, 0x00, 0x00, 0x01, 0x42}, Result::kOk, 0, 0},
      {"visual with a VOS header", 0x20,
       {0x00, 0x00, 0x01, 0xB0, 0x01, 0x00, 0x00, 0x01, 0xB5, 0x89, 0x13, 0x00, 0x00, 0x01, 0x00, 0x00},
       Result::kOk, 0, 0},
      {"visual without any header", 0x20, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, Result::kTooLong, 0, 0},
      {"visual, empty information", 0x20, {}, Result::kTooLong, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes body = join({esDescriptorHead(), decoderConfig(c.objectType), dsi(c.info), kSlConfig});
    const ReadOutcome o = readEsds(body);
    const std::unique_ptr<ESDescriptorBox>& box = o.box;
    EXPECT_EQ(o.result, c.expected);
    EXPECT_EQ(toBytes(box->configBytes()), c.info);
    EXPECT_EQ(box->samplingFrequency(), c.frequency);
    EXPECT_EQ(box->channelConfiguration(), c.channels);
  }
}

TEST(EsDescriptor, MissingDecoderSpecificInfoGivesNoBytes) {
  struct Case {
    const char* name;
    uint8_t objectType;
    Result expected;
  };
  // The SLConfigDescriptor follows the DecoderConfigDescriptor directly, as ffmpeg writes MPEG-2
  // video and MP3; it is not taken as decoder-specific information.
  const Case cases[] = {
      {"MPEG-2 video", 0x61, Result::kOk},
      {"MP3", 0x6B, Result::kOk},
      {"AAC", 0x40, Result::kOk},
      {"MPEG-4 visual needs its header", 0x20, Result::kTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes body = join({esDescriptorHead(), decoderConfig(c.objectType), kSlConfig});
    const ReadOutcome o = readEsds(body);
    const std::unique_ptr<ESDescriptorBox>& box = o.box;
    EXPECT_EQ(o.result, c.expected);
    EXPECT_TRUE(box->configBytes().empty());
    EXPECT_EQ(box->objectTypeIndication(), c.objectType);
    EXPECT_EQ(box->samplingFrequency(), 0u);
    EXPECT_EQ(box->bytesRead(), box->size());
  }
}

TEST(EsDescriptor, DecoderSpecificInfoLongerThanTheBoxIsRefused) {
  struct Case {
    const char* name;
    Bytes length;
  };
  const Case cases[] = {
      {"just past the box", {0x04}},  // 3 bytes remain: 0x12 0x10 and nothing else
      {"268 MB", {0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes body = join({esDescriptorHead(), decoderConfig(0x40), {0x05}, c.length, {0x12, 0x10, 0x00}});
    // Bytes after the box must not be taken either.
    const ReadOutcome o = readEsds(body, Bytes(64, 0xAB));
    const std::unique_ptr<ESDescriptorBox>& box = o.box;
    EXPECT_EQ(o.result, Result::kTooLong);
    EXPECT_TRUE(box->configBytes().empty());
  }
}

TEST(EsDescriptor, TrailingBytesArePassedOver) {
  const Bytes body = join({esDescriptorHead(), decoderConfig(0x40), dsi({0x12, 0x10}), kSlConfig, {1, 2, 3, 4, 5}});
  const ReadOutcome o = readEsds(body, {0xFF});
    const std::unique_ptr<ESDescriptorBox>& box = o.box;
  EXPECT_EQ(o.result, Result::kOk);
  EXPECT_EQ(box->bytesRead(), box->size());
  EXPECT_EQ(o.positionAfter, box->size());  // the byte after the box is left for its parent
}

}  // namespace
}  // namespace mp4demux
