// 64-bit positions for the large-file test also on 32-bit builds.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "io/byte_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

// The no-memory test asks for an impossible buffer; under the address sanitizer that must come
// back as a null pointer instead of ending the program.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}

namespace mp4demux {
namespace {

constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

ByteStream* openBytes(ByteStream& s, const std::vector<uint8_t>& bytes) {
  EXPECT_EQ(s.openMemory(bytes.data(), bytes.size()), Result::kOk);
  return &s;
}

// A ByteSource over a vector, counting its reads; `failAt` makes reads touching that offset fail.
// `virtualSize` lets it claim more bytes than it holds (reads beyond the data fail).
class VectorSource : public ByteSource {
 public:
  explicit VectorSource(std::vector<uint8_t> data, uint64_t virtualSize = 0)
      : data_(std::move(data)), size_(virtualSize ? virtualSize : data_.size()) {}
  uint64_t totalSize() override { return size_; }
  Result readAt(uint8_t* dst, uint32_t count, uint64_t offset, uint32_t* got) override {
    ++reads_;
    lastOffset_ = offset;
    if (offset > data_.size() || count > data_.size() - offset) return Result::kReadFailed;
    if (failAt_ >= offset && failAt_ < offset + count) return Result::kReadFailed;
    std::memcpy(dst, data_.data() + offset, count);
    *got = count;
    return Result::kOk;
  }
  Result seekTo(uint64_t) override {
    ++seeks_;
    return Result::kOk;
  }
  int reads_ = 0;
  int seeks_ = 0;
  uint64_t lastOffset_ = 0;
  uint64_t failAt_ = UINT64_MAX;

