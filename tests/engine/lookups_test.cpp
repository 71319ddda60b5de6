#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "boxes/sample_table_boxes.h"
#include "engine/sample_table_lookups.h"
#include "index_fixture.h"

namespace mp4demux {
namespace {

using test::Pairs;
using test::readSampleTable;
using test::Runs;
using test::TrackSpec;

std::unique_ptr<SampleTableBox> tableWithRuns(const Runs& runs) {
  TrackSpec t;
  t.stsc = runs;
  auto stbl = readSampleTable(t);
  EXPECT_NE(stbl, nullptr);
  EXPECT_NE(stbl->sampleToChunk(), nullptr);
  return stbl;
}

struct ChunkCase {
  const char* name;
  Runs runs;
  uint32_t lastSample;
  // Expected chunk of samples 1..lastSample (0: the lookup fails with kNotFound); the first
  // sample of each chunk follows from the list.
  std::vector<uint32_t> chunks;
};

// Expands the expected chunk list into per-sample expectations, in sequential mode and with the
// search, and checks that the first sample of the chunk is the first sample listed for it.
TEST(SampleToChunkLookupTest, PlacesEverySampleOfTheTable) {
  const std::vector<ChunkCase> cases = {
      {"16-byte box: all in chunk 1", {}, 5, {1, 1, 1, 1, 1}},
      {"one run of 3", {{1, 3, 1}}, 8, {1, 1, 1, 2, 2, 2, 3, 3}},
      {"runs {1,2},{3,1}", {{1, 2, 1}, {3, 1, 1}}, 7, {1, 1, 2, 2, 3, 4, 5}},
      {"a run of 0 samples holds none", {{1, 2, 1}, {2, 0, 1}, {3, 3, 1}}, 6, {1, 1, 3, 3, 3, 4}},
      // The second run's chunk goes backwards: run 1 has no known end, nothing is placed.
      {"decreasing first chunk", {{1, 2, 1}, {3, 2, 1}, {2, 2, 1}}, 6, {1, 1, 2, 2, 0, 0}},
      {"first chunk 0", {{0, 2, 1}, {3, 2, 1}}, 3, {0, 0, 0}},
      {"single run of 0 samples per chunk", {{1, 0, 1}}, 2, {0, 0}},
  };
  for (const ChunkCase& c : cases) {
    for (bool sequential : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (sequential ? " (sequential)" : " (search)"));
      auto stbl = tableWithRuns(c.runs);
      SampleToChunkLookup lookup(stbl->sampleToChunk());
      lookup.setSequential(sequential);
      ASSERT_EQ(c.chunks.size(), c.lastSample);
      for (uint32_t n = 1; n <= c.lastSample; ++n) {
        SampleToChunkLookup::Location where;
        const Result r = lookup.locate(n, where);
        const uint32_t want = c.chunks[n - 1];
        if (want == 0) {
          EXPECT_EQ(r, Result::kNotFound) << "sample " << n;
          continue;
        }
        ASSERT_EQ(r, Result::kOk) << "sample " << n;
        EXPECT_EQ(where.chunk, want) << "sample " << n;
        uint32_t first = n;
        while (first > 1 && c.chunks[first - 2] == want) --first;
        EXPECT_EQ(where.firstSample, first) << "sample " << n;
      }
    }
  }
}

TEST(SampleToChunkLookupTest, ExamplesOfLongerRuns) {
  {
    auto stbl = tableWithRuns({{1, 10, 1}});
    SampleToChunkLookup lookup(stbl->sampleToChunk());
    SampleToChunkLookup::Location where;
    ASSERT_EQ(lookup.locate(25, where), Result::kOk);
    EXPECT_EQ(where.chunk, 3u);
    EXPECT_EQ(where.firstSample, 21u);
  }
  {
    auto stbl = tableWithRuns({{1, 10, 1}, {3, 5, 2}});
    EXPECT_EQ(stbl->sampleToChunk()->runs()[1].firstSample, 21u);
    SampleToChunkLookup lookup(stbl->sampleToChunk());
    SampleToChunkLookup::Location where;
    ASSERT_EQ(lookup.locate(27, where), Result::kOk);
    EXPECT_EQ(where.chunk, 4u);
    EXPECT_EQ(where.firstSample, 26u);
    EXPECT_EQ(where.descriptionIndex, 2u);
    // Back to an earlier run after a later one, in sequential mode.
    lookup.setSequential(true);
    ASSERT_EQ(lookup.locate(27, where), Result::kOk);
    ASSERT_EQ(lookup.locate(3, where), Result::kOk);
    EXPECT_EQ(where.chunk, 1u);
  }
}

TEST(SampleToChunkLookupTest, AnEntrylessBoxLargerThan16BytesPlacesNothing) {
  test::BoxWriter w;
  w.openFull("stsc", 0, 0).u32(0).u32(0).close();  // count 0 and four stray bytes
  ByteStream s;
  ASSERT_EQ(s.openMemory(w.data(), w.size()), Result::kOk);
  BoxHeader h;
  ASSERT_EQ(h.read(s), Result::kOk);
  SampleToChunkBox box(h);
  ASSERT_EQ(box.read(s), Result::kOk);
  SampleToChunkLookup lookup(&box);
  SampleToChunkLookup::Location where;
  EXPECT_EQ(lookup.locate(1, where), Result::kNotFound);
  EXPECT_EQ(lookup.samplesPerChunk(1), 0u);
}

TEST(SampleToChunkLookupTest, SamplesPerChunk) {
  struct Case {
    Runs runs;
    std::vector<uint32_t> perChunk;  // chunks 1..n
  };
  const std::vector<Case> cases = {
      {{{1, 7, 1}}, {7, 7, 7, 7}},
      // Chunks after the first chunk of the last run give 0: the index repeats the previous count.
      {{{1, 1024, 1}, {3, 512, 1}}, {1024, 1024, 512, 0, 0}},
      {{{2, 4, 1}, {3, 5, 1}}, {0, 4, 5, 0}},
      {{}, {0, 0}},
  };
  for (const Case& c : cases) {
    for (bool sequential : {true, false}) {
      auto stbl = tableWithRuns(c.runs);
      SampleToChunkLookup lookup(stbl->sampleToChunk());
      lookup.setSequential(sequential);
      for (uint32_t k = 1; k <= c.perChunk.size(); ++k) {
        EXPECT_EQ(lookup.samplesPerChunk(k), c.perChunk[k - 1]) << "chunk " << k;
      }
    }
  }
}

std::unique_ptr<SampleTableBox> tableWithSizes(std::vector<uint32_t> sizes, uint32_t constant = 0,
                                               uint32_t count = 0) {
  TrackSpec t;
  t.stsz = constant;
  t.stszCount = count;
  t.sizes = std::move(sizes);
  auto stbl = readSampleTable(t);
  EXPECT_NE(stbl, nullptr);
  EXPECT_NE(stbl->sampleSize(), nullptr);
  return stbl;
}

TEST(SampleSizeLookupTest, RunningOffsetInsideChunks) {
  auto stbl = tableWithSizes({10, 20, 30, 40, 50});
  SampleSizeLookup lookup(stbl->sampleSize());
  // Chunks [1..3] and [4..5], asked in order: {sample, chunk first, offset, size}.
  struct Step {
    uint32_t n, s;
    uint64_t offset;
    uint32_t size;
  };
  const std::vector<Step> steps = {
      {1, 1, 0, 10}, {2, 1, 10, 20}, {2, 1, 10, 20},  // the same sample twice
      {3, 1, 30, 30}, {4, 4, 0, 40},  {5, 4, 40, 50}, {3, 1, 30, 30},  // back into the first chunk
      {5, 4, 40, 50}, {2, 1, 10, 20},
  };
  for (const Step& st : steps) {
    uint64_t offset = 99;
    uint32_t size = 99;
    ASSERT_EQ(lookup.offsetInChunk(st.n, st.s, offset, size), Result::kOk) << st.n;
    EXPECT_EQ(offset, st.offset) << "sample " << st.n;
    EXPECT_EQ(size, st.size) << "sample " << st.n;
  }
}

TEST(SampleSizeLookupTest, ConstantSizeAndRefusedNumbers) {
  auto stbl = tableWithSizes({}, 100, 9);
  SampleSizeLookup lookup(stbl->sampleSize());
  uint64_t offset = 0;
  uint32_t size = 0;
  ASSERT_EQ(lookup.offsetInChunk(7, 5, offset, size), Result::kOk);
  EXPECT_EQ(offset, 200u);
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(lookup.offsetInChunk(10, 5, offset, size), Result::kInvalidArgument);  // above count
  EXPECT_EQ(lookup.offsetInChunk(7, 0, offset, size), Result::kNotFound);
  EXPECT_EQ(lookup.offsetInChunk(7, 8, offset, size), Result::kNotFound);
  SampleSizeLookup none(nullptr);
  EXPECT_EQ(none.offsetInChunk(1, 1, offset, size), Result::kNoMemory);
}

std::vector<uint32_t> deltas(const Pairs& table, int calls) {
  TrackSpec t;
  t.stts = table;
  auto stbl = readSampleTable(t);
  TimeToSampleIterator it(stbl->timeToSample());
  std::vector<uint32_t> out;
  for (int i = 0; i < calls; ++i) out.push_back(it.next());
  return out;
}

TEST(TimeToSampleIteratorTest, EachRunAnswersItsCount) {
  EXPECT_EQ(deltas({{3, 1000}, {1, 500}}, 4), (std::vector<uint32_t>{1000, 1000, 1000, 500}));
  // Past the table the last delta repeats.
  EXPECT_EQ(deltas({{1, 7}, {2, 9}}, 5), (std::vector<uint32_t>{7, 9, 9, 9, 9}));
  // A run of 0 samples answers no call.
  EXPECT_EQ(deltas({{2, 10}, {0, 99}, {1, 20}}, 3), (std::vector<uint32_t>{10, 10, 20}));
  EXPECT_EQ(deltas({{1, 40}}, 3), (std::vector<uint32_t>{40, 40, 40}));
  EXPECT_EQ(deltas({}, 2), (std::vector<uint32_t>{0, 0}));
  TimeToSampleIterator none(nullptr);
  EXPECT_EQ(none.next(), 0u);
}

TEST(CompositionOffsetIteratorTest, NextAndStepBack) {
  TrackSpec t;
  t.ctts = Pairs{{1, 100}, {1, 300}, {2, 0}, {1, 0xFFFFFE00}};  // the last is -512
  auto stbl = readSampleTable(t);
  CompositionOffsetIterator it(stbl->compositionOffset());
  EXPECT_EQ(it.next(), 100);
  EXPECT_EQ(it.next(), 300);
  it.stepBack();
  EXPECT_EQ(it.next(), 300);
  EXPECT_EQ(it.next(), 0);
  EXPECT_EQ(it.next(), 0);
  it.stepBack();
  EXPECT_EQ(it.next(), 0);
  EXPECT_EQ(it.next(), -512);
  EXPECT_EQ(it.next(), 0);  // past the table
  it.stepBack();            // nothing was consumed by the last call
  EXPECT_EQ(it.next(), 0);

  TrackSpec one;
  one.ctts = Pairs{{2, 40}};
  auto single = readSampleTable(one);
  CompositionOffsetIterator only(single->compositionOffset());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(only.next(), 40);
  only.stepBack();
  EXPECT_EQ(only.next(), 40);
}

TEST(SyncSampleLookupTest, GreatestAtOrBeforeAndIsSync) {
  TrackSpec t;
  t.stss = std::vector<uint32_t>{1, 31, 61};
  auto stbl = readSampleTable(t);
  SyncSampleLookup greatest(stbl->syncSample());
  SyncSampleLookup sync(stbl->syncSample());
  for (uint32_t n = 1; n <= 90; ++n) {
    const uint32_t want = n >= 61 ? 61 : n >= 31 ? 31 : 1;
    EXPECT_EQ(greatest.greatestAtOrBefore(n), want) << n;
    EXPECT_EQ(sync.isSync(n), n == 1 || n == 31 || n == 61) << n;
  }
  // Smaller numbers after larger ones start over.
  EXPECT_EQ(greatest.greatestAtOrBefore(45), 31u);
  EXPECT_EQ(greatest.greatestAtOrBefore(70), 61u);
  EXPECT_EQ(greatest.greatestAtOrBefore(0), 0u);
  EXPECT_TRUE(sync.isSync(31));
  EXPECT_FALSE(sync.isSync(30));

  TrackSpec later;
  later.stss = std::vector<uint32_t>{5};
  auto stbl2 = readSampleTable(later);
  SyncSampleLookup none(stbl2->syncSample());
  EXPECT_EQ(none.greatestAtOrBefore(4), 0u);
  // Without a table every sample is a sync sample (ISO/IEC 14496-12 8.6.2.1).
  SyncSampleLookup absent(nullptr);
  EXPECT_TRUE(absent.isSync(2));
  EXPECT_TRUE(absent.isSync(3));
  EXPECT_EQ(absent.greatestAtOrBefore(3), 0u);
}

TEST(SampleTableLookupsTest, GetSampleCombinesTheTables) {
  TrackSpec t;
  t.stsc = Runs{{1, 2, 1}};
  t.sizes = {10, 20, 30, 40, 50};
  t.chunks = std::vector<uint64_t>{0x100000000ull, 0x200000010ull, 0x300000000ull};
  t.co64 = true;
  t.stts = Pairs{{4, 1000}, {1, 500}};
  t.stss = std::vector<uint32_t>{1, 4};
  auto stbl = readSampleTable(t);
  ASSERT_NE(stbl, nullptr);
  SampleTableLookups lookups(stbl.get());
  lookups.setSequential(true);
  struct Want {
    uint64_t offset, syncOffset;
    uint32_t size, duration;
  };
  const std::vector<Want> want = {
      {0x100000000ull, 0x100000000ull, 10, 1000}, {0x10000000Aull, 0x100000000ull, 20, 1000},
      {0x200000010ull, 0x100000000ull, 30, 1000}, {0x200000010ull + 30, 0x200000010ull + 30, 40, 1000},
      {0x300000000ull, 0x200000010ull + 30, 50, 500},
  };
  for (uint32_t n = 1; n <= want.size(); ++n) {
    SampleLocation loc;
    ASSERT_EQ(lookups.getSample(n, loc), Result::kOk) << n;
    EXPECT_EQ(loc.offset, want[n - 1].offset) << n;
    EXPECT_EQ(loc.syncOffset, want[n - 1].syncOffset) << n;
    EXPECT_EQ(loc.size, want[n - 1].size) << n;
    EXPECT_EQ(loc.duration, want[n - 1].duration) << n;
  }
  EXPECT_EQ(lookups.placeableSamples(), 5u);
}

TEST(SampleTableLookupsTest, ChunkOffsetsAndFailures) {
  TrackSpec t;
  t.stsc = Runs{{1, 1, 1}};
  t.sizes = {8, 8, 8};
  t.chunks = std::vector<uint64_t>{0xFFFFFFF0u, 16};  // 'stco' values are zero-extended
  auto stbl = readSampleTable(t);
  SampleTableLookups lookups(stbl.get());
  EXPECT_EQ(lookups.chunkOffset(1), 0xFFFFFFF0ull);
  EXPECT_EQ(lookups.chunkOffset(2), 16u);
  EXPECT_EQ(lookups.chunkOffset(3), std::nullopt);
  EXPECT_EQ(lookups.chunkOffset(0), std::nullopt);
  SampleLocation loc;
  ASSERT_EQ(lookups.getSample(1, loc), Result::kOk);
  EXPECT_EQ(loc.offset, 0xFFFFFFF0ull);
  EXPECT_EQ(loc.syncOffset, 0u);  // no sync-sample table
  ASSERT_EQ(lookups.getSample(2, loc), Result::kOk);
  // Sample 3 lies in chunk 3, which the chunk offset table does not hold.
  EXPECT_EQ(lookups.getSample(3, loc), Result::kNotFound);
  EXPECT_EQ(lookups.placeableSamples(), 3u);  // a size table held in memory is its own bound

  // A chunk offset that leaves no room for the sample in 64 bits.
  TrackSpec huge;
  huge.stsc = Runs{{1, 2, 1}};
  huge.sizes = {8, 8};
  huge.chunks = std::vector<uint64_t>{0xFFFFFFFFFFFFFFF4ull};
  huge.co64 = true;
  auto stbl2 = readSampleTable(huge);
  SampleTableLookups overflow(stbl2.get());
  EXPECT_EQ(overflow.getSample(1, loc), Result::kOk);
  EXPECT_EQ(overflow.getSample(2, loc), Result::kInvalidArgument);

  TrackSpec missing;
  missing.stsc.reset();
  missing.sizes = {8};
  auto stbl3 = readSampleTable(missing);
  SampleTableLookups noChunks(stbl3.get());
  EXPECT_EQ(noChunks.getSample(1, loc), Result::kNoMemory);
  TrackSpec noSizes;
  noSizes.stsz.reset();
  auto stbl4 = readSampleTable(noSizes);
  SampleTableLookups noSizeTable(stbl4.get());
  EXPECT_EQ(noSizeTable.getSample(1, loc), Result::kNoMemory);
}

TEST(SampleTableLookupsTest, PlaceableSamplesBoundsConstantSizes) {
  TrackSpec t;
  t.stsz = 100;
  t.stszCount = 3000000000u;
  t.stsc = Runs{{1, 4, 1}, {3, 2, 1}};
  t.chunks = std::vector<uint64_t>{0, 400, 800};
  auto stbl = readSampleTable(t);
  SampleTableLookups lookups(stbl.get());
  EXPECT_EQ(lookups.placeableSamples(), 10u);  // chunks 1, 2: 4 each; chunk 3: 2

  // The third run goes backwards: only the samples before the second run (1..8) are placed.
  t.stsc = Runs{{1, 4, 1}, {3, 2, 1}, {2, 2, 1}};
  auto cut = readSampleTable(t);
  EXPECT_EQ(SampleTableLookups(cut.get()).placeableSamples(), 8u);

  t.stsc = Runs{};  // every sample in chunk 1: nothing bounds them
  auto stbl2 = readSampleTable(t);
  EXPECT_EQ(SampleTableLookups(stbl2.get()).placeableSamples(), std::nullopt);
  t.stsc = Runs{{1, 4, 1}};
  t.chunks.reset();
  auto stbl3 = readSampleTable(t);
  EXPECT_EQ(SampleTableLookups(stbl3.get()).placeableSamples(), std::nullopt);
}

// The sequential pass answers samples inside the chunk of the previous one without asking the chunk
// tables again. Over random tables, sound and not (runs of 0 samples, runs going backwards, chunk
// tables too short, offsets near 2^64, constant sizes, sync tables out of order), it must answer
// exactly as the searching lookups do, failures included, and tell sync samples as the sync
// lookup alone does. Where the tables allow the pass in order, that pass must answer the same up to
// its first failure, which can only be the end of 64-bit offsets.
TEST(SampleTableLookupsTest, SequentialPassAnswersAsTheSearch) {
  std::mt19937 rng(20261222);
  auto pick = [&](uint32_t lo, uint32_t hi) {
    return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
  };
  int inOrderPasses = 0;
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    TrackSpec t;
    const uint32_t samples = pick(1, 40);
    Runs runs;
    uint32_t chunk = 1;
    const uint32_t runCount = pick(0, 4);
    for (uint32_t r = 0; r < runCount; ++r) {
      // Mostly increasing first chunks; now and then one that repeats, goes back or is 0.
      const uint32_t kind = pick(0, 9);
      const uint32_t first = kind == 0 ? 0 : kind == 1 ? (chunk > 1 ? chunk - 1 : chunk) : chunk;
      runs.push_back({first, pick(0, 9) == 0 ? 0u : pick(1, 6), 1});
      chunk = first + pick(1, 4);
    }
    t.stsc = runs;
    if (pick(0, 3) == 0) {
      t.stsz = pick(1, 100);
      t.stszCount = samples;
    } else {
      for (uint32_t n = 0; n < samples; ++n) t.sizes.push_back(pick(0, 3) == 0 ? 0u : pick(1, 1000));
    }
    std::vector<uint64_t> chunks;
    const uint32_t chunkCount = pick(0, samples + 2);
    const bool high = pick(0, 7) == 0;
    for (uint32_t k = 0; k < chunkCount; ++k) {
      chunks.push_back(high ? UINT64_MAX - pick(0, 3000) : uint64_t{pick(0, 100000)});
    }
    t.chunks = chunks;
    t.co64 = high || pick(0, 1) == 0;
    t.stts = Pairs{{samples / 2 + 1, 1000}, {samples, 500}};
    // Sync tables in order, with repeats, and out of order.
    const uint32_t syncKind = pick(0, 3);
    if (syncKind == 1) t.stss = std::vector<uint32_t>{1, samples / 2 + 1};
    if (syncKind == 2) t.stss = std::vector<uint32_t>{1, 2, 2, samples / 2 + 1, samples};
    if (syncKind == 3) t.stss = std::vector<uint32_t>{samples / 2 + 1, 1, samples, 2};
    auto stbl = readSampleTable(t);
    ASSERT_NE(stbl, nullptr);
    SampleTableLookups sequential(stbl.get());
    sequential.setSequential(true);
    SampleTableLookups searching(stbl.get());
    SyncSampleLookup sync(stbl->syncSample());
    // The pass in order, where the tables allow it, over the first `count` samples up to the first
    // failure (only the end of 64-bit offsets can stop it).
    const uint32_t count = pick(0, samples);
    SampleTableLookups inOrder(stbl.get());
    const bool taken = inOrder.beginInOrder(count);
    inOrderPasses += taken ? 1 : 0;
    bool inOrderEnded = false;
    for (uint32_t n = 1; n <= samples + 2; ++n) {
      SCOPED_TRACE(n);
      SampleLocation a;
      SampleLocation b;
      const Result ra = sequential.getSample(n, a);
      const Result rb = searching.getSample(n, b);
      ASSERT_EQ(ra, rb);
      EXPECT_EQ(sequential.isSyncSample(n), sync.isSync(n));
      if (taken && n <= count && !inOrderEnded) {
        SampleLocation c;
        bool isSync = false;
        const Result rc = inOrder.nextInOrder(c, isSync);
        ASSERT_EQ(rc, ra);
        ASSERT_TRUE(rc == Result::kOk || rc == Result::kInvalidArgument) << static_cast<int>(rc);
        inOrderEnded = isError(rc);
        if (!inOrderEnded) {
          EXPECT_EQ(c.offset, a.offset);
          EXPECT_EQ(c.size, a.size);
          EXPECT_EQ(c.duration, a.duration);
          EXPECT_EQ(c.syncOffset, a.syncOffset);
          EXPECT_EQ(isSync, sync.isSync(n));
        }
      }
      if (isError(ra)) continue;
      EXPECT_EQ(a.offset, b.offset);
      EXPECT_EQ(a.size, b.size);
      EXPECT_EQ(a.duration, b.duration);
      EXPECT_EQ(a.syncOffset, b.syncOffset);
    }
  }
  // The tables are sound often enough for the pass in order to be compared.
  EXPECT_GT(inOrderPasses, 100);
}

}  // namespace
}  // namespace mp4demux
