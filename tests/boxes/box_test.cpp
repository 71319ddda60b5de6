#include "boxes/box.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "box_test_util.h"
#include "boxes/header_boxes.h"
#include "boxes/sample_table_boxes.h"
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

TEST(PayloadBoxTest, PayloadPastTheDataReturnsEndOfDataAtTheEndOfTheData) {
  BoxWriter w;
  w.open("mdat").zeros(4).closeWithSize(100);
  auto p = parseBox<MediaDataBox>(w);
  EXPECT_EQ(p.result, Result::kEndOfData);
  EXPECT_EQ(p.box->payloadSize(), 92u);
  EXPECT_EQ(p.position, 12u);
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
      // The fields past the declared end are not taken from the bytes after it.
      {"declared shorter than its fields", 14, 0, Result::kTooLong, 12},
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

// A box is read within its declared size: fields past it meet the end of the data and the box's
// own rule decides; nothing of the bytes after it is taken for it, whatever follows.
TEST(BoxWithinItsSizeTest, FieldsPastTheDeclaredEndAreNotTakenFromTheNextBox) {
  struct Case {
    const char* name;
    void (*write)(BoxWriter&);  // the box, with its real fields, declared shorter
    uint64_t declared;
    Result result;
  };
  const Case cases[] = {
      // version 0: 12 bytes of header fields, then timescale, duration, language, pre_defined
      {"mdhd cut before its duration",
       [](BoxWriter& w) { w.openFull("mdhd", 0, 0).u32(1).u32(2).u32(600).u32(1200).u16(0x55C4).u16(0); },
       24, Result::kTooLong},
      {"mvhd cut inside its matrix",
       [](BoxWriter& w) { w.openFull("mvhd", 0, 0).u32(0).u32(0).u32(600).u32(0).u32(0x10000).u16(0x100).zeros(70).u32(2); },
       60, Result::kTooLong},
      // Its fixed fields alone take 32 bytes: no name block can be had.
      {"hdlr cut inside its reserved words",
       [](BoxWriter& w) { w.openFull("hdlr", 0, 0).u32(0).type("vide").zeros(12).raw("name", 5); },
       28, Result::kNoMemory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoxWriter w;
    c.write(w);
    w.closeWithSize(c.declared);
    w.open("free").zeros(24).close();  // the neighbour whose bytes must stay its own
    ByteStream s;
    ASSERT_EQ(s.openMemory(w.data(), w.size()), Result::kOk);
    BoxHeader h;
    ASSERT_EQ(h.read(s), Result::kOk);
    std::unique_ptr<Box> box;
    if (h.type == fourcc("mdhd")) box = std::make_unique<MediaHeaderBox>(h);
    if (h.type == fourcc("mvhd")) box = std::make_unique<MovieHeaderBox>(h);
    if (h.type == fourcc("hdlr")) box = std::make_unique<HandlerBox>(h);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->read(s), c.result);
    EXPECT_LE(s.position(), c.declared);
  }
  // A field that straddles the end keeps its value: the 'mdhd' duration is not made of the bytes
  // after the box.
  BoxWriter w;
  w.openFull("mdhd", 0, 0).u32(1).u32(2).u32(600).u16(0x0102).closeWithSize(26);
  w.open("free").close();
  auto p = parseBox<MediaHeaderBox>(w);
  EXPECT_EQ(p.result, Result::kTooLong);
  EXPECT_EQ(p.box->timescale(), 600u);
  EXPECT_EQ(p.box->duration32(), 0u);
  EXPECT_EQ(p.position, 26u);
}

// A source that answers with fewer bytes than asked for, but says it succeeded.
class ShortSource : public ByteSource {
 public:
  explicit ShortSource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  uint64_t totalSize() override { return bytes_.size(); }
  Result readAt(uint8_t* dst, uint32_t count, uint64_t offset, uint32_t* got) override {
    const uint32_t n = count > 1 && count >= shortFrom_ ? count - 1 : count;
    std::memcpy(dst, bytes_.data() + offset, n);
    *got = n;
    return Result::kOk;
  }
  Result seekTo(uint64_t) override { return Result::kOk; }
  uint32_t shortFrom_ = 8;  // reads of this many bytes and more come up one short

 private:
  std::vector<uint8_t> bytes_;
};

TEST(BoxWithinItsSizeTest, ShortReadFromTheSourceFailsTheBox) {
  // An 'stts' whose table (16 bytes, one fetch) comes back a byte short: the read fails instead of
  // keeping a table with a byte that never arrived.
  BoxWriter w;
  w.openFull("stts", 0, 0).u32(2).table32({3, 100, 1, 50}).close();
  ShortSource source(w.bytes());
  ByteStream s;
  ASSERT_EQ(s.openSource(&source), Result::kOk);
  BoxHeader h;
  ASSERT_EQ(h.read(s), Result::kOk);  // four-byte fields arrive whole
  TimeToSampleBox box(h);
  EXPECT_EQ(box.read(s), Result::kReadFailed);
  for (const TimeToSampleEntry& e : box.entries()) {
    EXPECT_EQ(e.sampleCount, 0u);
    EXPECT_EQ(e.sampleDelta, 0u);
  }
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
    EXPECT_EQ(p.position, 36u);  // at the end of the data
  }
  {
    BoxWriter w;
    w.openUuid(kUserType).closeWithSize(20);
    EXPECT_EQ(parseBox<UuidBox>(w).result, Result::kTooLong);
  }
}

}  // namespace
}  // namespace mp4demux
