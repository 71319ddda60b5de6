#include "boxes/sample_table_boxes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "box_test_util.h"
#include "io/fourcc.h"

namespace mp4demux {
namespace {

using test::BoxWriter;
using test::parseBox;

TEST(TimeToSampleBoxTest, KeepsThePairsInHostOrder) {
  BoxWriter w;
  w.openFull("stts", 0, 0).u32(2).table32({100, 1024, 1, 512}).close();
  auto p = parseBox<TimeToSampleBox>(w);
  ASSERT_EQ(p.result, Result::kOk);
  EXPECT_EQ(p.box->entryCount(), 2u);
  ASSERT_EQ(p.box->entries().size(), 2u);
  EXPECT_EQ(p.box->entries()[0].sampleCount, 100u);
  EXPECT_EQ(p.box->entries()[0].sampleDelta, 1024u);
  EXPECT_EQ(p.box->entries()[1].sampleCount, 1u);
  EXPECT_EQ(p.box->entries()[1].sampleDelta, 512u);
  EXPECT_EQ(p.position, w.size());
}

TEST(CompositionOffsetBoxTest, KeepsOffsetsAsStoredAndNoTableForCountZero) {
  BoxWriter w;
  w.openFull("ctts", 1, 0).u32(1).table32({3, 0xFFFFFC00}).close();  // -1024 in version 1
  auto p = parseBox<CompositionOffsetBox>(w);
  ASSERT_EQ(p.result, Result::kOk);
  ASSERT_EQ(p.box->entries().size(), 1u);
  EXPECT_EQ(static_cast<int32_t>(p.box->entries()[0].sampleOffset), -1024);

  BoxWriter empty;
  empty.openFull("ctts", 0, 0).u32(0).close().header(8, "next");
  auto q = parseBox<CompositionOffsetBox>(empty);
  EXPECT_EQ(q.result, Result::kOk);
  EXPECT_TRUE(q.box->entries().empty());
  EXPECT_EQ(q.position, 16u);
}

TEST(SampleToChunkBoxTest, ComputesTheFirstSampleOfEveryRun) {
  struct Case {
    const char* name;
    std::vector<uint32_t> triples;  // first chunk, samples per chunk, description index
    std::vector<uint32_t> firstSamples;
  };
  const Case cases[] = {
      {"two runs", {1, 10, 1, 5, 4, 1}, {1, 41}},
      {"a single run", {1, 1, 1}, {1}},
      {"first run at chunk 3", {3, 2, 1}, {3}},
      {"three runs", {1, 2, 1, 3, 1, 2, 10, 5, 1}, {1, 5, 12}},
      {"no runs", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoxWriter w;
    w.openFull("stsc", 0, 0).u32(static_cast<uint32_t>(c.triples.size() / 3));
    for (uint32_t v : c.triples) w.u32(v);
    w.close();
    auto p = parseBox<SampleToChunkBox>(w);
    ASSERT_EQ(p.result, Result::kOk);
    ASSERT_EQ(p.box->runs().size(), c.firstSamples.size());
    for (size_t i = 0; i < c.firstSamples.size(); ++i) {
      EXPECT_EQ(p.box->runs()[i].firstChunk, c.triples[3 * i]);
      EXPECT_EQ(p.box->runs()[i].samplesPerChunk, c.triples[3 * i + 1]);
      EXPECT_EQ(p.box->runs()[i].descriptionIndex, c.triples[3 * i + 2]);
      EXPECT_EQ(p.box->runs()[i].firstSample, c.firstSamples[i]) << i;
    }
  }
}

TEST(SampleToChunkBoxTest, CutRunsStayAndOversizedCountsFail) {
  {
    // Room for three runs declared, the data ends inside the second.
    BoxWriter w;
    w.openFull("stsc", 0, 0).u32(3).table32({1, 10, 1, 5, 4}).closeWithSize(16 + 36);
    auto p = parseBox<SampleToChunkBox>(w);
    EXPECT_EQ(p.result, Result::kEndOfData);
    EXPECT_EQ(p.box->entryCount(), 3u);
    ASSERT_EQ(p.box->runs().size(), 1u);
    EXPECT_EQ(p.box->runs()[0].samplesPerChunk, 10u);
  }
  {
    // A count whose runs cannot fit in the box.
    BoxWriter w;
    w.openFull("stsc", 0, 0).u32(0x80000000).table32({1, 1, 1}).close();
    EXPECT_EQ(parseBox<SampleToChunkBox>(w).result, Result::kTooLong);
  }
}

TEST(SampleSizeBoxTest, SizeTableOnlyWhenSizesDiffer) {
  BoxWriter w;
  w.openFull("stsz", 0, 0).u32(0).u32(3).table32({100, 200, 70000}).close();
  auto p = parseBox<SampleSizeBox>(w);
  ASSERT_EQ(p.result, Result::kOk);
  EXPECT_EQ(p.box->sampleSize(), 0u);
  EXPECT_EQ(p.box->sampleCount(), 3u);
  ASSERT_EQ(p.box->sizes().size(), 3u);
  EXPECT_EQ(p.box->sizes()[2], 70000u);

  BoxWriter fixed;
  fixed.openFull("stsz", 0, 0).u32(1000).u32(3).close();
  auto q = parseBox<SampleSizeBox>(fixed);
  ASSERT_EQ(q.result, Result::kOk);
  EXPECT_EQ(q.box->sampleSize(), 1000u);
  EXPECT_EQ(q.box->sampleCount(), 3u);
  EXPECT_TRUE(q.box->sizes().empty());
}

TEST(SampleSizeBoxTest, SampleCountZeroIsRejected) {
  BoxWriter w;
  w.openFull("stsz", 0, 0).u32(0).u32(0).close();
  EXPECT_EQ(parseBox<SampleSizeBox>(w).result, Result::kTooLong);
}

TEST(ChunkOffsetBoxTest, ThirtyTwoAndSixtyFourBitTables) {
  BoxWriter w64;
  w64.openFull("co64", 0, 0).u32(1).bytes({0, 0, 0, 1, 0, 0, 0, 0x10}).close();
  auto p = parseBox<ChunkOffsetBox>(w64);
  ASSERT_EQ(p.result, Result::kOk);
  EXPECT_TRUE(p.box->is64());
  EXPECT_EQ(p.box->entryCount(), 1u);
  EXPECT_EQ(p.box->offset(1), (uint64_t{1} << 32) + 16);
  EXPECT_TRUE(p.box->offsets32().empty());

  // The same bytes typed 'stco' with two entries.
  BoxWriter w32;
  w32.openFull("stco", 0, 0).u32(2).bytes({0, 0, 0, 1, 0, 0, 0, 0x10}).close();
  auto q = parseBox<ChunkOffsetBox>(w32);
  ASSERT_EQ(q.result, Result::kOk);
  EXPECT_FALSE(q.box->is64());
  EXPECT_EQ(q.box->offset(1), 1u);
  EXPECT_EQ(q.box->offset(2), 16u);
  EXPECT_EQ(q.box->offset(0), 0u);
  EXPECT_EQ(q.box->offset(3), 0u);
}

TEST(SyncSampleBoxTest, KeepsSampleNumbers) {
  BoxWriter w;
  w.openFull("stss", 0, 0).u32(3).table32({1, 31, 61}).close();
  auto p = parseBox<SyncSampleBox>(w);
  ASSERT_EQ(p.result, Result::kOk);
  ASSERT_EQ(p.box->entries().size(), 3u);
  EXPECT_EQ(p.box->entries()[1], 31u);
}

TEST(SampleDependencyTypeBoxTest, CountIsTheRestOfTheBoxOrAStoredCount) {
  BoxWriter w;
  w.openFull("sdtp", 0, 0).bytes({0x20, 0x10, 0x10, 0x10, 0x18}).close();  // size 17
  auto p = parseBox<SampleDependencyTypeBox>(w);
  ASSERT_EQ(p.result, Result::kOk);
  EXPECT_EQ(p.box->size(), 17u);
  ASSERT_EQ(p.box->entries().size(), 5u);
  EXPECT_EQ(p.box->entries()[0], 0x20u);
  EXPECT_EQ(p.box->entries()[4], 0x18u);

  // The option belongs to the stream: the same bytes read through two streams, one with it.
  BoxWriter counted;
  counted.openFull("sdtp", 0, 0).u32(2).bytes({0x20, 0x10, 0x99}).close();  // one byte left over
  auto q = parseBox<SampleDependencyTypeBox>(counted, BoxReadOptions{.sdtpHasCount = true});
  auto plain = parseBox<SampleDependencyTypeBox>(counted);
  ASSERT_EQ(q.result, Result::kOk);
  EXPECT_EQ(q.box->count(), 2u);
  ASSERT_EQ(q.box->entries().size(), 2u);
  EXPECT_EQ(q.box->entries()[1], 0x10u);
  EXPECT_EQ(q.position, counted.size());
  ASSERT_EQ(plain.result, Result::kOk);
  EXPECT_EQ(plain.box->count(), 7u);  // the count field and the table, one entry per byte
  ASSERT_EQ(plain.box->entries().size(), 7u);
  EXPECT_EQ(plain.box->entries()[3], 2u);
}

template <typename T>
Result readAs(const std::vector<uint8_t>& bytes) {
  return parseBox<T>(bytes).result;
}

// A count is checked before anything is allocated for it (the count x width product is taken in
// 64 bits): a byte size beyond 32 bits is a table that cannot be had (-29); a table longer than
// what remains of its box is content past the declared size (-60, the leaf rule's code); a table
// the box holds but the data does not is cut by the end of the data (30) and no table is kept.
TEST(SampleTableBoxesTest, OversizedTablesAreRefusedBeforeAllocating) {
  struct Case {
    const char* name;
    const char* type;
    Result (*read)(const std::vector<uint8_t>&);
    uint32_t count;
    uint64_t declared;  // 0: the real size (100 bytes); otherwise a 64-bit size field
    Result expected;
  };
  const Case cases[] = {
      {"stts count beyond the box", "stts", &readAs<TimeToSampleBox>, 12, 0, Result::kTooLong},
      {"stts of 4 GB in a 4 GB box", "stts", &readAs<TimeToSampleBox>, 0x1FFFFFFF, uint64_t{1} << 32,
       Result::kTooLong},
      {"stts of 2 GB in a 100-byte file", "stts", &readAs<TimeToSampleBox>, 0x10000000,
       uint64_t{1} << 32, Result::kEndOfData},
      {"stts whose byte size overflows 32 bits", "stts", &readAs<TimeToSampleBox>, 0xFFFFFFFF,
       uint64_t{1} << 36, Result::kNoMemory},
      {"ctts filling more than its box", "ctts", &readAs<CompositionOffsetBox>, 0x10000000,
       uint64_t{1} << 31, Result::kTooLong},
      {"stss", "stss", &readAs<SyncSampleBox>, 0x20000000, uint64_t{1} << 33, Result::kEndOfData},
      {"stco", "stco", &readAs<ChunkOffsetBox>, 25, 0, Result::kTooLong},
      {"co64", "co64", &readAs<ChunkOffsetBox>, 0x10000000, uint64_t{1} << 32, Result::kEndOfData},
      {"stsz", "stsz", &readAs<SampleSizeBox>, 0x20000000, uint64_t{1} << 32, Result::kEndOfData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoxWriter w;
    if (c.declared != 0) {
      w.open64(c.type);
    } else {
      w.open(c.type);
    }
    w.u8(0).u24(0);
    if (std::string(c.type) == "stsz") w.u32(0);  // sample size 0: a size table follows
    w.u32(c.count);
    w.zeros(100 - w.size());
    if (c.declared != 0) {
      w.closeWithSize(c.declared);
    } else {
      w.close();
    }
    EXPECT_EQ(c.read(w.bytes()), c.expected);
  }
}

TEST(SampleTableBoxesTest, TableCutByTheEndOfTheDataIsNotKept) {
  BoxWriter w;
  w.openFull("stss", 0, 0).u32(3).table32({1, 31, 61}).close();
  w.truncate(6);  // the file ends inside the second entry
  auto p = parseBox<SyncSampleBox>(w);
  EXPECT_EQ(p.result, Result::kEndOfData);
  EXPECT_EQ(p.box->entryCount(), 3u);
  EXPECT_TRUE(p.box->entries().empty());
  // The table counts as read (as a cut field does); the stream stands at the end of the data.
  EXPECT_EQ(p.box->bytesRead(), p.box->size());
  EXPECT_EQ(p.position, 22u);
  EXPECT_EQ(p.bytesLeft, 0u);
}

TEST(SampleTableBoxesTest, TableMustFitItsBoxEvenWhenTheStreamHoldsMore) {
  BoxWriter w;
  w.openFull("stts", 0, 0).u32(2).table32({1, 1}).close();  // room for one pair only
  w.open("free").zeros(16).close();
  EXPECT_EQ(parseBox<TimeToSampleBox>(w).result, Result::kTooLong);
}

TEST(SampleTableBoxesTest, SdtpTablesBeyondTheDataOrTheBox) {
  {
    // The count is the rest of a 2 GB box, the data holds 3 bytes of it.
    BoxWriter w;
    w.open64("sdtp").u8(0).u24(0).bytes({1, 2, 3}).closeWithSize(uint64_t{1} << 31);
    auto p = parseBox<SampleDependencyTypeBox>(w);
    EXPECT_EQ(p.result, Result::kEndOfData);
    EXPECT_TRUE(p.box->entries().empty());
  }
  {
    // With a stored count the count must fit in the box.
    BoxWriter w;
    w.openFull("sdtp", 0, 0).u32(4).bytes({0x20, 0x10}).close();
    w.open("free").zeros(8).close();
    EXPECT_EQ(parseBox<SampleDependencyTypeBox>(w, BoxReadOptions{.sdtpHasCount = true}).result, Result::kTooLong);
  }
}

}  // namespace
}  // namespace mp4demux
