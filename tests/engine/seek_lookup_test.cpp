// The seek path's lookups against the linear walks that define them: on hand-made tables of the odd
// cases, on large random tables, on indexes the engine builds from movies written byte by byte
// (repeated display numbers, equal and descending offsets, shared track ids, PCM chunks) and on
// every sample of every real file in tests/data; and whole seeks through the FileDemuxer against
// the same walks.
#include "engine/seek_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/file_demuxer.h"
#include "engine/movie_reader.h"
#include "engine/readers_fixture.h"
#include "engine/sample_index.h"
#include "engine/track_context.h"
#include "index_fixture.h"
#include "support/packed_index.h"
#include "io/fourcc.h"
#include "support/box_writer.h"
#include "support/test_data.h"

namespace {

// Set by a test to make nothrow array allocations fail: the seek tables are allocated that way.
bool failNothrowArrays = false;

}  // namespace

// Otherwise the ordinary allocation (through the throwing form, so that sanitizers pair it with
// delete[] as usual).
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
  if (failNothrowArrays) return nullptr;
  try {
    return ::operator new[](bytes);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

namespace mp4demux {

void PrintTo(const PcmChunk& c, std::ostream* os) {
  *os << "{chunk " << c.chunk << ", frames before " << c.framesBefore << "}";
}

namespace {

using test::MemorySource;
using test::Pairs;
using test::Runs;
using test::TrackSpec;

using Entries = std::span<const SampleEntry>;

// Counts disagreements and keeps the first few, so that a fault reports a handful of lines
// instead of thousands.
class Disagreements {
 public:
  template <typename T>
  void check(const T& fast, const T& linear, const std::function<std::string()>& what) {
    ++checked_;
    if (fast == linear) return;
    if (++count_ <= 5) {
      first_ << what() << ": fast " << ::testing::PrintToString(fast) << ", linear "
             << ::testing::PrintToString(linear) << "\n";
    }
  }
  uint64_t count() const { return count_; }
  uint64_t checked() const { return checked_; }
  std::string first() const { return first_.str(); }

 private:
  uint64_t count_ = 0;
  uint64_t checked_ = 0;
  std::ostringstream first_;
};

#define EXPECT_AGREES(d)                       \
  do {                                         \
    EXPECT_GT((d).checked(), 0u);              \
    EXPECT_EQ((d).count(), 0u) << (d).first(); \
  } while (0)

// A context's searches, asked the fast way or by the linear walk, with the answer as an optional
// (none for kNotFound).
enum class Way { kFast, kLinear };

template <typename T>
std::optional<T> answer(Result r, const T& found) {
  EXPECT_TRUE(r == Result::kOk || r == Result::kNotFound) << toInt(r);
  return r == Result::kOk ? std::optional<T>(found) : std::nullopt;
}

std::optional<uint32_t> entryOf(const TrackContext& t, Way way, uint64_t k) {
  uint32_t i = 0;
  const Result r = way == Way::kFast ? t.findEntry(k, &i) : t.findEntryLinear(k, &i);
  return answer(r, i);
}

std::optional<uint32_t> startOf(const TrackContext& t, Way way, uint32_t from, uint64_t position) {
  uint32_t i = 0;
  const Result r =
      way == Way::kFast ? t.findStartEntry(from, position, &i) : t.findStartEntryLinear(from, position, &i);
  return answer(r, i);
}

std::optional<PcmChunk> chunkOf(const TrackContext& t, Way way, uint64_t frame) {
  PcmChunk c;
  const Result r = way == Way::kFast ? t.findPcmChunk(frame, &c) : t.findPcmChunkLinear(frame, &c);
  return answer(r, c);
}

std::vector<SampleEntry> entriesOf(const TrackContext& t) {
  const SampleIndex* index = t.sampleIndex();
  return index != nullptr ? unpacked(*index) : std::vector<SampleEntry>{};
}

// Display numbers worth asking for: every one in the table, the next one up, the same with bit 32
// set (which must never match), and the ends of the range.
std::vector<uint64_t> displayCandidates(Entries all) {
  std::vector<uint64_t> ks = {0, 1, UINT32_MAX, uint64_t{1} << 32, UINT64_MAX};
  for (const SampleEntry& e : all) {
    ks.push_back(e.displayIndex);
    ks.push_back(uint64_t{e.displayIndex} + 1);
    ks.push_back((uint64_t{1} << 32) + e.displayIndex);
  }
  std::sort(ks.begin(), ks.end());
  ks.erase(std::unique(ks.begin(), ks.end()), ks.end());
  return ks;
}

// Start positions worth walking back to from entry `from`: its offset and seek point, the offsets
// of its neighbours and of both ends of the table, and positions that are no entry's. With
// `everyOffset`, every offset of the table as well.
std::vector<uint64_t> startCandidates(Entries all, uint32_t from, bool everyOffset) {
  std::vector<uint64_t> ps = {0, 1, UINT64_MAX};
  if (!all.empty()) {
    ps.push_back(all.front().offset);
    ps.push_back(all.back().offset);
  }
  if (from < all.size()) {
    const SampleEntry& e = all[from];
    ps.insert(ps.end(), {e.offset, e.syncOffset, e.offset + 1, e.offset - 1});
    if (from > 0) ps.push_back(all[from - 1].offset);
    if (from + 1 < all.size()) ps.push_back(all[from + 1].offset);
  }
  if (everyOffset)
    for (const SampleEntry& e : all) ps.push_back(e.offset);
  return ps;
}

// Frame numbers worth asking for: around every chunk boundary of the track and the ends.
std::vector<uint64_t> frameCandidates(Entries all, uint32_t trackId) {
  std::vector<uint64_t> fs = {0, 1, uint64_t{1} << 32, UINT64_MAX};
  uint64_t total = 0;
  for (const SampleEntry& e : all) {
    if (e.trackId != trackId) continue;
    total += e.duration;  // a PCM chunk's frames
    fs.insert(fs.end(), {total - 1, total, total + 1});
  }
  return fs;
}

// Every search of context `t` against its linear walk. The PCM search is also asked with chunk
// limits around the track's number of chunks.
void compareSearches(TrackContext& t, Disagreements& d, bool everyOffset = false) {
  const std::vector<SampleEntry> all = entriesOf(t);
  for (const uint64_t k : displayCandidates(all)) {
    d.check(entryOf(t, Way::kFast, k), entryOf(t, Way::kLinear, k),
            [&] { return "display " + std::to_string(k); });
  }
  const uint32_t n = static_cast<uint32_t>(all.size());
  std::vector<uint32_t> froms;
  for (uint32_t from = 0; from <= n; ++from) froms.push_back(from);
  froms.push_back(UINT32_MAX);
  for (const uint32_t from : froms) {
    for (const uint64_t p : startCandidates(all, from, everyOffset)) {
      d.check(startOf(t, Way::kFast, from, p), startOf(t, Way::kLinear, from, p),
              [&] { return "back from " + std::to_string(from) + " to " + std::to_string(p); });
    }
  }
  const uint64_t kept = t.info().sampleCount;
  uint64_t chunks = 0;
  for (const SampleEntry& e : all) chunks += e.trackId == t.trackId() ? 1 : 0;
  for (const uint64_t limit :
       {kept, uint64_t{0}, uint64_t{1}, chunks / 2, chunks, chunks + 1, uint64_t{UINT64_MAX}}) {
    t.mutableInfo().sampleCount = limit;
    for (const uint64_t f : frameCandidates(all, t.trackId())) {
      d.check(chunkOf(t, Way::kFast, f), chunkOf(t, Way::kLinear, f),
              [&] { return "frame " + std::to_string(f) + " of " + std::to_string(limit) + " chunks"; });
    }
  }
  t.mutableInfo().sampleCount = kept;
}

// A track context over `index` for track `trackId`, as the movie reader makes one.
std::unique_ptr<TrackContext> contextFor(SampleIndex& index, uint32_t handler, uint32_t codec,
                                         uint32_t trackId, uint64_t lowestOffset = 0) {
  std::unique_ptr<TrackContext> t = TrackContext::create(handler, lowestOffset);
  t->mutableInfo().trackId = trackId;
  t->mutableInfo().handlerType = handler;
  t->mutableInfo().codec = codec;
  t->setSampleIndex(&index);
  return t;
}

SampleEntry entry(uint32_t trackId, uint32_t display, uint64_t offset, uint32_t frames = 0) {
  SampleEntry e;
  e.trackId = trackId;
  e.decodeIndex = display;
  e.displayIndex = display;
  e.offset = offset;
  e.syncOffset = offset;
  e.size = 10;
  e.duration = frames;  // PCM: the chunk's frames
  return e;
}

// ---- Hand-made tables ------------------------------------------------------------------------

struct TableCase {
  const char* name;
  std::vector<SampleEntry> entries;
};

std::vector<TableCase> oddTables() {
  return {
      {"empty index", {}},
      {"one entry", {entry(1, 0, 100)}},
      {"track 1 absent", {entry(2, 0, 100), entry(2, 1, 110)}},
      // Track 1 shows display 1 three times and never 2; the first in index order must win.
      {"repeated display numbers",
       {entry(1, 0, 100), entry(1, 1, 110), entry(2, 1, 115), entry(1, 1, 120), entry(1, 3, 130),
        entry(1, 1, 140), entry(2, 0, 150)}},
      {"display numbers with gaps and out of order",
       {entry(1, 5, 100), entry(1, 0, 110), entry(1, 9, 120), entry(1, 2, 130), entry(1, 0, 140)}},
      {"display numbers at the top of 32 bits",
       {entry(1, UINT32_MAX, 100), entry(1, 0, 110), entry(1, UINT32_MAX - 1, 120)}},
      // Runs of one offset across tracks: the walk back takes the last of the run at or before
      // the wanted entry, never one after it.
      {"equal offsets across tracks",
       {entry(1, 0, 100), entry(2, 0, 100), entry(1, 1, 100), entry(2, 1, 200), entry(1, 2, 200),
        entry(1, 3, 200), entry(2, 2, 300), entry(1, 4, 400), entry(2, 3, 400)}},
      {"every entry at one offset", {entry(1, 0, 0), entry(2, 0, 0), entry(1, 1, 0), entry(1, 2, 0)}},
      // A track whose own offsets go backwards leaves the merged index unsorted.
      {"descending offsets",
       {entry(1, 0, 500), entry(2, 0, 50), entry(1, 1, 400), entry(1, 2, 400), entry(2, 1, 60),
        entry(1, 3, 300), entry(1, 4, 500), entry(2, 2, 500), entry(1, 5, 100)}},
      {"offsets beyond 32 bits",
       {entry(1, 0, uint64_t{1} << 32), entry(1, 1, (uint64_t{1} << 32) + 10), entry(1, 2, UINT64_MAX)}},
      // PCM: chunks of no frames, and a second track with the same id in between.
      {"PCM chunks",
       {entry(3, 0, 100, 1024), entry(1, 0, 150), entry(3, 1, 200, 0), entry(3, 2, 300, 1024),
        entry(3, 3, 400, 512), entry(3, 3, 450, 7), entry(3, 5, 500, UINT32_MAX)}},
      // The second of two equal display numbers sits at the position of its number in display
      // order, which must not make it the answer.
      {"repeat at its own position",
       {entry(1, 0, 100), entry(1, 2, 110), entry(1, 2, 120), entry(1, 3, 130)}},
      // Display numbers that are a permutation, in another order than the index (as B-frames
      // make them), for two interleaved tracks: each entry goes straight to its number.
      {"permutations out of index order",
       {entry(1, 2, 100), entry(2, 1, 105), entry(1, 0, 110), entry(1, 3, 120), entry(2, 0, 125),
        entry(1, 1, 130)}},
      // Every number below the count, but one twice and another never, the repeat at the last
      // entry, after the first has its place (track 1); a gap with no repeat (track 2).
      {"repeat found last, and a gap",
       {entry(1, 0, 100), entry(1, 2, 110), entry(2, 3, 115), entry(1, 1, 120), entry(2, 0, 125),
        entry(1, 2, 130), entry(2, 1, 135)}},
      // Numbers spread far wider than the count, repeated: sorted, not tabled by number.
      {"sparse display numbers, repeated",
       {entry(1, 0, 100), entry(1, 100, 110), entry(1, 100, 120), entry(1, 40, 130), entry(1, 100, 140),
        entry(1, 70, 150)}},
      // Two entries whose largest number is just below twice the count (track 1) and at it
      // (track 2): either side of where a table by number stops paying.
      {"dense and sparse by one", {entry(1, 0, 100), entry(2, 4, 110), entry(1, 3, 120), entry(2, 0, 130)}},
  };
}

TEST(SeekLookupTest, OddTablesAgreeWithTheLinearWalks) {
  for (const TableCase& c : oddTables()) {
    SCOPED_TRACE(c.name);
    std::vector<SampleEntry> entries = c.entries;
    PackedIndex packed(entries);
    SampleIndex& index = *packed;
    for (const uint32_t id : {1u, 2u, 3u, 4u}) {
      SCOPED_TRACE(id);
      for (const uint32_t handler : {fourcc("vide"), fourcc("soun")}) {
        std::unique_ptr<TrackContext> t = contextFor(index, handler, fourcc("twos"), id);
        t->mutableInfo().sampleCount = entries.size();
        Disagreements d;
        compareSearches(*t, d, /*everyOffset=*/true);
        EXPECT_AGREES(d);
      }
    }
  }
}

// The answers the rules give, spelled out, so that both versions are pinned and not only equal.
TEST(SeekLookupTest, PinnedAnswersOfTheOddCases) {
  std::vector<SampleEntry> es = oddTables()[3].entries;  // repeated display numbers
  PackedIndex pk(es);
  SeekLookup repeated(*pk, 1);
  struct EntryCase {
    uint64_t k;
    std::optional<uint32_t> want;
  };
  const EntryCase entryCases[] = {
      {0, 0u},
      {1, 1u},
      {2, std::nullopt},
      {3, 4u},
      {4, std::nullopt},
      {(uint64_t{1} << 32) + 1, std::nullopt},
      {UINT64_MAX, std::nullopt},
  };
  for (const EntryCase& c : entryCases) {
    EXPECT_EQ(repeated.findEntry(c.k), c.want) << c.k;
    EXPECT_EQ(findEntryLinear(*pk, 1, c.k), c.want) << c.k;
  }
  es = oddTables()[11].entries;  // repeat at its own position
  pk.assign(es);
  SeekLookup ownPosition(*pk, 1);
  EXPECT_EQ(ownPosition.findEntry(2), 1u);
  EXPECT_EQ(ownPosition.findEntry(3), 3u);
  EXPECT_EQ(ownPosition.findEntry(1), std::nullopt);

  es = oddTables()[12].entries;  // permutations out of index order
  pk.assign(es);
  SeekLookup permuted(*pk, 1);
  SeekLookup permuted2(*pk, 2);
  const EntryCase permutedCases[] = {
      {0, 2u}, {1, 5u}, {2, 0u}, {3, 3u}, {4, std::nullopt}, {uint64_t{1} << 32, std::nullopt},
  };
  for (const EntryCase& c : permutedCases) {
    EXPECT_EQ(permuted.findEntry(c.k), c.want) << c.k;
    EXPECT_EQ(findEntryLinear(*pk, 1, c.k), c.want) << c.k;
  }
  EXPECT_EQ(permuted2.findEntry(0), 4u);
  EXPECT_EQ(permuted2.findEntry(1), 1u);
  EXPECT_EQ(permuted2.findEntry(2), std::nullopt);
  EXPECT_EQ(permuted2.findEntry((uint64_t{1} << 32) + 1), std::nullopt);

  es = oddTables()[13].entries;  // repeat found last, and a gap
  pk.assign(es);
  SeekLookup repeatLast(*pk, 1);
  SeekLookup gap(*pk, 2);
  const EntryCase repeatLastCases[] = {
      {0, 0u}, {1, 3u}, {2, 1u}, {3, std::nullopt},
  };
  for (const EntryCase& c : repeatLastCases) {
    EXPECT_EQ(repeatLast.findEntry(c.k), c.want) << c.k;
    EXPECT_EQ(findEntryLinear(*pk, 1, c.k), c.want) << c.k;
  }
  const EntryCase gapCases[] = {
      {0, 4u}, {1, 6u}, {2, std::nullopt}, {3, 2u}, {4, std::nullopt},
  };
  for (const EntryCase& c : gapCases) {
    EXPECT_EQ(gap.findEntry(c.k), c.want) << c.k;
    EXPECT_EQ(findEntryLinear(*pk, 2, c.k), c.want) << c.k;
  }

  es = oddTables()[14].entries;  // sparse display numbers, repeated
  pk.assign(es);
  SeekLookup sparse(*pk, 1);
  const EntryCase sparseCases[] = {
      {0, 0u}, {100, 1u}, {40, 3u}, {70, 5u}, {1, std::nullopt}, {99, std::nullopt}, {101, std::nullopt},
  };
  for (const EntryCase& c : sparseCases) {
    EXPECT_EQ(sparse.findEntry(c.k), c.want) << c.k;
    EXPECT_EQ(findEntryLinear(*pk, 1, c.k), c.want) << c.k;
  }

  es = oddTables()[6].entries;  // equal offsets across tracks
  pk.assign(es);
  const SampleIndex& equal = *pk;
  SeekLookup back(equal, 1);
  struct BackCase {
    uint32_t from;
    uint64_t offset;
    std::optional<uint32_t> want;
  };
  const BackCase backCases[] = {
      {0, 100, 0u},  // the wanted entry itself at index 0
      {1, 100, 1u},  // the other track's entry counts
      {2, 100, 2u},  // the entry itself
      {5, 100, 2u},  // the last of the run before it
      {3, 200, 3u},  // the first of a run, later ones are after it
      {5, 200, 5u},           {6, 200, 5u},
      {2, 200, std::nullopt},  // the offset only comes after the wanted entry
      {8, 250, std::nullopt},  // no entry there
      {0, 300, std::nullopt},  // index 0 reached without a match
      {9, 100, std::nullopt},  // not an entry
  };
  for (const BackCase& c : backCases) {
    EXPECT_EQ(back.findOffsetBack(c.from, c.offset), c.want) << c.from << " " << c.offset;
    EXPECT_EQ(findOffsetBackLinear(equal, c.from, c.offset), c.want) << c.from << " " << c.offset;
  }

  es = oddTables()[8].entries;  // descending offsets
  pk.assign(es);
  const SampleIndex& unsorted = *pk;
  SeekLookup down(unsorted, 1);
  const BackCase downCases[] = {
      {8, 500, 7u},           {5, 500, 0u}, {3, 400, 3u},           {2, 400, 2u},
      {1, 400, std::nullopt}, {8, 100, 8u}, {7, 100, std::nullopt}, {8, 50, 1u},
  };
  for (const BackCase& c : downCases) {
    EXPECT_EQ(down.findOffsetBack(c.from, c.offset), c.want) << c.from << " " << c.offset;
    EXPECT_EQ(findOffsetBackLinear(unsorted, c.from, c.offset), c.want) << c.from << " " << c.offset;
  }

  es = oddTables()[10].entries;  // PCM chunks
  pk.assign(es);
  const SampleIndex& pcm = *pk;
  SeekLookup chunks(pcm, 3);
  struct PcmCase {
    uint64_t maxChunks;
    uint64_t frame;
    std::optional<PcmChunk> want;
  };
  const PcmCase pcmCases[] = {
      {6, 0, PcmChunk{1, 0}},
      {6, 1023, PcmChunk{1, 0}},
      {6, 1024, PcmChunk{3, 1024}},  // chunk 2 holds no frames
      {6, 2559, PcmChunk{4, 2048}},
      {6, 2560, PcmChunk{5, 2560}},  // a total equal to the frame is not enough
      {6, 2566, PcmChunk{5, 2560}},
      {6, 2567, PcmChunk{6, 2567}},
      {6, UINT64_MAX, std::nullopt},
      {4, 2559, PcmChunk{4, 2048}},
      {4, 2560, std::nullopt},  // beyond the track's chunk count
      {0, 0, std::nullopt},
  };
  for (const PcmCase& c : pcmCases) {
    EXPECT_EQ(chunks.findPcmChunk(c.maxChunks, c.frame), c.want) << c.maxChunks << " " << c.frame;
    EXPECT_EQ(findPcmChunkLinear(pcm, 3, c.maxChunks, c.frame), c.want) << c.maxChunks << " " << c.frame;
  }
}

// Large random tables: a few tracks, display numbers that repeat and skip, runs of equal offsets,
// in offset order and shuffled. Queries at random points.
TEST(SeekLookupTest, LargeRandomTablesAgreeWithTheLinearWalks) {
  std::mt19937 rng(20261222);
  for (const bool sorted : {true, false}) {
    SCOPED_TRACE(sorted ? "sorted" : "unsorted");
    std::vector<SampleEntry> es;
    uint32_t display[3] = {0, 0, 0};
    uint64_t offset = 1000;
    for (uint32_t i = 0; i < 10000; ++i) {
      const uint32_t track = 1 + rng() % 3;
      display[track - 1] += rng() % 4 == 0 ? 0 : 1 + rng() % 2;  // repeats and gaps
      offset += rng() % 3 == 0 ? 0 : rng() % 500;                // runs of one offset
      SampleEntry e = entry(track, display[track - 1], offset, rng() % 3 == 0 ? 0 : rng() % 2000);
      e.syncOffset = offset - (rng() % 2000);
      es.push_back(e);
    }
    if (!sorted) std::shuffle(es.begin(), es.end(), rng);
    PackedIndex packed(es);
    SampleIndex& index = *packed;
    const Entries all(es.data(), es.size());
    for (const uint32_t id : {1u, 2u, 3u}) {
      std::unique_ptr<TrackContext> t = contextFor(index, fourcc("soun"), fourcc("twos"), id);
      t->mutableInfo().sampleCount = es.size();
      Disagreements d;
      for (int q = 0; q < 250; ++q) {
        const uint32_t from = rng() % all.size();
        const uint64_t k = rng() % 2 == 0 ? all[rng() % all.size()].displayIndex : rng() % 40000;
        d.check(entryOf(*t, Way::kFast, k), entryOf(*t, Way::kLinear, k),
                [&] { return "display " + std::to_string(k); });
        for (const uint64_t p : startCandidates(all, from, false)) {
          d.check(startOf(*t, Way::kFast, from, p), startOf(*t, Way::kLinear, from, p),
                  [&] { return "back from " + std::to_string(from) + " to " + std::to_string(p); });
        }
        const uint64_t f = rng() % 8000000;
        d.check(chunkOf(*t, Way::kFast, f), chunkOf(*t, Way::kLinear, f),
                [&] { return "frame " + std::to_string(f); });
      }
      EXPECT_AGREES(d);
    }
  }
}

// Large tables whose display numbers are a shuffled permutation per track; the same with one
// number of one track repeated far into the table; and with the numbers spread out (three apart)
// and repeated, which sorts instead of tabling by number.
TEST(SeekLookupTest, LargePermutedTablesAgreeWithTheLinearWalk) {
  enum class Kind { kPermutation, kRepeat, kSparse };
  std::mt19937 rng(20261223);
  for (const Kind kind : {Kind::kPermutation, Kind::kRepeat, Kind::kSparse}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const uint32_t spread = kind == Kind::kSparse ? 3 : 1;
    std::vector<SampleEntry> es;
    for (uint32_t i = 0; i < 10000; ++i) es.push_back(entry(1 + rng() % 3, 0, 1000 + 10 * i));
    for (const uint32_t id : {1u, 2u, 3u}) {
      std::vector<SampleEntry*> track;
      for (SampleEntry& e : es)
        if (e.trackId == id) track.push_back(&e);
      std::vector<uint32_t> numbers(track.size());
      for (uint32_t n = 0; n < numbers.size(); ++n) numbers[n] = n * spread;
      std::shuffle(numbers.begin(), numbers.end(), rng);
      for (size_t at = 0; at < track.size(); ++at) track[at]->displayIndex = numbers[at];
      if (kind != Kind::kPermutation && id == 2)
        track[track.size() - 10]->displayIndex = track[track.size() / 3]->displayIndex;
    }
    PackedIndex packed(es);
    const SampleIndex& all = *packed;
    for (const uint32_t id : {1u, 2u, 3u}) {
      SeekLookup lookup(all, id);
      Disagreements d;
      for (int q = 0; q < 500; ++q) {
        const uint64_t k = rng() % 2 == 0 ? es[rng() % es.size()].displayIndex : rng() % (4000 * spread);
        d.check(lookup.findEntry(k), findEntryLinear(all, id, k), [&] { return "display " + std::to_string(k); });
      }
      for (const uint64_t k : {uint64_t{0}, uint64_t{1} << 32, uint64_t{UINT32_MAX}}) {
        d.check(lookup.findEntry(k), findEntryLinear(all, id, k), [&] { return "display " + std::to_string(k); });
      }
      EXPECT_AGREES(d);
    }
  }
}

// Without memory for the tables the linear walks answer, and the tables are built once memory is
// there again.
TEST(SeekLookupTest, TablesThatCannotBeAllocatedLeaveTheLinearWalks) {
  for (const TableCase& c : oddTables()) {
    SCOPED_TRACE(c.name);
    std::vector<SampleEntry> entries = c.entries;
    PackedIndex packed(entries);
    SampleIndex& index = *packed;
    for (const uint32_t id : {1u, 2u, 3u}) {
      std::unique_ptr<TrackContext> t = contextFor(index, fourcc("vide"), fourcc("twos"), id);
      t->mutableInfo().sampleCount = entries.size();
      for (const bool fail : {true, false}) {
        SCOPED_TRACE(fail ? "no memory" : "memory again");
        failNothrowArrays = fail;
        Disagreements d;
        compareSearches(*t, d, /*everyOffset=*/true);
        failNothrowArrays = false;
        EXPECT_AGREES(d);
      }
    }
  }
}

// ---- Sharing and keys ------------------------------------------------------------------------

TEST(SeekLookupTest, CopiesShareOneLookup) {
  std::vector<SampleEntry> es = oddTables()[3].entries;
  PackedIndex packed(es);
  SampleIndex& index = *packed;
  std::unique_ptr<TrackContext> t = contextFor(index, fourcc("vide"), fourcc("mp4 "), 1);
  EXPECT_EQ(t->seekLookup(), nullptr);  // nothing is made before it is needed
  std::unique_ptr<TrackContext> a = t->clone(ParserOptions{});
  std::unique_ptr<TrackContext> b = t->clone(ParserOptions{});
  ASSERT_NE(t->seekLookup(), nullptr);
  EXPECT_EQ(a->seekLookup(), t->seekLookup());
  EXPECT_EQ(b->seekLookup(), t->seekLookup());
  SeekRequest r;
  r.trackId = 1;
  r.sampleNumber = 3;
  ASSERT_EQ(a->locate(r), Result::kOk);
  EXPECT_EQ(b->seekLookup(), a->seekLookup());  // the first seek builds for all of them
  EXPECT_EQ(r.targetOffset, 130u);
  // The lookup outlives the track it was made for.
  const SeekLookup* shared = t->seekLookup();
  t.reset();
  ASSERT_EQ(b->locate(r), Result::kOk);
  EXPECT_EQ(b->seekLookup(), shared);
  EXPECT_EQ(r.targetOffset, 130u);
}

TEST(SeekLookupTest, AnotherIndexOrTrackIdGetsItsOwnLookup) {
  std::vector<SampleEntry> first = {entry(1, 0, 100), entry(1, 1, 200), entry(2, 1, 300)};
  std::vector<SampleEntry> second = {entry(1, 1, 700), entry(1, 0, 800)};
  PackedIndex packedOne(first);
  PackedIndex packedTwo(second);
  SampleIndex& one = *packedOne;
  SampleIndex& two = *packedTwo;
  std::unique_ptr<TrackContext> t = contextFor(one, fourcc("soun"), fourcc("aac "), 1);
  std::unique_ptr<TrackContext> copy = t->clone(ParserOptions{});
  uint32_t i = 0;
  ASSERT_EQ(t->findEntry(1, &i), Result::kOk);
  EXPECT_EQ(i, 1u);
  t->setSampleIndex(&two);
  ASSERT_EQ(t->findEntry(1, &i), Result::kOk);
  EXPECT_EQ(i, 0u);
  EXPECT_NE(t->seekLookup(), copy->seekLookup());
  ASSERT_EQ(copy->findEntry(1, &i), Result::kOk);  // the copy keeps the first index
  EXPECT_EQ(i, 1u);
  // Another track id over the same entries, then another count: the tables follow.
  copy->mutableInfo().trackId = 2;
  ASSERT_EQ(copy->findEntry(1, &i), Result::kOk);
  EXPECT_EQ(i, 2u);
  EXPECT_EQ(copy->findEntry(0, &i), Result::kNotFound);
  one.count = 2;
  EXPECT_EQ(copy->findEntry(1, &i), Result::kNotFound);
}

TEST(SeekLookupRefTest, CountsItsReferences) {
  PackedIndex pk({entry(1, 0, 100)});
  SeekLookupRef a(new SeekLookup(*pk, 1));
  EXPECT_EQ(a.useCount(), 1u);
  {
    SeekLookupRef b = a;
    SeekLookupRef c;
    EXPECT_FALSE(c);
    c = b;
    EXPECT_EQ(a.useCount(), 3u);
    EXPECT_EQ(c.get(), a.get());
    const SeekLookupRef& same = c;
    c = same;  // assignment to itself keeps the count
    EXPECT_EQ(a.useCount(), 3u);
  }
  EXPECT_EQ(a.useCount(), 1u);
  a = SeekLookupRef();
  EXPECT_EQ(a.useCount(), 0u);
}

// ---- Files through the engine ----------------------------------------------------------------

// One seek as the linear walks define it: the result and the request's outputs.
struct Seek {
  Result result = Result::kNotFound;
  SeekRequest request;
};

std::string describe(const Seek& s) {
  const SeekRequest& r = s.request;
  std::ostringstream o;
  o << std::hexfloat << toInt(s.result) << " sync " << r.syncDisplayIndex << "/" << r.syncDecodeIndex << " @"
    << r.syncOffset << " t" << r.syncTime << " target " << r.targetDisplayIndex << "/" << r.targetDecodeIndex
    << " @" << r.targetOffset << " t" << r.targetTime;
  return o.str();
}

// A seek of track `info` to k by the linear walks, with the engine's arithmetic. `pending` is the
// track copy's pending start position, carried from seek to seek as the copy carries it.
Seek linearSeek(const SampleIndex& all, const TrackInfo& info, uint64_t k, uint64_t& pending) {
  const uint32_t ts = info.timescale;
  Seek s;
  SeekRequest& r = s.request;
  r.trackId = info.trackId;
  r.sampleNumber = k;
  const bool pcm = info.handlerType != fourcc("vide") && info.codec == fourcc("twos");
  std::optional<PcmChunk> chunk;
  if (pcm) {
    chunk = findPcmChunkLinear(all, info.trackId, info.sampleCount, k);
    if (!chunk) return s;
  }
  const std::optional<uint32_t> ti = findEntryLinear(all, info.trackId, pcm ? chunk->chunk - 1 : k);
  if (!ti) return s;
  const SampleEntry t = all[*ti];
  if (info.handlerType != fourcc("vide")) {
    pending = t.offset;
    r.targetTime = r.syncTime = ticksFromUnits(t.decodeTime, ts);
    r.targetDisplayIndex = r.syncDisplayIndex = t.displayIndex;
    r.targetDecodeIndex = r.syncDecodeIndex = t.decodeIndex;
    r.targetOffset = r.syncOffset = t.offset;
    if (pcm) {
      r.targetDisplayIndex = r.targetDecodeIndex = static_cast<uint32_t>(k);
      r.syncDisplayIndex = r.syncDecodeIndex = static_cast<uint32_t>(chunk->framesBefore);
    }
    s.result = Result::kOk;
    return s;
  }
  if (t.syncOffset != 0) pending = t.syncOffset;
  r.targetTime = ticksFromUnits(t.decodeTime + t.compOffset, ts);
  r.targetDisplayIndex = t.displayIndex;
  r.targetDecodeIndex = t.decodeIndex;
  r.targetOffset = t.offset;
  const std::optional<uint32_t> si = findOffsetBackLinear(all, *ti, pending);
  if (!si) return s;
  const SampleEntry e = all[*si];
  r.syncTime = ticksFromUnits(e.compOffset + e.decodeTime, ts);
  r.syncDisplayIndex = e.displayIndex;
  r.syncDecodeIndex = e.decodeIndex;
  r.syncOffset = e.offset;
  s.result = Result::kOk;
  return s;
}

// A file read twice from memory: by a FileDemuxer as the layers above use it, and by a movie
// reader into an index of the test's own (the same build), which the test reads entry by entry.
class ReadFile {
 public:
  explicit ReadFile(const std::vector<uint8_t>& bytes) : source_(bytes), referenceSource_(bytes) {
    const OpenOptions openOptions{true, true};  // as the layers above open files
    opened_ = demuxer_.open(&source_, &openOptions);
    MovieReader reader;
    EXPECT_EQ(reader.initialise(&scratch_, &referenceSource_, &index_, &openOptions, nullptr), Result::kOk);
    EXPECT_EQ(reader.readMovie(movie_), opened_);
    int32_t count = 0;
    EXPECT_EQ(demuxer_.getTrackCount(&count), Result::kOk);
    for (int32_t i = 0; i < count; ++i) {
      TrackInfo info;
      EXPECT_EQ(demuxer_.getTrackInfo(i, &info), Result::kOk);
      std::free(info.config);  // the default host callbacks allocate with malloc
      info.config = nullptr;
      info.configSize = 0;
      infos_.push_back(info);
    }
  }
  ~ReadFile() {
    EXPECT_EQ(demuxer_.close(), Result::kOk);
    EXPECT_EQ(scratch_.close(), Result::kOk);
    releaseSampleIndex(index_, HostCallbacks{}.withDefaults());
  }
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;

  Result opened() const { return opened_; }
  FileDemuxer& demuxer() { return demuxer_; }
  std::vector<SampleEntry> entries() const { return unpacked(index_); }
  const SampleIndex& index() const { return index_; }
  const std::vector<TrackInfo>& infos() const { return infos_; }

  // The track's lowest offset, where its contexts start.
  uint64_t lowestOffset(uint32_t trackId) const {
    uint64_t lowest = INT64_MAX;
    for (const SampleEntry& e : entries())
      if (e.trackId == trackId) lowest = std::min(lowest, e.offset);
    return lowest;
  }
  // A context over the test's index like the engine's own for track i.
  std::unique_ptr<TrackContext> track(size_t i) {
    const TrackInfo& info = infos_[i];
    std::unique_ptr<TrackContext> t = TrackContext::create(info.handlerType, lowestOffset(info.trackId));
    t->mutableInfo() = info;
    t->setSampleIndex(&index_);
    return t;
  }

 private:
  MemorySource source_;
  MemorySource referenceSource_;
  FileDemuxer demuxer_;
  FileDemuxer scratch_;  // takes the reference reader's tracks
  SampleIndex index_;
  MovieInfo movie_;
  Result opened_ = Result::kOk;
  std::vector<TrackInfo> infos_;
};

// Every search of every track against its linear walk; then every display number of every track
// (and the frame numbers around every PCM chunk boundary) sought through the FileDemuxer on two
// parsers, one in each direction, against the linear seek. The FileDemuxer's parsers share their
// lookups, so the second parser uses the tables the first one built.
void checkFile(ReadFile& f, bool everyOffset) {
  ASSERT_EQ(f.opened(), Result::kOk);
  ASSERT_FALSE(f.infos().empty());
  const std::vector<SampleEntry> all = f.entries();
  for (size_t i = 0; i < f.infos().size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "track " << f.infos()[i].trackId);
    std::unique_ptr<TrackContext> t = f.track(i);
    Disagreements d;
    compareSearches(*t, d, everyOffset);
    EXPECT_AGREES(d);
  }
  const int32_t parsers[] = {f.demuxer().createParser(nullptr), f.demuxer().createParser(nullptr)};
  ASSERT_EQ(parsers[0], 1);
  ASSERT_EQ(parsers[1], 2);
  for (int p = 0; p < 2; ++p) {
    SCOPED_TRACE(::testing::Message() << "parser " << parsers[p]);
    Disagreements d;
    std::vector<uint64_t> pending;
    for (const TrackInfo& info : f.infos()) pending.push_back(f.lowestOffset(info.trackId));
    for (size_t i = 0; i < f.infos().size(); ++i) {
      const TrackInfo& info = f.infos()[i];
      // A second track with an id already seen is never reached by a seek.
      if (std::find_if(f.infos().begin(), f.infos().begin() + i, [&](const TrackInfo& o) {
            return o.trackId == info.trackId;
          }) != f.infos().begin() + i)
        continue;
      std::vector<uint64_t> ks =
          info.codec == fourcc("twos") ? frameCandidates(all, info.trackId) : displayCandidates(all);
      if (p == 1) std::reverse(ks.begin(), ks.end());
      for (const uint64_t k : ks) {
        const Seek want = linearSeek(f.index(), info, k, pending[i]);
        Seek got;
        got.request.trackId = info.trackId;
        got.request.sampleNumber = k;
        got.result = f.demuxer().seek(parsers[p], &got.request);
        d.check(describe(got), describe(want),
                [&] { return "seek of track " + std::to_string(info.trackId) + " to " + std::to_string(k); });
      }
    }
    EXPECT_AGREES(d);
  }
}

struct RealFile {
  const char* name;
  size_t tracks;
};

const RealFile kRealFiles[] = {
    {"aac_only.m4a", 1},
    {"amr_nb.3gp", 1},
    {"amr_wb.3gp", 1},
    {"h263.3gp", 1},
    {"h264_30000.mov", 2},
    {"h264_90k.mp4", 1},
    {"h264_aac.mp4", 2},
    {"h264_moovlast.mp4", 2},
    {"mjpeg2000.mov", 1},
    {"mp3.mp4", 1},
    {"mp3_22k.mp4", 1},
    {"mpeg2.mp4", 1},
    {"mpeg1.mp4", 1},
    {"jpeg2000_mp4v.mp4", 1},
    {"mpeg4.mp4", 1},
    {"pcm_twos.mov", 2},
    {"split/aac_only_seg1.m4a", 1},
    {"split/aac_only_seg2.m4a", 1},
    {"split/aac_only_seg3.m4a", 1},
    {"split/h264_aac_seg1.mp4", 2},
    {"split/h264_aac_seg2.mp4", 2},
};

TEST(SeekLookupFilesTest, EverySampleOfEveryRealFile) {
  for (const RealFile& c : kRealFiles) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = test::readFile(test::dataPath(c.name));
    ASSERT_FALSE(bytes.empty());
    ReadFile f(bytes);
    EXPECT_EQ(f.infos().size(), c.tracks);
    checkFile(f, /*everyOffset=*/false);
  }
}

// Movies written byte by byte, with what makes the searches interesting.
TrackSpec videoTrack(uint32_t id, std::vector<uint32_t> sizes, std::vector<uint64_t> chunks, Runs runs) {
  TrackSpec t;
  t.trackId = id;
  t.stts = Pairs{{static_cast<uint32_t>(sizes.size()), 100}};
  t.sizes = std::move(sizes);
  t.chunks = std::move(chunks);
  t.stsc = std::move(runs);
  return t;
}

TrackSpec amrTrack(uint32_t id, std::vector<uint64_t> chunks) {
  TrackSpec t;
  t.handler = "soun";
  t.format = "samr";
  t.trackId = id;
  t.stts = Pairs{{static_cast<uint32_t>(chunks.size()), 160}};
  t.stsz = 32;
  t.stszCount = static_cast<uint32_t>(chunks.size());
  t.stsc = Runs{{1, 1, 1}};
  t.chunks = std::move(chunks);
  return t;
}

TrackSpec pcmTrack(uint32_t id, Runs runs, std::vector<uint64_t> chunks, uint32_t samples) {
  TrackSpec t;
  t.handler = "soun";
  t.format = "twos";
  t.trackId = id;
  t.channels = 2;
  t.sampleBits = 16;
  t.sampleRate = 8000;
  t.stsz = 1;
  t.stszCount = samples;
  t.stts = Pairs{{samples, 1}};
  t.stsc = std::move(runs);
  t.chunks = std::move(chunks);
  return t;
}

std::vector<uint8_t> fileOf(const std::vector<TrackSpec>& tracks) {
  test::BoxWriter w;
  w.open("ftyp").type("isom").u32(0x200).type("isom").close();
  const std::vector<uint8_t> moov = test::movieBytes(tracks);
  w.raw(moov.data(), moov.size());
  return w.bytes();
}

struct MovieCase {
  const char* name;
  std::vector<TrackSpec> tracks;
};

std::vector<MovieCase> movieCases() {
  std::vector<MovieCase> cases;
  {
    // Composition offsets 0, 2d, 0, d, 0, ...: display numbers 0, 3, 2, 4, 4, 5, 6, 7, so 4
    // twice and 1 never. Sync samples 1 and 4; audio chunks between the video chunks.
    TrackSpec v = videoTrack(1, std::vector<uint32_t>(8, 10), {1000, 1100}, {{1, 4, 1}});
    v.ctts = Pairs{{1, 0}, {1, 200}, {1, 0}, {1, 100}, {4, 0}};
    v.stss = std::vector<uint32_t>{1, 4};
    cases.push_back({"repeated display numbers", {v, amrTrack(2, {1050, 1150})}});
  }
  {
    // Samples of 0 bytes put several video samples at one offset, and the audio chunks sit at the
    // same offsets; sync samples on both sides of the runs.
    TrackSpec v = videoTrack(1, {10, 0, 10, 0, 0, 10, 10}, {2000}, {{1, 7, 1}});
    v.stss = std::vector<uint32_t>{1, 3, 6};
    cases.push_back({"equal offsets, video trak first", {v, amrTrack(2, {2000, 2010, 2020, 2030})}});
    cases.push_back({"equal offsets, audio trak first", {amrTrack(2, {2000, 2010, 2020, 2030}), v}});
  }
  {
    // Chunks in descending file order leave the merged index unsorted by offset.
    TrackSpec v = videoTrack(1, std::vector<uint32_t>(6, 10), {5000, 3000, 1000}, {{1, 2, 1}});
    v.stss = std::vector<uint32_t>{1, 3, 5};
    cases.push_back({"descending chunk offsets", {v, amrTrack(2, {5500, 1500, 3500, 3000})}});
  }
  {
    // PCM chunks of 1024, 1024, (0 samples: the previous count), 512 frames between video
    // chunks. (Traks that share a track id are refused by the index build, so none here.)
    cases.push_back({"PCM chunks",
                     {videoTrack(1, {10, 10, 10}, {50, 6000, 12000}, {{1, 1, 1}}),
                      pcmTrack(3, {{1, 1024, 1}, {3, 0, 1}, {4, 512, 1}}, {100, 5000, 10000, 15000}, 3584)}});
  }
  return cases;
}

TEST(SeekLookupFilesTest, MoviesWrittenByteByByte) {
  for (const MovieCase& c : movieCases()) {
    SCOPED_TRACE(c.name);
    ReadFile f(fileOf(c.tracks));
    checkFile(f, /*everyOffset=*/true);
  }
}

// The byte-built movies really hold the cases they are named for (so the comparisons above are
// about them and not about plain tables).
TEST(SeekLookupFilesTest, ByteBuiltMoviesHoldTheirOddCases) {
  const std::vector<MovieCase> cases = movieCases();
  auto has = [](Entries all, const std::function<bool(const SampleEntry&, const SampleEntry&)>& pair) {
    for (size_t i = 0; i < all.size(); ++i)
      for (size_t j = i + 1; j < all.size(); ++j)
        if (pair(all[i], all[j])) return true;
    return false;
  };
  {
    ReadFile f(fileOf(cases[0].tracks));
    EXPECT_TRUE(has(f.entries(), [](const SampleEntry& a, const SampleEntry& b) {
      return a.trackId == 1 && b.trackId == 1 && a.displayIndex == b.displayIndex;
    }));
  }
  for (size_t c : {1u, 2u}) {
    ReadFile f(fileOf(cases[c].tracks));
    EXPECT_TRUE(has(f.entries(), [](const SampleEntry& a, const SampleEntry& b) {
      return a.offset == b.offset && a.trackId != b.trackId;
    }));
  }
  {
    ReadFile f(fileOf(cases[3].tracks));
    EXPECT_FALSE(std::ranges::is_sorted(f.entries(), {}, &SampleEntry::offset));
  }
}

}  // namespace
}  // namespace mp4demux