 private:
  std::vector<uint8_t> data_;
  uint64_t size_;
};

struct TempFile {
  TempFile() : file(std::tmpfile()) {}
  ~TempFile() {
    if (file) std::fclose(file);
  }
  std::FILE* file;
};

TEST(ByteStreamRead, BigEndianFields) {
  ByteStream s;
  openBytes(s, {0x00, 0x00, 0x01, 0x2C, 0x00, 0x00, 0x01, 0x2C, 0x01, 0x02, 0x03, 0x01, 0x02, 0x03,
                0x04, 0x05, 0x06, 0x07, 0x08, 0xAB});
  uint32_t u32 = 0;
  EXPECT_EQ(s.readU32(&u32), Result::kOk);
  EXPECT_EQ(u32, 300u);
  uint16_t hi = 1, lo = 0;
  EXPECT_EQ(s.readU16(&hi), Result::kOk);
  EXPECT_EQ(s.readU16(&lo), Result::kOk);
  EXPECT_EQ(hi, 0u);
  EXPECT_EQ(lo, 300u);
  uint32_t u24 = 0;
  EXPECT_EQ(s.readU24(&u24), Result::kOk);
  EXPECT_EQ(u24, 0x010203u);
  uint64_t u64 = 0;
  EXPECT_EQ(s.readU64(&u64), Result::kOk);
  EXPECT_EQ(u64, 0x0102030405060708ull);
  uint8_t u8 = 0;
  EXPECT_EQ(s.readU8(&u8), Result::kOk);
  EXPECT_EQ(u8, 0xABu);
  EXPECT_EQ(s.position(), 20u);
  EXPECT_EQ(s.bytesLeft(), 0u);
  EXPECT_EQ(s.readU8(&u8), Result::kEndOfData);
}

// A field that runs past the end consumes what is left and gives 30, the value left as it was.
TEST(ByteStreamRead, FieldPastTheEndConsumesTheRest) {
  struct Case {
    const char* name;
    int width;
    uint64_t available;
  };
  const Case cases[] = {{"u16/1", 2, 1}, {"u24/2", 3, 2}, {"u32/3", 4, 3}, {"u32/0", 4, 0},
                        {"u64/7", 8, 7}, {"u64/4", 8, 4}, {"f8.8/1", -2, 1}, {"f16.16/3", -4, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes(c.available + 1, 0x5A);
    ByteStream s;
    openBytes(s, bytes);
    ASSERT_EQ(s.skip(1), Result::kOk);
    uint16_t v16 = 7;
    uint32_t v32 = 7;
    uint64_t v64 = 7;
    float f = 7.0f;
    Result r = Result::kOk;
    switch (c.width) {
      case 2: r = s.readU16(&v16); break;
      case 3: r = s.readU24(&v32); break;
      case 4: r = s.readU32(&v32); break;
      case 8: r = s.readU64(&v64); break;
      case -2: r = s.readFixed8_8(&f); break;
      case -4: r = s.readFixed16_16(&f); break;
    }
    EXPECT_EQ(r, Result::kEndOfData);
    EXPECT_EQ(s.position(), 1 + c.available);
    EXPECT_EQ(s.bytesLeft(), 0u);
    EXPECT_EQ(v16, 7u);
    EXPECT_EQ(v32, 7u);
    EXPECT_EQ(v64, 7u);
    EXPECT_EQ(f, 7.0f);
  }
}

TEST(ByteStreamRead, SkipsAndSequentialLimits) {
  ByteStream s;
  openBytes(s, std::vector<uint8_t>(10, 1));
  EXPECT_EQ(s.readBytes(nullptr, 11), Result::kEndOfData);  // more than left: nothing changes
  EXPECT_EQ(s.position(), 0u);
  EXPECT_EQ(s.bytesLeft(), 10u);
  EXPECT_EQ(s.readBytes(nullptr, 0), Result::kOk);
  EXPECT_EQ(s.readBytes(nullptr, 10), Result::kOk);
  EXPECT_EQ(s.bytesLeft(), 0u);
  EXPECT_EQ(s.position(), 10u);
  uint8_t b = 9;
  EXPECT_EQ(s.readU8(&b), Result::kEndOfData);
  EXPECT_EQ(b, 9u);
}

TEST(ByteStreamRead, AbsoluteReadsDoNotMove) {
  ByteStream s;
  openBytes(s, {0, 1, 2, 3, 4, 5, 6, 7});
  ASSERT_EQ(s.skip(1), Result::kOk);
  uint8_t two[2] = {};
  EXPECT_EQ(s.readBytes(two, 2, 4), Result::kOk);
  EXPECT_EQ(two[0], 4u);
  EXPECT_EQ(two[1], 5u);
  EXPECT_EQ(s.position(), 1u);
  EXPECT_EQ(s.bytesLeft(), 7u);
  uint8_t next = 0;
  EXPECT_EQ(s.readU8(&next), Result::kOk);
  EXPECT_EQ(next, 1u);
  // Outside the buffer: refused, nothing copied.
  uint8_t out[4] = {9, 9, 9, 9};
  EXPECT_EQ(s.readBytes(out, 2, 7), Result::kInvalidArgument);
  EXPECT_EQ(s.readBytes(out, 1, 8), Result::kInvalidArgument);
  EXPECT_EQ(s.readBytes(out, 4, UINT64_MAX - 1), Result::kInvalidArgument);
  EXPECT_EQ(out[0], 9u);
  EXPECT_EQ(s.readBytes(out, 1, 7), Result::kOk);
  EXPECT_EQ(out[0], 7u);
}

TEST(ByteStreamRead, OpenMemoryCopiesAndReopens) {
  std::vector<uint8_t> data = {1, 2, 3};
  ByteStream s;
  ASSERT_EQ(s.openMemory(data.data(), data.size()), Result::kOk);
  data.assign(3, 0xEE);  // the stream reads its own copy
  uint8_t b = 0;
  ASSERT_EQ(s.readU8(&b), Result::kOk);
  EXPECT_EQ(b, 1u);
  const uint8_t other[] = {7, 8};
  ASSERT_EQ(s.openMemory(other, 2), Result::kOk);
  EXPECT_EQ(s.position(), 0u);
  EXPECT_EQ(s.bytesLeft(), 2u);
  ASSERT_EQ(s.readU8(&b), Result::kOk);
  EXPECT_EQ(b, 7u);
  EXPECT_EQ(s.openMemory(nullptr, 4), Result::kInvalidArgument);
  EXPECT_EQ(s.bytesLeft(), 1u);  // unchanged
  EXPECT_EQ(s.openMemory(other, 0), Result::kOk);
  EXPECT_EQ(s.readU8(&b), Result::kEndOfData);
}

TEST(ByteStreamRead, OpenWithoutBackEnd) {
  ByteStream s;
  EXPECT_EQ(s.openSource(nullptr), Result::kInvalidArgument);
  EXPECT_EQ(s.openStdio(nullptr), Result::kInvalidArgument);
  EXPECT_EQ(s.bytesLeft(), 0u);
  uint8_t b = 0;
  EXPECT_EQ(s.readU8(&b), Result::kEndOfData);
  EXPECT_EQ(s.readBit(&b), Result::kEndOfData);
}

TEST(ByteStreamRead, FixedPoint) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool wide;
    float expected;
  };
  const Case cases[] = {
      {{0x00, 0x01, 0x80, 0x00}, true, 1.5f},  {{0x01, 0x40}, false, 1.25f},
      {{0xFF, 0x00}, false, 255.0f},            {{0xFF, 0xFF, 0x00, 0x00}, true, 65535.0f},
      {{0x00, 0x00, 0x40, 0x00}, true, 0.25f},  {{0x00, 0x80}, false, 0.5f},
  };
  for (const Case& c : cases) {
    ByteStream s;
    openBytes(s, c.bytes);
    float f = -1.0f;
    EXPECT_EQ(c.wide ? s.readFixed16_16(&f) : s.readFixed8_8(&f), Result::kOk);
    EXPECT_EQ(f, c.expected);
    EXPECT_EQ(s.bytesLeft(), 0u);
  }
}

TEST(ByteStreamBits, FieldsWithinAndAcrossBytes) {
  ByteStream s;
  openBytes(s, {0xB5, 0x0F, 0xF0, 0x42});
  uint32_t v = 0;
  const int widths[] = {1, 1, 1, 5};
  const uint32_t expected[] = {1, 0, 1, 21};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(s.readBits(widths[i], &v), Result::kOk);
    EXPECT_EQ(v, expected[i]);
    EXPECT_EQ(s.position(), i < 3 ? 0u : 1u);
  }
  EXPECT_EQ(s.bytesLeft(), 3u);
  EXPECT_EQ(s.readBits(4, &v), Result::kOk);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(s.readBits(8, &v), Result::kOk);  // crosses into 0xF0
  EXPECT_EQ(v, 0xFFu);
  EXPECT_EQ(s.position(), 2u);
  uint8_t bit = 0;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.readBit(&bit), Result::kOk);
  // The byte is complete: a byte read follows at the next byte.
  uint8_t b = 0;
  EXPECT_EQ(s.readU8(&b), Result::kOk);
  EXPECT_EQ(b, 0x42u);
  EXPECT_EQ(s.readBits(3, &v), Result::kEndOfData);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(s.readBit(&bit), Result::kEndOfData);
  EXPECT_EQ(s.readBits(0, &v), Result::kInvalidArgument);
  EXPECT_EQ(s.readBits(33, &v), Result::kInvalidArgument);
}

