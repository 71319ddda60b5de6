// A 'moof' read straight from its bytes: the plain shape gives the box tree's fields and records
// (in host order, where they lie), and every other shape is left to the tree with its bytes
// untouched.
#include "boxes/fragment_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "box_test_util.h"
#include "boxes/fragment_boxes.h"

namespace mp4demux {
namespace {

using test::BoxWriter;

// A 'moof' of the plain shape with two track fragments, or of the shape `c` makes instead.
struct Shape {
  bool secondMfhd = false;
  bool secondTfhd = false;
  bool secondTfdt = false;
  bool foreignChild = false;    // a 'senc' in the first 'traf'
  bool foreignTopChild = false;  // a 'moof' inside the 'moof'
  bool noTfhd = false;          // the second 'traf' has none
  bool runTail = false;         // 4 bytes after the first run's records
  bool headerTail = false;      // 4 bytes after the first 'tfhd''s fields
  bool oddSize = false;         // a 2-byte 'free' child: sizes not a multiple of 4
  bool largeSize = false;       // the first 'trun' with a 64-bit size
};

BoxWriter plainMoof(const Shape& c = {}) {
  BoxWriter w;
  w.open("moof");
  w.openFull("mfhd", 0, 0).u32(7).close();
  if (c.secondMfhd) w.openFull("mfhd", 0, 0).u32(8).close();
  w.open("traf");
  // Base data offset, description index, default duration and flags.
  w.openFull("tfhd", 0, 0x2B).u32(1).u64(90000).u32(2).u32(512).u32(0x01010000);
  if (c.headerTail) w.u32(0);
  w.close();
  if (c.secondTfhd) w.openFull("tfhd", 0, 0).u32(1).close();
  w.openFull("tfdt", 1, 0).u64(uint64_t{1} << 40).close();
  if (c.secondTfdt) w.openFull("tfdt", 0, 0).u32(5).close();
  if (c.foreignChild) w.openFull("senc", 0, 0).u32(0).close();
  // Data offset, first-sample flags; sizes and composition offsets (version 1: signed).
  if (c.largeSize) {
    w.open64("trun");
    w.u8(1).u24(0xA05);
  } else {
    w.openFull("trun", 1, 0xA05);
  }
  w.u32(3).u32(0xFFFFFFF0).u32(0x02000000).table32({100, 0xFFFFFC00, 200, 0, 300, 1024});
  if (c.runTail) w.u32(0);
  w.close();
  // A run without records: every sample takes the defaults.
  w.openFull("trun", 0, 0).u32(4).close();
  w.close();
  w.open("traf");
  if (!c.noTfhd) w.openFull("tfhd", 0, 0x20000).u32(2).close();
  w.openFull("tfdt", 0, 0).u32(44100).close();
  w.openFull("trun", 0, 0x301).u32(2).u32(8).table32({1024, 17, 1024, 18}).close();
  w.close();
  if (c.oddSize) w.open("free").u16(0).close();
  if (c.foreignTopChild) w.open("moof").close();
  w.close();
  return w;
}

std::vector<uint32_t> payloadOf(const BoxWriter& w) {
  std::vector<uint32_t> words((w.size() - 8 + 3) / 4);
  std::memcpy(words.data(), w.data() + 8, w.size() - 8);
  return words;
}

TEST(FragmentViewTest, APlainMoofGivesTheTreesFieldsWithItsRecordsWhereTheyLie) {
  const BoxWriter w = plainMoof();
  std::vector<uint32_t> words = payloadOf(w);
  MovieFragmentView plain;
  ASSERT_TRUE(plain.readPlain(words.data(), w.size() - 8));
  MovieFragmentView fromTree;
  const auto moof = test::parseBox<MovieFragmentBox>(w);
  ASSERT_EQ(moof.result, Result::kOk);
  ASSERT_TRUE(fromTree.fromBox(*moof.box));
  EXPECT_TRUE(plain.sameAs(fromTree));

  ASSERT_EQ(plain.trackFragments().size(), 2u);
  const TrackFragmentView& first = plain.trackFragments()[0];
  EXPECT_EQ(first.trackId, 1u);
  EXPECT_EQ(first.baseDataOffsetIfPresent(), 90000u);
  EXPECT_EQ(first.sampleDescriptionIndexIfPresent(), 2u);
  EXPECT_EQ(first.defaultSampleDurationIfPresent(), 512u);
  EXPECT_EQ(first.defaultSampleSizeIfPresent(), std::nullopt);
  EXPECT_EQ(first.defaultSampleFlagsIfPresent(), 0x01010000u);
  EXPECT_TRUE(first.hasDecodeTime);
  EXPECT_EQ(first.decodeTime, uint64_t{1} << 40);
  const auto runs = plain.runs(first);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].dataOffsetIfPresent(), -16);
  EXPECT_EQ(runs[0].firstSampleFlagsIfPresent(), 0x02000000u);
  EXPECT_TRUE(runs[0].compositionOffsetsSigned());
  ASSERT_NE(runs[0].records, nullptr);
  // The records are the payload's own words, turned into host order.
  EXPECT_GE(runs[0].records, words.data());
  EXPECT_LT(runs[0].records, words.data() + words.size());
  EXPECT_EQ(std::vector<uint32_t>(runs[0].records, runs[0].records + 6),
            (std::vector<uint32_t>{100, 0xFFFFFC00, 200, 0, 300, 1024}));
  EXPECT_EQ(runs[1].sampleCount, 4u);
  EXPECT_EQ(runs[1].records, nullptr);
  EXPECT_TRUE(runs[1].hasRecords());
  const TrackFragmentView& second = plain.trackFragments()[1];
  EXPECT_TRUE(second.defaultBaseIsMoof());
  EXPECT_EQ(second.decodeTime, 44100u);
  EXPECT_EQ(plain.runs(second)[0].dataOffsetIfPresent(), 8);
}

