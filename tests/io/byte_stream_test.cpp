#include "io/byte_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace mp4demux {
namespace {

constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

ByteStream* openBytes(ByteStream& s, const std::vector<uint8_t>& bytes) {
  EXPECT_EQ(s.openMemory(bytes.data(), bytes.size()), Result::kOk);
  return &s;
}

// A ByteSource over a vector, counting its reads; `failAt` makes reads touching that offset fail,
// `shortBy` makes every read deliver that many bytes fewer while saying it succeeded.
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
    const uint32_t n = count > shortBy_ ? count - shortBy_ : 0;
    std::memcpy(dst, data_.data() + offset, n);
    *got = n;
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
  uint32_t shortBy_ = 0;

 private:
  std::vector<uint8_t> data_;
  uint64_t size_;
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
  EXPECT_EQ(s.bytesLeft(), 0u);
  uint8_t b = 0;
  EXPECT_EQ(s.readU8(&b), Result::kEndOfData);
  uint32_t bit = 0;
  EXPECT_EQ(s.readBits(1, &bit), Result::kEndOfData);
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
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.readBits(1, &v), Result::kOk);
  // The byte is complete: a byte read follows at the next byte.
  uint8_t b = 0;
  EXPECT_EQ(s.readU8(&b), Result::kOk);
  EXPECT_EQ(b, 0x42u);
  EXPECT_EQ(s.readBits(3, &v), Result::kEndOfData);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(s.readBits(1, &v), Result::kEndOfData);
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
  EXPECT_EQ(s.readU8(&b), Result::kOk);
  EXPECT_EQ(b, 5u);
}

// A source that says it succeeded but delivered fewer bytes has not delivered them: the read
// fails and the stream keeps its place, for byte fields, blocks and bit reads alike.
TEST(ByteStreamSource, ShortReadIsAFailure) {
  VectorSource source({1, 2, 3, 4, 5, 6, 7, 8});
  source.shortBy_ = 1;
  ByteStream s;
  ASSERT_EQ(s.openSource(&source), Result::kOk);
  uint32_t v = 7;
  EXPECT_EQ(s.readU32(&v), Result::kReadFailed);
  EXPECT_EQ(v, 7u);
  uint8_t block[3] = {};
  EXPECT_EQ(s.readBytes(block, 3), Result::kReadFailed);
  uint32_t bits = 0;
  EXPECT_EQ(s.readBits(4, &bits), Result::kReadFailed);  // the one byte comes back empty
  EXPECT_EQ(s.position(), 0u);
  EXPECT_EQ(s.bytesLeft(), 8u);
  EXPECT_EQ(s.skip(2), Result::kOk);  // nothing is fetched for a skip
  source.shortBy_ = 0;
  uint16_t w = 0;
  ASSERT_EQ(s.readU16(&w), Result::kOk);
  EXPECT_EQ(w, 0x0304u);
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

// ---- Windows: a stream confined to the next n bytes, as a box is to its declared size.

TEST(ByteStreamWindow, ReadsPastTheWindowMeetTheEndOfTheData) {
  ByteStream s;
  openBytes(s, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  ASSERT_EQ(s.skip(1), Result::kOk);
  {
    ByteStream::Window w(s, 5);  // bytes 2..6
    EXPECT_EQ(s.bytesLeft(), 5u);
    uint32_t v = 0;
    ASSERT_EQ(s.readU32(&v), Result::kOk);
    EXPECT_EQ(v, 0x02030405u);
    uint16_t h = 0xAAAA;
    EXPECT_EQ(s.readU16(&h), Result::kEndOfData);  // one byte of it inside: consumed, value kept
    EXPECT_EQ(h, 0xAAAAu);
    EXPECT_EQ(s.position(), 6u);
    EXPECT_EQ(s.bytesLeft(), 0u);
    EXPECT_TRUE(s.windowEndsBeforeData());  // the data goes on: the end met was the window's
    EXPECT_EQ(s.skip(1), Result::kEndOfData);
    uint32_t bit = 0;
    EXPECT_EQ(s.readBits(1, &bit), Result::kEndOfData);
  }
  // The window is gone: the bytes after it are there again.
  EXPECT_EQ(s.bytesLeft(), 4u);
  uint8_t b = 0;
  ASSERT_EQ(s.readU8(&b), Result::kOk);
  EXPECT_EQ(b, 7u);
}

TEST(ByteStreamWindow, NestedWindowsNeverReachPastTheOuterOne) {
  ByteStream s;
  openBytes(s, std::vector<uint8_t>(100, 0x11));
  ByteStream::Window outer(s, 20);
  ASSERT_EQ(s.skip(4), Result::kOk);
  {
    ByteStream::Window inner(s, 1000);  // claims more than the outer window holds
    EXPECT_EQ(s.bytesLeft(), 16u);
    EXPECT_EQ(s.skip(17), Result::kEndOfData);
    EXPECT_EQ(s.position(), 4u);
    {
      ByteStream::Window innermost(s, 3);
      EXPECT_EQ(s.bytesLeft(), 3u);
      ASSERT_EQ(s.skip(3), Result::kOk);
    }
    EXPECT_EQ(s.bytesLeft(), 13u);
  }
  EXPECT_EQ(s.bytesLeft(), 13u);
  // A huge window at a high position cannot wrap.
  ByteStream::Window huge(s, UINT64_MAX);
  EXPECT_EQ(s.bytesLeft(), 13u);
}

TEST(ByteStreamWindow, DataEndingInsideTheWindowIsTheDataEnd) {
  VectorSource source({1, 2, 3, 4});
  ByteStream s;
  ASSERT_EQ(s.openSource(&source), Result::kOk);
  ByteStream::Window w(s, 10);
  EXPECT_EQ(s.bytesLeft(), 4u);
  uint64_t v = 0;
  EXPECT_EQ(s.readU64(&v), Result::kEndOfData);
  EXPECT_EQ(s.position(), 4u);
  EXPECT_FALSE(s.windowEndsBeforeData());  // the data ended first
}

TEST(ByteStreamOptions, EachStreamKeepsItsOwn) {
  ByteStream a;
  ByteStream b;
  // A new stream reads with the frame rate as found, no start codes and no 'sdtp' count.
  EXPECT_TRUE(a.readOptions().keepAvcFrameRate);
  EXPECT_FALSE(a.readOptions().avcConfigStartCodes);
  EXPECT_FALSE(a.readOptions().sdtpHasCount);
  a.setReadOptions(BoxReadOptions{.keepAvcFrameRate = false, .avcConfigStartCodes = true, .sdtpHasCount = true});
  EXPECT_FALSE(a.readOptions().keepAvcFrameRate);
  EXPECT_TRUE(a.readOptions().avcConfigStartCodes);
  EXPECT_TRUE(a.readOptions().sdtpHasCount);
  EXPECT_TRUE(b.readOptions().keepAvcFrameRate);
  EXPECT_FALSE(b.readOptions().avcConfigStartCodes);
  EXPECT_FALSE(b.readOptions().sdtpHasCount);
}

}  // namespace
}  // namespace mp4demux