TEST(ByteStreamBits, ThirtyTwoBitFieldAndRunningOut) {
  ByteStream s;
  openBytes(s, {0x12, 0x34, 0x56, 0x78, 0x9A});
  uint32_t v = 0;
  ASSERT_EQ(s.readBits(4, &v), Result::kOk);
  EXPECT_EQ(s.readBits(32, &v), Result::kOk);
  EXPECT_EQ(v, 0x23456789u);
  // 4 bits left; a 6-bit field takes them and then meets the end.
  EXPECT_EQ(s.readBits(6, &v), Result::kEndOfData);
  EXPECT_EQ(s.bytesLeft(), 0u);
  EXPECT_EQ(s.position(), 5u);
}

TEST(ByteStreamWrite, AdtsHeader) {
  ByteStream s;
  ASSERT_EQ(s.createWriteBuffer(255), Result::kOk);
  // syncword, ID (MPEG-4), layer, protection_absent, profile (LC), sampling index (44100),
  // private, channels, original, home, copyright id bit, copyright start, frame length (7 + 100),
  // buffer fullness (VBR), raw blocks
  const int widths[] = {12, 1, 2, 1, 2, 4, 1, 3, 1, 1, 1, 1, 13, 11, 2};
  const uint32_t values[] = {0xFFF, 0, 0, 1, 1, 4, 0, 2, 0, 0, 0, 0, 107, 0x7FF, 0};
  for (int i = 0; i < 15; ++i) ASSERT_EQ(s.writeBits(widths[i], values[i]), Result::kOk);
  ASSERT_EQ(s.alignWrite(), Result::kOk);
  ASSERT_EQ(s.bytesWritten(), 7u);
  const uint8_t expected[7] = {0xFF, 0xF1, 0x50, 0x80, 0x0D, 0x7F, 0xFC};
  EXPECT_EQ(std::memcmp(s.buffer(), expected, 7), 0);
}