TEST(FragmentViewTest, EveryOtherShapeIsLeftToTheTreeUntouched) {
  struct Case {
    const char* what;
    Shape shape;
  } const cases[] = {
      {"a second 'mfhd'", {.secondMfhd = true}},
      {"a second 'tfhd'", {.secondTfhd = true}},
      {"a second 'tfdt'", {.secondTfdt = true}},
      {"a 'senc' in a 'traf'", {.foreignChild = true}},
      {"a 'moof' in the 'moof'", {.foreignTopChild = true}},
      {"a 'traf' without 'tfhd'", {.noTfhd = true}},
      {"a run larger than its records", {.runTail = true}},
      {"a 'tfhd' larger than its fields", {.headerTail = true}},
      {"a size that is not a multiple of 4", {.oddSize = true}},
      {"a 64-bit size", {.largeSize = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const BoxWriter w = plainMoof(c.shape);
    std::vector<uint32_t> words = payloadOf(w);
    const std::vector<uint32_t> before = words;
    MovieFragmentView plain;
    EXPECT_FALSE(plain.readPlain(words.data(), w.size() - 8));
    EXPECT_EQ(words, before);
  }
  // Cut payloads: a length that ends inside a child is refused; one that ends between children
  // is a plain 'moof' of the children before.
  const BoxWriter w = plainMoof();
  const uint64_t payload = w.size() - 8;
  std::vector<uint64_t> between = {0};
  for (uint64_t at = 0; at < payload;) {
    at += (uint64_t{w.data()[8 + at]} << 24) | (uint64_t{w.data()[9 + at]} << 16) |
          (uint64_t{w.data()[10 + at]} << 8) | w.data()[11 + at];
    between.push_back(at);
  }
  ASSERT_EQ(between.size(), 4u);  // 'mfhd' and two 'traf'
  for (uint64_t bytes = 0; bytes < payload; ++bytes) {
    std::vector<uint32_t> words = payloadOf(w);
    MovieFragmentView plain;
    const bool whole = std::find(between.begin(), between.end(), bytes) != between.end();
    EXPECT_EQ(plain.readPlain(words.data(), bytes), whole) << bytes;
  }
}

}  // namespace
}  // namespace mp4demux
