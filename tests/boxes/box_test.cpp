#include "boxes/box.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "box_test_util.h"
#include "boxes/header_boxes.h"
#include "boxes/uuid_box.h"
#include "io/fourcc.h"

namespace mp4demux {
namespace {

using test::BoxWriter;
using test::parseBox;

constexpr uint8_t kUserType[16] = {0xA1, 0xA2, 0xA3, 0xA4, 0xB1, 0xB2, 0xC1, 0xC2,
                                   0xD1, 0xD2, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6};

struct HeaderCase {
  const char* name;
  std::vector<uint8_t> bytes;
  Result result;
  uint32_t type;
  uint32_t size32;
  uint64_t largeSize;
  uint64_t bytesRead;
};

std::vector<uint8_t> uuidHeader(bool large) {
  BoxWriter w;
  if (large) {
    w.u32(1).type("uuid").u64(48);
  } else {
    w.u32(40).type("uuid");
  }
  return w.raw(kUserType, 16).bytes();
}

TEST(BoxHeaderTest, ReadsEveryHeaderForm) {
  const HeaderCase cases[] = {
      {"32-bit size", {0, 0, 0, 0x10, 'f', 'r', 'e', 'e'}, Result::kOk, fourcc("free"), 16, 0, 8},
      {"64-bit size", {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 1, 0, 0, 0, 0x20}, Result::kOk, fourcc("mdat"), 1,
       (uint64_t{1} << 32) + 32, 16},
      {"uuid", uuidHeader(false), Result::kOk, fourcc("uuid"), 40, 0, 24},
      {"uuid with 64-bit size", uuidHeader(true), Result::kOk, fourcc("uuid"), 1, 48, 32},
      // Accepted here: the parent decides what a size below the header means.
      {"size below the header", {0, 0, 0, 3, 'f', 'r', 'e', 'e'}, Result::kOk, fourcc("free"), 3, 0, 8},
      {"size field 0", {0, 0, 0, 0, 'f', 'r', 'e', 'e'}, Result::kMalformed, 0, 0, 0, 0},
      {"type 0", {0, 0, 0, 8, 0, 0, 0, 0}, Result::kMalformed, 0, 8, 0, 4},
      {"64-bit size 0", {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0, 0}, Result::kMalformed,
       fourcc("mdat"), 1, 0, 8},
      {"no bytes left", {}, Result::kEndOfData, 0, 0, 0, 0},
      {"cut in the type", {0, 0, 0, 8, 'f', 'r'}, Result::kEndOfData, 0, 8, 0, 4},
      {"cut in the 64-bit size", {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0}, Result::kEndOfData, fourcc("mdat"), 1, 0, 8},
      {"cut in the user type", {0, 0, 0, 40, 'u', 'u', 'i', 'd', 1, 2, 3}, Result::kEndOfData, fourcc("uuid"), 40, 0,
       8},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    static const uint8_t kNothing = 0;
    ByteStream s;
    ASSERT_EQ(s.openMemory(c.bytes.empty() ? &kNothing : c.bytes.data(), c.bytes.size()), Result::kOk);
    BoxHeader h;
    EXPECT_EQ(h.read(s), c.result);
    if (c.result == Result::kEndOfData) continue;  // the fields not there are unspecified
    EXPECT_EQ(h.size32, c.size32);
    EXPECT_EQ(h.bytesRead, c.bytesRead);
    if (c.result != Result::kOk) continue;
    EXPECT_EQ(h.type, c.type);
    EXPECT_EQ(h.largeSize, c.largeSize);
    EXPECT_EQ(s.position(), c.bytesRead);
  }
}

TEST(BoxHeaderTest, UserTypeIsKeptOnlyForUuid) {
  const std::vector<uint8_t> bytes = uuidHeader(true);
  ByteStream s;
  ASSERT_EQ(s.openMemory(bytes.data(), bytes.size()), Result::kOk);
  BoxHeader h;
  ASSERT_EQ(h.read(s), Result::kOk);
  Box box(h);
  EXPECT_EQ(std::memcmp(box.userType(), kUserType, 16), 0);
  EXPECT_EQ(box.size(), 48u);
  EXPECT_EQ(box.size32(), 1u);
  EXPECT_EQ(box.largeSize(), 48u);
  EXPECT_EQ(box.bytesRead(), 32u);

  BoxHeader plain;
  plain.type = fourcc("free");
  plain.size32 = 8;
  const uint8_t zero[16] = {};
  EXPECT_EQ(std::memcmp(Box(plain).userType(), zero, 16), 0);
}

TEST(PayloadBoxTest, SkipsThePayload) {
  BoxWriter w;
  w.open("free").zeros(8).close().header(8, "next");
  auto p = parseBox<FreeSpaceBox>(w);
  EXPECT_EQ(p.result, Result::kOk);
  EXPECT_EQ(p.box->size(), 16u);
  EXPECT_EQ(p.box->payloadSize(), 8u);
  EXPECT_EQ(p.position, 16u);
}

TEST(PayloadBoxTest, PayloadPastTheDataReturnsEndOfDataAndStaysPut) {
  BoxWriter w;
  w.open("mdat").zeros(4).closeWithSize(100);
  auto p = parseBox<MediaDataBox>(w);
  EXPECT_EQ(p.result, Result::kEndOfData);
  EXPECT_EQ(p.box->payloadSize(), 92u);
  EXPECT_EQ(p.position, 8u);
}

TEST(PayloadBoxTest, SizeBelowTheHeaderHasAnEmptyPayloadAndEndsTheReading) {
  BoxHeader h;
  h.type = fourcc("skip");
  h.size32 = 5;
  h.bytesRead = 8;
  EXPECT_EQ(SkippedBox(h).payloadSize(), 0u);

  // Size 5: the next header would otherwise be taken from inside this one.
  BoxWriter w;
  w.header(5, "skip").header(16, "free").zeros(8);
  auto p = parseBox<SkippedBox>(w);
  EXPECT_EQ(p.result, Result::kEndOfData);
  EXPECT_EQ(p.position, 8u);
}

// A source that claims a large size and serves zeros; it counts what it was asked to fetch.
class LargeSource : public ByteSource {
 public:
  LargeSource(std::vector<uint8_t> head, uint64_t total) : head_(std::move(head)), total_(total) {}
  uint64_t totalSize() override { return total_; }
  Result readAt(uint8_t* dst, uint32_t count, uint64_t offset, uint32_t* got) override {
    fetched_ += count;
    for (uint32_t i = 0; i < count; ++i) dst[i] = offset + i < head_.size() ? head_[offset + i] : 0;
    *got = count;
    return Result::kOk;
  }
  Result seekTo(uint64_t) override { return Result::kOk; }
  uint64_t fetched() const { return fetched_; }