TEST(ByteStreamWrite, ValuesAndAlignment) {
  ByteStream s;
  ASSERT_EQ(s.createWriteBuffer(255), Result::kOk);
  EXPECT_EQ(s.bytesLeft(), 255u);
  ASSERT_EQ(s.writeU32(0x2321414D), Result::kOk);  // "#!AM"
  ASSERT_EQ(s.writeU8(0x52), Result::kOk);
  ASSERT_EQ(s.writeU32(0x2D57420A), Result::kOk);  // "-WB\n": the wideband magic, 9 bytes
  ASSERT_EQ(s.writeU16(0x1234), Result::kOk);
  ASSERT_EQ(s.writeU24(0xFFABCDEF), Result::kOk);  // low 24 bits
  ASSERT_EQ(s.writeU64(0x0102030405060708ull), Result::kOk);
  ASSERT_EQ(s.writeFixed16_16(1.0f), Result::kOk);
  ASSERT_EQ(s.writeFixed16_16(2.75f), Result::kOk);
  ASSERT_EQ(s.writeFixed8_8(3.9f), Result::kOk);
  ASSERT_EQ(s.writeBytes(nullptr, 2), Result::kOk);
  ASSERT_EQ(s.writeBits(3, 0b101), Result::kOk);
  ASSERT_EQ(s.alignWrite(), Result::kOk);
  ASSERT_EQ(s.alignWrite(), Result::kOk);  // already aligned: nothing
  ASSERT_EQ(s.writeBits(0, 0xFFFF), Result::kOk);
  ASSERT_EQ(s.writeBit(1), Result::kOk);
  ASSERT_EQ(s.alignWrite(), Result::kOk);
  const std::vector<uint8_t> expected = {
      0x23, 0x21, 0x41, 0x4D, 0x52, 0x2D, 0x57, 0x42, 0x0A, 0x12, 0x34, 0xAB, 0xCD, 0xEF,
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02,
      0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0xA0, 0x80};
  ASSERT_EQ(s.bytesWritten(), expected.size());
  EXPECT_EQ(std::vector<uint8_t>(s.buffer(), s.buffer() + expected.size()), expected);
  EXPECT_EQ(s.bytesLeft(), 255u);  // the capacity, unchanged by writing
}

TEST(ByteStreamWrite, OutOfRangeFixedPointIsDefined) {
  ByteStream s;
  ASSERT_EQ(s.createWriteBuffer(8), Result::kOk);
  // Values the field cannot hold must not be undefined behaviour (the sanitizer checks this).
  EXPECT_EQ(s.writeFixed16_16(-1.5f), Result::kOk);
  EXPECT_EQ(s.writeFixed8_8(1e30f), Result::kOk);
  EXPECT_EQ(s.writeFixed8_8(__builtin_nanf("")), Result::kOk);
  EXPECT_EQ(s.buffer()[0], 0xFFu);  // -1 in 16 bits
  EXPECT_EQ(s.buffer()[1], 0xFFu);
  EXPECT_EQ(s.buffer()[6], 0u);  // NaN: 0
}

