#include "esparse/bit_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "esparse/bit_writer.h"

namespace mp4demux {
namespace {

using testing::BitWriter;

// A heap block of exactly the given bytes, so that the address sanitizer sees any read beyond it.
struct Block {
  explicit Block(const std::vector<uint8_t>& bytes)
      : size(static_cast<uint32_t>(bytes.size())), data(new uint8_t[bytes.empty() ? 1 : bytes.size()]) {
    for (uint32_t i = 0; i < size; ++i) data[i] = bytes[i];
  }
  uint32_t size;
  std::unique_ptr<uint8_t[]> data;
};

TEST(BitReader, FieldsAndExhaustion) {
  Block b({0xA5, 0xF0});
  BitReader r;
  r.attach(b.data.get(), b.size);
  EXPECT_EQ(r.readBits(4), 0xAu);
  EXPECT_EQ(r.showBits(4), 0x5u);
  EXPECT_EQ(r.readBits(4), 0x5u);
  EXPECT_EQ(r.readBits(4), 0xFu);
  EXPECT_FALSE(r.exhausted());
  EXPECT_EQ(r.readBits(8), 0x00u);  // 4 real bits and 4 past the end (zeros)
  EXPECT_TRUE(r.exhausted());
}

TEST(BitReader, WidthsOutsideOneToThirtyTwoConsumeNothing) {
  Block b({0xC3, 0x00});
  BitReader r;
  r.attach(b.data.get(), b.size);
  EXPECT_EQ(r.readBits(0), 0u);
  EXPECT_EQ(r.readBits(33), 0u);
  EXPECT_EQ(r.readBits(-1), 0u);
  EXPECT_EQ(r.getBits(40), 0u);
  EXPECT_EQ(r.readBits(2), 3u);
  EXPECT_FALSE(r.exhausted());
}

TEST(BitReader, ExactBudgetOfFourBytes) {
  Block b({0xFF, 0xFF, 0xFF, 0xFF});
  BitReader r;
  r.attach(b.data.get(), b.size);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(r.readBits(1), 1u) << i;
  EXPECT_FALSE(r.exhausted());
  EXPECT_EQ(r.readBits(1), 0u);
  EXPECT_TRUE(r.exhausted());
  EXPECT_EQ(r.getBits(8), 0u);
  EXPECT_EQ(r.getFlag(), 0u);
  EXPECT_EQ(r.readUE(), 0u);
}

TEST(BitReader, GetBitsIsZeroOnceExhausted) {
  Block b({0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  BitReader r;
  r.attach(b.data.get(), 1);  // the budget is one byte; the words hold more
  EXPECT_EQ(r.getBits(8), 0u);
  EXPECT_EQ(r.getBits(1), 0u);
  EXPECT_TRUE(r.exhausted());
  EXPECT_EQ(r.getBits(8), 0u);
  EXPECT_EQ(r.getFlag(), 0u);
}

TEST(BitReader, ThirtyTwoBitsAcrossTheWordBoundary) {
  Block b({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x11, 0x22, 0x33, 0x44});
  BitReader r;
  r.attach(b.data.get(), b.size);
  EXPECT_EQ(r.readBits(8), 0x01u);
  EXPECT_EQ(r.readBits(32), 0x23456789u);
  EXPECT_EQ(r.readBits(32), 0xABCDEF11u);
  EXPECT_EQ(r.readBits(24), 0x223344u);
  EXPECT_FALSE(r.exhausted());
  EXPECT_EQ(r.readBits(1), 0u);
  EXPECT_TRUE(r.exhausted());
}

TEST(BitReader, LongSkipsRefillEveryWord) {
  Block b({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0});
  BitReader r;
  r.attach(b.data.get(), b.size);
  r.skipBits(79);  // more than two words at once
  EXPECT_EQ(r.readBits(1), 0u);
  EXPECT_EQ(r.readBits(1), 1u);
  EXPECT_FALSE(r.exhausted());
}

TEST(BitReader, ExpGolomb) {
  // 1, 010, 011, 00100, 00111, twice
  BitWriter w;
  for (int i = 0; i < 2; ++i) w.u(1, 1).u(3, 0b010).u(3, 0b011).u(5, 0b00100).u(5, 0b00111);
  w.u(1, 1).align();
  Block b(w.bytes());
  BitReader r;
  r.attach(b.data.get(), b.size);
  const uint32_t ue[] = {0, 1, 2, 3, 6};
  const int32_t se[] = {0, 1, -1, 2, -3};
  for (uint32_t v : ue) EXPECT_EQ(r.readUE(), v);
  for (int32_t v : se) EXPECT_EQ(r.readSE(), v);
  EXPECT_FALSE(r.exhausted());
}

TEST(BitReader, ExpGolombLargeValuesAndLimits) {
  struct Case {
    uint64_t coded;   // value written with ue(v)
    uint32_t expected;
  };
  // 2^32 - 2 has 31 leading zeros; 2^32 - 1 needs 32 and saturates; larger codes saturate too.
  const Case cases[] = {{0x7FFFFFFF, 0x7FFFFFFFu}, {0xFFFFFFFEull, 0xFFFFFFFEu},
                        {0xFFFFFFFFull, 0xFFFFFFFFu}, {0x1FFFFFFFFull, 0xFFFFFFFFu},
                        {0xFFFFFFFFFFull, 0xFFFFFFFFu}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coded);
    BitWriter w;
    w.ue(c.coded).u(8, 0xA5).align();
    Block b(w.bytes());
    BitReader r;
    r.attach(b.data.get(), b.size);
    EXPECT_EQ(r.readUE(), c.expected);
    EXPECT_EQ(r.readBits(8), 0xA5u);  // the whole code was consumed
    EXPECT_FALSE(r.exhausted());
  }
  // se(v) of the largest codes stays in range.
  BitWriter w;
  w.ue(0xFFFFFFFFull).ue(0xFFFFFFFEull).align();
  Block b(w.bytes());
  BitReader r;
  r.attach(b.data.get(), b.size);
  EXPECT_EQ(r.readSE(), INT32_MAX);
  EXPECT_EQ(r.readSE(), -INT32_MAX);
}

TEST(BitReader, ExpGolombPastTheEndIsZero) {
  struct Case {
    std::vector<uint8_t> bytes;
    int skip;
  };
  const Case cases[] = {
      {{0x00, 0x00}, 0},        // leading zeros only
      {{0x00, 0x01}, 0},        // 15 zeros, a 1, no suffix
      {{0xFF, 0x02}, 12},       // 0001 0 -> suffix cut off
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0},  // 64 zeros
  };
  for (const Case& c : cases) {
    Block b(c.bytes);
    BitReader r;
    r.attach(b.data.get(), b.size);
    r.skipBits(c.skip);
    EXPECT_EQ(r.readUE(), 0u);
    EXPECT_TRUE(r.exhausted());
  }
}

TEST(BitReader, UnattachedReaderReadsZerosAndExhausts) {
  BitReader r;
  const uint8_t byte = 0xFF;
  r.attach(&byte, 0);  // a size of 0 changes nothing
  EXPECT_EQ(r.readBits(8), 0u);
  EXPECT_TRUE(r.exhausted());
  EXPECT_EQ(r.showBits(0), 0u);
  EXPECT_EQ(r.showBits(33), 0u);
}

TEST(BitReader, EmulationPreventionInTheNextWord) {
  const std::vector<uint8_t> sps = {0x67, 0x42, 0x00, 0x0A, 0x00, 0x00, 0x03, 0x01, 0x80};
  struct Case {
    bool strip;
    uint32_t expected;
  };
  for (const Case c : {Case{true, 0x00000180u}, Case{false, 0x00000301u}}) {
    Block b(sps);
    BitReader r(c.strip);
    r.attach(b.data.get(), b.size);
    EXPECT_EQ(r.readBits(32), 0x6742000Au);
    EXPECT_EQ(r.readBits(32), c.expected);
  }
}

// Every place of the 0x03 relative to the word boundary: after 00 00 the 0x03 is dropped and the
// next byte is taken as data, even if it is 0x03 itself or 00.
TEST(BitReader, EmulationPreventionAtEveryPlace) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> expected;  // what the reader yields from byte 4 on
  };
  const Case cases[] = {
      {"B1-B3", {0x11, 0x11, 0x11, 0x11, 0x22, 0x00, 0x00, 0x03, 0x01, 0x44, 0x55, 0x66},
       {0x22, 0x00, 0x00, 0x01, 0x44, 0x55, 0x66}},
      {"B0-B2", {0x11, 0x11, 0x11, 0x11, 0x00, 0x00, 0x03, 0x02, 0x44, 0x55, 0x66, 0x77},
       {0x00, 0x00, 0x02, 0x44, 0x55, 0x66, 0x77}},
      {"C3+B0-B1", {0x11, 0x11, 0x11, 0x00, 0x00, 0x03, 0x03, 0x44, 0x55, 0x66, 0x77, 0x88},
       {0x00, 0x03, 0x44, 0x55, 0x66, 0x77, 0x88}},
      {"C2-C3+B0", {0x11, 0x11, 0x00, 0x00, 0x03, 0x00, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99},
       {0x00, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99}},
      {"two in one word", {0x11, 0x11, 0x11, 0x11, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x01, 0x55,
                           0x66, 0x77, 0x88, 0x99},
       {0x00, 0x00, 0x00, 0x00, 0x01, 0x55, 0x66, 0x77}},
      {"in a refilled word", {0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22, 0x00, 0x00, 0x03,
                              0x01, 0x33, 0x44, 0x55, 0x66},
       {0x22, 0x22, 0x22, 0x22, 0x00, 0x00, 0x01, 0x33, 0x44}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Block b(c.bytes);
    BitReader r(true);
    r.attach(b.data.get(), b.size);
    r.skipBits(32);
    for (uint8_t e : c.expected) EXPECT_EQ(r.readBits(8), e);
  }
}

// The stripped bytes still count in the budget: the bits they leave at the end read as zeros.
TEST(BitReader, StrippedTailReadsAsZeros) {
  Block b({0x11, 0x11, 0x11, 0x11, 0x00, 0x00, 0x03, 0x01, 0x22});
  BitReader r(true);
  r.attach(b.data.get(), b.size);
  r.skipBits(32);
  EXPECT_EQ(r.readBits(32), 0x00000122u);
  EXPECT_EQ(r.readBits(8), 0u);
  EXPECT_FALSE(r.exhausted());
  (void)r.readBits(1);
  EXPECT_TRUE(r.exhausted());
}

// However the block ends (also on 00 00 03, where stripping wants bytes beyond it), nothing
// outside the block is read: the sanitizer checks each exact-size heap block, and the bits past
// the end read as zeros.
TEST(BitReader, NeverReadsBeyondTheBlock) {
  for (uint32_t size = 1; size <= 16; ++size) {
    for (const bool strip : {false, true}) {
      std::vector<uint8_t> bytes(size, 0xFF);
      for (uint32_t i = 0; i + 3 <= size; i += 3) bytes[i] = bytes[i + 1] = 0, bytes[i + 2] = 3;
      if (size >= 2) bytes[size - 1] = 0, bytes[size - 2] = 0;
      Block b(bytes);
      BitReader r(strip);
      r.attach(b.data.get(), b.size);
      for (int i = 0; i < 40; ++i) (void)r.readBits(7);
      EXPECT_TRUE(r.exhausted());
      EXPECT_EQ(r.readBits(32), 0u);
      EXPECT_EQ(r.showBits(32), 0u);
    }
  }
}

}  // namespace
}  // namespace mp4demux