 private:
  std::vector<uint8_t> head_;
  uint64_t total_;
  uint64_t fetched_ = 0;
};

constexpr uint64_t k5GiB = uint64_t{5} << 30;

TEST(PayloadBoxTest, PassesOverFiveGibibytesWithoutFetchingThem) {
  BoxWriter w;
  w.u32(1).type("junk").u64(k5GiB + 16);
  LargeSource source(w.bytes(), k5GiB + 16 + 8);
  ByteStream s;
  ASSERT_EQ(s.openSource(&source), Result::kOk);
  BoxHeader h;
  ASSERT_EQ(h.read(s), Result::kOk);
  SkippedBox box(h);
  EXPECT_EQ(box.payloadSize(), k5GiB);
  EXPECT_EQ(box.read(s), Result::kOk);
  EXPECT_EQ(s.position(), k5GiB + 16);
  EXPECT_EQ(s.bytesLeft(), 8u);
  EXPECT_EQ(source.fetched(), 16u);  // the header only
}

TEST(LeafRuleTest, PassesOverFiveGibibytesInOneStep) {
  // A leaf (the plain Box keeps no field) declared 5 GiB: the rest is passed over at once.
  BoxWriter w;
  w.u32(1).type("junk").u64(k5GiB);
  LargeSource source(w.bytes(), k5GiB + 100);
  ByteStream s;
  ASSERT_EQ(s.openSource(&source), Result::kOk);
  BoxHeader h;
  ASSERT_EQ(h.read(s), Result::kOk);
  Box box(h);
  EXPECT_EQ(box.read(s), Result::kOk);
  EXPECT_EQ(box.bytesRead(), k5GiB);
  EXPECT_EQ(s.position(), k5GiB);
}

TEST(FullBoxTest, ReadsVersionAndFlags) {
  BoxWriter w;
  w.openFull("nmhd", 1, 0x00000F).close();
  auto p = parseBox<MediaTypeHeaderBox>(w);
  EXPECT_EQ(p.result, Result::kOk);
  EXPECT_EQ(p.box->version(), 1);
  EXPECT_EQ(p.box->flags(), 15u);
  EXPECT_EQ(p.box->bytesRead(), 12u);
}

TEST(LeafRuleTest, ReconcilesWhatWasReadWithTheDeclaredSize) {
  struct Case {
    const char* name;
    uint64_t declared;    // size written into the 'smhd' header (fields take 16 bytes)
    size_t extraBytes;    // bytes in the data after the fields
    Result result;
    uint64_t position;    // stream position afterwards
  };
  const Case cases[] = {
      {"exact", 16, 0, Result::kOk, 16},
      {"4 bytes longer: passed over", 20, 4, Result::kOk, 20},
      {"longer than the data: passed over as far as it goes", 40, 4, Result::kOk, 20},
      {"declared shorter than its fields", 14, 0, Result::kTooLong, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoxWriter w;
    w.openFull("smhd", 0, 0).u16(0).u16(0).zeros(c.extraBytes).closeWithSize(c.declared);
    auto p = parseBox<MediaTypeHeaderBox>(w);
    EXPECT_EQ(p.result, c.result);
    EXPECT_EQ(p.position, c.position);
    if (c.result == Result::kOk) {
      EXPECT_EQ(p.box->bytesRead(), c.declared);
    }
  }
}

TEST(LeafRuleTest, ReturnsTheCodeOfTheLastFieldWhenCut) {
  // 'mdhd' version 0 declares 32 bytes but the data ends after the timescale: the remaining
  // fields return 30 and so does the box.
  BoxWriter w;
  w.openFull("mdhd", 0, 0).u32(1).u32(2).u32(48000).closeWithSize(32);
  auto p = parseBox<MediaHeaderBox>(w);
  EXPECT_EQ(p.result, Result::kEndOfData);
  EXPECT_EQ(p.box->timescale(), 48000u);
  EXPECT_EQ(p.bytesLeft, 0u);
}

TEST(BoxOptionsTest, StartsWithWordZeroSetAndIsReplacedWhole) {
  const BoxOptions saved = boxOptions();
  // The process starts with word 0 = 1 and every other word 0 (no test changes it for good).
  EXPECT_EQ(saved.words[0], 1u);
  for (int i = 1; i < BoxOptions::kWordCount; ++i) EXPECT_EQ(saved.words[i], 0u) << i;

  BoxOptions o;
  EXPECT_EQ(o.words[0], 1u);  // a new record holds the starting values
  o.words[0] = 0;
  o.words[1] = 1;
  o.words[7] = 5;
  Box::setOptions(o);
  EXPECT_EQ(boxOptions().words[0], 0u);
  EXPECT_EQ(boxOptions().words[1], 1u);
  EXPECT_EQ(boxOptions().words[7], 5u);
  Box::setOptions(saved);
  EXPECT_EQ(boxOptions().words[0], 1u);
}

TEST(UuidBoxTest, PassesOverItsPayloadAndReadingContinues) {
  BoxWriter w;
  w.openUuid(kUserType).zeros(16).close().header(8, "next");
  ByteStream s;
  ASSERT_EQ(s.openMemory(w.data(), w.size()), Result::kOk);
  BoxHeader h;
  ASSERT_EQ(h.read(s), Result::kOk);
  UuidBox box(h);
  EXPECT_EQ(box.read(s), Result::kOk);
  EXPECT_EQ(box.bytesRead(), 40u);
  EXPECT_EQ(std::memcmp(box.userType(), kUserType, 16), 0);
  BoxHeader next;
  EXPECT_EQ(next.read(s), Result::kOk);
  EXPECT_EQ(next.type, fourcc("next"));
}

TEST(UuidBoxTest, PayloadPastTheDataAndSizeBelowTheHeader) {
  {
    BoxWriter w;
    w.openUuid(kUserType, /*largeSize*/ true).zeros(4).closeWithSize(uint64_t{1} << 33);
    auto p = parseBox<UuidBox>(w);
    EXPECT_EQ(p.result, Result::kEndOfData);
    EXPECT_EQ(p.position, 32u);
  }
  {
    BoxWriter w;
    w.openUuid(kUserType).closeWithSize(20);
    EXPECT_EQ(parseBox<UuidBox>(w).result, Result::kTooLong);
  }
}

}  // namespace
}  // namespace mp4demux