TEST(ByteStreamWrite, RefusedWithoutBufferOrCapacity) {
  VectorSource source({1, 2, 3});
  ByteStream fromSource;
  ASSERT_EQ(fromSource.openSource(&source), Result::kOk);
  ByteStream fresh;
  ByteStream memory;
  const uint8_t data[] = {1, 2};
  ASSERT_EQ(memory.openMemory(data, 2), Result::kOk);
  for (ByteStream* s : {&fromSource, &fresh, &memory}) {
    EXPECT_EQ(s->writeBytes(data, 2), Result::kMalformed);
    EXPECT_EQ(s->writeBit(1), Result::kMalformed);
    EXPECT_EQ(s->writeU8(1), Result::kMalformed);
    EXPECT_EQ(s->writeU32(1), Result::kMalformed);
    EXPECT_EQ(s->writeBits(5, 1), Result::kMalformed);
    EXPECT_EQ(s->bytesWritten(), 0u);
  }
  uint8_t b = 0;
  EXPECT_EQ(memory.readU8(&b), Result::kOk);  // the read copy is untouched
  EXPECT_EQ(b, 1u);

  // Past the capacity: refused as a whole, nothing written beyond the buffer.
  ByteStream s;
  ASSERT_EQ(s.createWriteBuffer(3), Result::kOk);
  EXPECT_EQ(s.writeU32(0xAABBCCDD), Result::kMalformed);
  EXPECT_EQ(s.bytesWritten(), 0u);
  EXPECT_EQ(s.writeU16(0x1122), Result::kOk);
  EXPECT_EQ(s.writeBits(9, 0x1FF), Result::kMalformed);
  EXPECT_EQ(s.writeBits(7, 0x7F), Result::kOk);
  EXPECT_EQ(s.writeBit(0), Result::kOk);
  EXPECT_EQ(s.bytesWritten(), 3u);
  EXPECT_EQ(s.writeBit(1), Result::kMalformed);
  EXPECT_EQ(s.writeBytes(nullptr, 1), Result::kMalformed);
  EXPECT_EQ(s.alignWrite(), Result::kOk);
  EXPECT_EQ(s.buffer()[2], 0xFEu);
  // A write buffer is not read.
  EXPECT_EQ(s.readU8(&b), Result::kInvalidArgument);
}

TEST(ByteStreamWrite, NoMemoryLeavesNoBuffer) {
  ByteStream s;
  ASSERT_EQ(s.createWriteBuffer(4), Result::kOk);
  EXPECT_EQ(s.createWriteBuffer(UINT64_MAX), Result::kNoMemory);
  EXPECT_EQ(s.buffer(), nullptr);
  EXPECT_EQ(s.bytesLeft(), 0u);
  EXPECT_EQ(s.writeU8(1), Result::kMalformed);
}

TEST(ByteStreamState, SaveAndRestore) {
  ByteStream s;
  openBytes(s, {0xA0, 0x11, 0x22, 0x33, 0x44});
  uint32_t v = 0;
  ASSERT_EQ(s.readBits(2, &v), Result::kOk);
  s.saveState();
  ASSERT_EQ(s.readBits(6, &v), Result::kOk);
  ASSERT_EQ(s.readU32(&v), Result::kOk);
  EXPECT_EQ(s.bytesLeft(), 0u);
  s.restoreState();
  EXPECT_EQ(s.position(), 0u);
  EXPECT_EQ(s.bytesLeft(), 5u);
  ASSERT_EQ(s.readBits(6, &v), Result::kOk);
  EXPECT_EQ(v, 0x20u);
  uint8_t b = 0;
  ASSERT_EQ(s.readU8(&b), Result::kOk);
  EXPECT_EQ(b, 0x11u);

  // A state saved over a buffer that was replaced is not restored.
  s.saveState();
  const uint8_t other[] = {9};
  ASSERT_EQ(s.openMemory(other, 1), Result::kOk);
  s.restoreState();
  EXPECT_EQ(s.position(), 0u);
  EXPECT_EQ(s.bytesLeft(), 1u);
}

TEST(ByteStreamSource, ReadsAtItsPositionAndSkipsWithoutFetching) {
  VectorSource source({0x10, 0x20, 0x30, 0x40, 0x50, 0x60});
  ByteStream s;
  ASSERT_EQ(s.openSource(&source), Result::kOk);
  EXPECT_EQ(s.bytesLeft(), 6u);
  uint16_t v = 0;
  ASSERT_EQ(s.readU16(&v), Result::kOk);
  EXPECT_EQ(v, 0x1020u);
  EXPECT_EQ(source.reads_, 1);  // one fetch for the whole field
  ASSERT_EQ(s.skip(2), Result::kOk);
  EXPECT_EQ(source.reads_, 1);
  uint8_t two[2] = {};
  ASSERT_EQ(s.readBytes(two, 2, 1), Result::kOk);  // absolute
  EXPECT_EQ(two[0], 0x20u);
  EXPECT_EQ(s.position(), 4u);
  uint8_t b = 0;
  ASSERT_EQ(s.readU8(&b), Result::kOk);
  EXPECT_EQ(b, 0x50u);
  EXPECT_EQ(source.lastOffset_, 4u);
  // Bits on a source: the byte is fetched, consumed after its eighth bit.
  uint32_t bits = 0;
  ASSERT_EQ(s.readBits(4, &bits), Result::kOk);
  EXPECT_EQ(bits, 6u);
  EXPECT_EQ(s.position(), 5u);
  ASSERT_EQ(s.readBits(4, &bits), Result::kOk);
  EXPECT_EQ(s.position(), 6u);
  EXPECT_EQ(source.seeks_, 0);
}

TEST(ByteStreamSource, FailuresAreReadFailedAndKeepThePosition) {
  VectorSource source({1, 2, 3, 4, 5, 6, 7, 8});
  source.failAt_ = 5;
  ByteStream s;
  ASSERT_EQ(s.openSource(&source), Result::kOk);
  uint32_t v = 0;
  ASSERT_EQ(s.readU32(&v), Result::kOk);
  EXPECT_EQ(s.readU32(&v), Result::kReadFailed);
  EXPECT_EQ(s.position(), 4u);
  EXPECT_EQ(s.bytesLeft(), 4u);
  uint8_t b = 0;
  EXPECT_EQ(s.readBytes(&b, 1, 5), Result::kReadFailed);
  EXPECT_EQ(s.readU8(&b), Result::kOk);
  EXPECT_EQ(b, 5u);
}

TEST(ByteStreamSource, HugeSkipsAndFetchLimit) {
  VectorSource source({0xCA, 0xFE}, 6 * kGiB);
  ByteStream s;
  ASSERT_EQ(s.openSource(&source), Result::kOk);
  ASSERT_EQ(s.skip(5 * kGiB), Result::kOk);
  EXPECT_EQ(s.position(), 5 * kGiB);
  EXPECT_EQ(s.bytesLeft(), kGiB);
  EXPECT_EQ(source.reads_, 0);
  EXPECT_EQ(s.skip(kGiB + 1), Result::kEndOfData);
  EXPECT_EQ(s.position(), 5 * kGiB);
  // A fetch of 4 GiB or more does not fit the source's count.
  ByteStream big;
  ASSERT_EQ(big.openSource(&source), Result::kOk);
  uint8_t dummy = 0;
  EXPECT_EQ(big.readBytes(&dummy, 4 * kGiB), Result::kReadFailed);
  EXPECT_EQ(big.position(), 0u);
  EXPECT_EQ(source.reads_, 0);
}

TEST(ByteStreamStdio, ReadsSkipsAndAbsoluteReads) {
  TempFile t;
  ASSERT_NE(t.file, nullptr);
  const uint8_t data[] = {0x00, 0x00, 0x01, 0x2C, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  ASSERT_EQ(std::fwrite(data, 1, sizeof data, t.file), sizeof data);
  ByteStream s;
  ASSERT_EQ(s.openStdio(t.file), Result::kOk);
  EXPECT_EQ(s.bytesLeft(), sizeof data);
  uint32_t v = 0;
  ASSERT_EQ(s.readU32(&v), Result::kOk);
  EXPECT_EQ(v, 300u);
  ASSERT_EQ(s.skip(1), Result::kOk);
  uint8_t b[2] = {};
  ASSERT_EQ(s.readBytes(b, 2, 2), Result::kOk);  // absolute; the file returns to the stream position
  EXPECT_EQ(b[0], 0x01u);
  EXPECT_EQ(b[1], 0x2Cu);
  uint16_t w = 0;
  ASSERT_EQ(s.readU16(&w), Result::kOk);
  EXPECT_EQ(w, 0xBBCCu);
  s.saveState();
  uint32_t bits = 0;
  ASSERT_EQ(s.readBits(4, &bits), Result::kOk);
  EXPECT_EQ(bits, 0xDu);
  ASSERT_EQ(s.readBits(8, &bits), Result::kOk);
  EXPECT_EQ(bits, 0xDEu);
  s.restoreState();
  ASSERT_EQ(s.readU16(&w), Result::kOk);
  EXPECT_EQ(w, 0xDDEEu);
  EXPECT_EQ(s.readU8(b), Result::kEndOfData);
  // An absolute read beyond the end is short: -90, and the stream stays usable.
  uint8_t four[4] = {};
  EXPECT_EQ(s.readBytes(four, 4, 7), Result::kReadFailed);
  EXPECT_EQ(s.position(), sizeof data);
}

TEST(ByteStreamStdio, UnseekableFileAndShortReads) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::FILE* pipeEnd = fdopen(fds[0], "rb");
  ASSERT_NE(pipeEnd, nullptr);
  ByteStream p;
  EXPECT_EQ(p.openStdio(pipeEnd), Result::kInvalidArgument);
  EXPECT_EQ(p.bytesLeft(), 0u);
  std::fclose(pipeEnd);
  close(fds[1]);

  // The file shrinks after the open: the read comes up short, the stream keeps its place.
  TempFile t;
  ASSERT_NE(t.file, nullptr);
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(setvbuf(t.file, nullptr, _IONBF, 0), 0);  // no stdio buffer that would hide the cut
  ASSERT_EQ(std::fwrite(data, 1, sizeof data, t.file), sizeof data);
  ByteStream s;
  ASSERT_EQ(s.openStdio(t.file), Result::kOk);
  ASSERT_EQ(ftruncate(fileno(t.file), 3), 0);
  uint32_t w = 0;
  EXPECT_EQ(s.readU32(&w), Result::kReadFailed);
  EXPECT_EQ(s.position(), 0u);
  EXPECT_EQ(s.bytesLeft(), 8u);
  uint16_t v = 0;
  ASSERT_EQ(s.readU16(&v), Result::kOk);
  EXPECT_EQ(v, 0x0102u);
}

TEST(ByteStreamStdio, PositionsBeyondFourGiB) {
  TempFile t;
  ASSERT_NE(t.file, nullptr);
  const off_t where = static_cast<off_t>(5 * kGiB);
  const uint8_t tail[] = {0x12, 0x34, 0x56, 0x78};
  if (ftruncate(fileno(t.file), where + 4) != 0 || pwrite(fileno(t.file), tail, 4, where) != 4)
    GTEST_SKIP() << "no sparse files here";
  ByteStream s;
  ASSERT_EQ(s.openStdio(t.file), Result::kOk);
  EXPECT_EQ(s.bytesLeft(), 5 * kGiB + 4);
  ASSERT_EQ(s.skip(5 * kGiB), Result::kOk);
  uint32_t v = 0;
  ASSERT_EQ(s.readU32(&v), Result::kOk);
  EXPECT_EQ(v, 0x12345678u);
  uint8_t b = 0;
  ASSERT_EQ(s.readBytes(&b, 1, 5 * kGiB + 2), Result::kOk);
  EXPECT_EQ(b, 0x56u);
}

}  // namespace
}  // namespace mp4demux
