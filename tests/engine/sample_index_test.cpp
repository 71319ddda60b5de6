#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "boxes/sample_description.h"
#include "boxes/sample_table_boxes.h"
#include "engine/sample_index.h"
#include "engine/track_accessors.h"
#include "index_fixture.h"
#include "io/fourcc.h"

namespace mp4demux {
namespace {

using test::Pairs;
using test::Runs;
using test::TrackSpec;

// Host allocator that counts, refuses requests above a limit and records the largest request.
struct CountingHeap {
  size_t limit = size_t{64} << 20;
  int refuseAt = 0;  // the call refused (0: none)
  size_t largest = 0;
  int live = 0;
  int calls = 0;

  static void* allocate(void* self, size_t bytes) {
    auto* h = static_cast<CountingHeap*>(self);
    ++h->calls;
    h->largest = std::max(h->largest, bytes);
    if (bytes > h->limit || h->calls == h->refuseAt) return nullptr;
    ++h->live;
    return std::malloc(bytes);
  }
  static void release(void* self, void* p) {
    --static_cast<CountingHeap*>(self)->live;
    std::free(p);
  }
  HostCallbacks callbacks() {
    HostCallbacks cb;
    cb.userData = this;
    cb.allocate = &CountingHeap::allocate;
    cb.free = &CountingHeap::release;
    return cb;
  }
};

// One index build over a movie made of `tracks`, released at the end of the test.
struct Built {
  CountingHeap heap;
  std::unique_ptr<MovieBox> movie;
  SampleIndex index;
  MovieInfo info;
  TrackPosition positions[kMaxTracks];
  Result result = Result::kOk;

  explicit Built(const std::vector<TrackSpec>& tracks, uint64_t mdatOffset = 0,
                 uint64_t mdatSize = 1u << 30, uint64_t fileSize = 0, int refuseAt = 0) {
    heap.refuseAt = refuseAt;
    movie = test::readMovie(test::movieBytes(tracks));
    if (!movie) {
      ADD_FAILURE() << "movie not read";
      return;
    }
    result = buildSampleIndex(*movie, heap.callbacks(), mdatOffset, mdatSize, index, info, positions,
                              fileSize);
  }
  ~Built() {
    releaseSampleIndex(index, heap.callbacks());
    EXPECT_EQ(heap.live, 0);
  }
  SampleEntry at(uint32_t i) const { return index[i]; }
};

TrackSpec video(uint32_t id, std::vector<uint32_t> sizes, std::vector<uint64_t> chunks, Runs runs,
                Pairs stts) {
  TrackSpec t;
  t.trackId = id;
  t.sizes = std::move(sizes);
  t.chunks = std::move(chunks);
  t.stsc = std::move(runs);
  t.stts = std::move(stts);
  return t;
}

TrackSpec audio(uint32_t id, std::vector<uint32_t> sizes, std::vector<uint64_t> chunks) {
  TrackSpec t = video(id, std::move(sizes), std::move(chunks), {{1, 1, 1}}, {{1, 1024}});
  t.handler = "soun";
  t.format = "mp4a";
  t.sampleRate = 48000;
  t.timescale = 48000;
  return t;
}

constexpr double kEps = 1e-12;

TEST(SampleIndexTest, MovieCutInsideItsLastTableKeepsWhatWasRead) {
  // A file whose movie box is last and cut two bytes short: the data ends inside the chunk
  // offset table. The tree up to there stays and the movie reads as cut (30), not as failed.
  std::vector<uint8_t> bytes = test::movieBytes({video(7, {100, 50, 60}, {1000, 2000}, {{1, 3, 1}}, {{3, 40}})});
  bytes.resize(bytes.size() - 2);
  ByteStream s;
  ASSERT_EQ(s.openMemory(bytes.data(), bytes.size()), Result::kOk);
  BoxHeader h;
  ASSERT_EQ(h.read(s), Result::kOk);
  MovieBox movie(h);
  EXPECT_EQ(movie.read(s), Result::kEndOfData);
  ASSERT_EQ(movie.tracks().size(), 1u);
  const SampleTableBox* stbl = trackSampleTable(*movie.tracks()[0]);
  ASSERT_NE(stbl, nullptr);
  ASSERT_NE(stbl->sampleSize(), nullptr);
  EXPECT_EQ(stbl->sampleSize()->sizes().size(), 3u);
  ASSERT_NE(stbl->chunkOffset(), nullptr);
  EXPECT_EQ(stbl->chunkOffset()->entryCount(), 2u);
  EXPECT_TRUE(stbl->chunkOffset()->offsets32().empty());  // cut: no table is kept
  EXPECT_EQ(trackChunkCount(*movie.tracks()[0]), 0u);
}

TEST(SampleIndexTest, ThreeVideoSamplesWithoutCompositionTable) {
  Built b({video(7, {100, 50, 60}, {1000}, {{1, 3, 1}}, {{3, 40}})});
  ASSERT_EQ(b.result, Result::kOk);
  ASSERT_EQ(b.index.count, 3u);
  const uint64_t offsets[] = {1000, 1100, 1150};
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const SampleEntry& e = b.at(i);
    EXPECT_EQ(e.trackId, 7u);
    EXPECT_EQ(e.decodeIndex, i);
    EXPECT_EQ(e.displayIndex, i);
    EXPECT_EQ(e.offset, offsets[i]);
    // No sync-sample table: every video sample is its own seek point and a sync sample.
    EXPECT_EQ(e.syncOffset, offsets[i]);
    EXPECT_EQ(e.isSync, 1);
    EXPECT_EQ(e.duration, 40u);  // index times are in the track's units
    EXPECT_EQ(e.decodeTime, 40 * i);
    EXPECT_EQ(e.compOffset, 0);
  }
  EXPECT_EQ(b.info.totalSamples, 3u);
  EXPECT_EQ(b.info.trackCount, 1u);
  EXPECT_NEAR(b.info.duration, 0.12, kEps);
  EXPECT_EQ(b.info.mediaDataSize, 1u << 30);
  const TrackSummary& s = b.info.summaries[0];
  EXPECT_EQ(s.trackId, 7u);
  EXPECT_EQ(s.handlerType, fourcc("vide"));
  EXPECT_EQ(s.sampleEntryType, fourcc("mp4v"));
  EXPECT_EQ(s.sampleCount, 3u);
  EXPECT_EQ(s.totalBytes, 210u);
  EXPECT_NEAR(s.duration, 0.12, kEps);
  EXPECT_FALSE(b.positions[0].empty);
  EXPECT_EQ(b.positions[0].firstIndex, 0u);
  EXPECT_EQ(b.positions[0].lastIndex, 2u);
  EXPECT_EQ(b.positions[0].lowestOffset, 1000u);
}

TEST(SampleIndexTest, CompositionOffsetsGiveDisplayOrder) {
  // I, P, B, B in decode order, d = 1000 at timescale 1000, offsets d, 3d, 0, 0.
  TrackSpec t = video(1, {40, 30, 20, 10}, {500}, {{1, 4, 1}}, {{4, 1000}});
  t.ctts = Pairs{{1, 1000}, {1, 3000}, {2, 0}};
  t.stss = std::vector<uint32_t>{1};
  Built b({t});
  ASSERT_EQ(b.result, Result::kOk);
  ASSERT_EQ(b.index.count, 4u);
  const uint32_t display[] = {0, 3, 1, 2};
  const int64_t comp[] = {0, 2000, -1000, -1000};
  const uint8_t sync[] = {1, 0, 0, 0};
  for (uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(b.at(i).decodeIndex, i);
    EXPECT_EQ(b.at(i).displayIndex, display[i]);
    EXPECT_EQ(b.at(i).compOffset, comp[i]);
    EXPECT_EQ(b.at(i).isSync, sync[i]);
    EXPECT_EQ(b.at(i).syncOffset, 500u);  // the I frame
  }
}

TEST(SampleIndexTest, DisplayGapAtALaterSeekPointIsClosed) {
  // Seek points 1 and 4. Sample 1's offset is larger than sample 2's plus one duration, so the
  // initial delay is one duration; the second group starts one display number too high.
  TrackSpec t = video(1, {1, 1, 1, 1, 1, 1}, {100}, {{1, 6, 1}}, {{6, 1000}});
  t.ctts = Pairs{{1, 3000}, {2, 0}, {1, 4000}, {2, 1000}};
  t.stss = std::vector<uint32_t>{1, 4};
  Built b({t});
  ASSERT_EQ(b.result, Result::kOk);
  ASSERT_EQ(b.index.count, 6u);
  // Before closing: 2, 0, 1, 6, 4, 5.
  const uint32_t display[] = {2, 0, 1, 5, 3, 4};
  const int64_t comp[] = {2000, -1000, -1000, 3000, 0, 0};
  for (uint32_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(b.at(i).displayIndex, display[i]);
    EXPECT_EQ(b.at(i).compOffset, comp[i]);
  }
}

TEST(SampleIndexTest, HoleInsideTheLastGroupIsClosed) {
  // I P B B | I P B: the cut last group lacks its second B frame. Composition offsets d, 3d, 0, 0
  // per group give 0, 3, 1, 2 | 4, 7, 5: no seek point closes the hole at 6, and sample number 6
  // (of 7) could never be found. The numbers are made dense, in their order: 7 becomes 6.
  TrackSpec t = video(1, {1, 1, 1, 1, 1, 1, 1}, {100}, {{1, 7, 1}}, {{7, 1000}});
  t.ctts = Pairs{{1, 1000}, {1, 3000}, {2, 0}, {1, 1000}, {1, 3000}, {1, 0}};
  t.stss = std::vector<uint32_t>{1, 5};
  Built b({t});
  ASSERT_EQ(b.result, Result::kOk);
  ASSERT_EQ(b.index.count, 7u);
  const uint32_t display[] = {0, 3, 1, 2, 4, 6, 5};
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(b.at(i).displayIndex, display[i]) << i;

  // Equal numbers stay equal (they share a presentation slot); only the holes go: 0, 2, 2, 5
  // becomes 0, 1, 1, 2.
  TrackSpec r = video(1, {1, 1, 1, 1}, {100}, {{1, 4, 1}}, {{4, 1000}});
  r.ctts = Pairs{{1, 0}, {1, 1000}, {1, 0}, {1, 2000}};
  r.stss = std::vector<uint32_t>{1};
  Built q({r});
  ASSERT_EQ(q.result, Result::kOk);
  const uint32_t dense[] = {0, 1, 1, 2};
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(q.at(i).displayIndex, dense[i]) << i;
}

TEST(SampleIndexTest, HolesAreClosedWhateverTheSpreadOfTheNumbers) {
  // Numbers close to the count are ranked through a table, numbers spread far beyond it by
  // sorting: both must give the same dense ranks, equal numbers staying equal.
  struct Case {
    const char* what;
    Pairs ctts;
    std::vector<uint32_t> display;
  };
  const Case cases[] = {
      // Before closing 0, 6, 4, 5, 5 and 0, 90001, 4, 5, 5.
      {"near", {{1, 0}, {1, 5000}, {1, 2000}, {1, 2000}, {1, 1000}}, {0, 3, 1, 2, 2}},
      {"spread", {{1, 0}, {1, 90000000}, {1, 2000}, {1, 2000}, {1, 1000}}, {0, 3, 1, 2, 2}},
      {"spread, last", {{1, 0}, {1, 1000}, {1, 2000}, {1, 3000}, {1, 2000000000}}, {0, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrackSpec t = video(1, {1, 1, 1, 1, 1}, {100}, {{1, 5, 1}}, {{5, 1000}});
    t.ctts = c.ctts;
    t.stss = std::vector<uint32_t>{1};
    Built b({t});
    ASSERT_EQ(b.result, Result::kOk);
    ASSERT_EQ(b.index.count, 5u);
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(b.at(i).displayIndex, c.display[i]) << i;
  }
}

TEST(SampleIndexTest, DisplayNumbersAreSettledWhereTheEntriesLieInTheMergedIndex) {
  // The video track of the hole test above, its samples interleaved with sound samples: the
  // closed numbers must reach the video entries wherever the merge put them.
  TrackSpec v = video(1, {10, 10, 10, 10, 10, 10, 10}, {100, 200, 300, 400, 500, 600, 700},
                      {{1, 1, 1}}, {{7, 1000}});
  v.ctts = Pairs{{1, 1000}, {1, 3000}, {2, 0}, {1, 1000}, {1, 3000}, {1, 0}};
  v.stss = std::vector<uint32_t>{1, 5};
  Built b({v, audio(2, {5, 5, 5, 5, 5, 5, 5}, {150, 250, 350, 450, 550, 650, 750})});
  ASSERT_EQ(b.result, Result::kOk);
  ASSERT_EQ(b.index.count, 14u);
  const uint32_t display[] = {0, 3, 1, 2, 4, 6, 5};
  for (uint32_t i = 0; i < 14; ++i) {
    SCOPED_TRACE(i);
    const SampleEntry& e = b.at(i);
    EXPECT_EQ(e.trackId, i % 2 == 0 ? 1u : 2u);  // alternating by offset
    EXPECT_EQ(e.decodeIndex, i / 2);
    EXPECT_EQ(e.displayIndex, e.trackId == 1 ? display[i / 2] : i / 2);
  }
}

TEST(SampleIndexTest, PcmChunksAreEntries) {
  TrackSpec t;
  t.handler = "soun";
  t.format = "twos";
  t.channels = 2;
  t.sampleBits = 16;
  t.sampleRate = 8000;
  t.timescale = 1000;  // PCM chunks are timed by the sample rate
  t.stsz = 1;
  t.stszCount = 2560;
  t.stsc = Runs{{1, 1024, 1}, {3, 512, 1}};
  t.chunks = std::vector<uint64_t>{100, 5000, 9100};
  t.stts = Pairs{{2560, 1}};
  Built b({t});
  ASSERT_EQ(b.result, Result::kOk);
  ASSERT_EQ(b.index.count, 3u);
  const uint32_t sizes[] = {4096, 4096, 2048};
  const uint32_t frames[] = {1024, 1024, 512};
  const int64_t starts[] = {0, 1024, 2048};  // frames
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const SampleEntry& e = b.at(i);
    EXPECT_EQ(e.offset, t.chunks->at(i));
    EXPECT_EQ(e.size, sizes[i]);
    EXPECT_EQ(e.decodeIndex, i);
    EXPECT_EQ(e.displayIndex, i);
    EXPECT_EQ(e.isSync, 0);
    EXPECT_EQ(e.syncOffset, 0u);
    EXPECT_EQ(e.duration, frames[i]);  // PCM times count frames
    EXPECT_EQ(e.decodeTime, starts[i]);
  }
  EXPECT_EQ(b.info.summaries[0].sampleCount, 2560u);
  EXPECT_EQ(b.info.summaries[0].totalBytes, 10240u);
  EXPECT_NEAR(b.info.duration, 0.32, kEps);
}

TEST(SampleIndexTest, InterleavedTracksSortByOffsetEarlierTrakFirstOnTies) {
  Built b({video(1, {10, 10, 10}, {100, 300, 500}, {{1, 1, 1}}, {{3, 40}}),
           audio(2, {10, 10, 10}, {200, 300, 600})});
  ASSERT_EQ(b.result, Result::kOk);
  ASSERT_EQ(b.index.count, 6u);
  const uint32_t ids[] = {1, 2, 1, 2, 1, 2};
  const uint64_t offsets[] = {100, 200, 300, 300, 500, 600};
  const uint32_t decode[] = {0, 0, 1, 1, 2, 2};
  for (uint32_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(b.at(i).trackId, ids[i]);
    EXPECT_EQ(b.at(i).offset, offsets[i]);
    EXPECT_EQ(b.at(i).decodeIndex, decode[i]);
  }
  // Audio without a sync-sample table: sync samples, but no seek-point offset.
  EXPECT_EQ(b.at(1).isSync, 1);
  EXPECT_EQ(b.at(1).syncOffset, 0u);
  EXPECT_EQ(b.positions[1].firstIndex, 3u);
  EXPECT_EQ(b.positions[1].lastIndex, 5u);
  EXPECT_EQ(b.positions[1].lowestOffset, 200u);
}

// Two interleaved traks of thousands of samples, the host refusing each of the index's allocations
// in turn: a refusal in the middle of the merge stops both traks (the index cannot take another
// entry of either), the build fails with kNoMemory and leaves nothing allocated.
TEST(SampleIndexTest, ARefusedIndexAllocationStopsEveryTrak) {
  std::vector<uint32_t> sizes(3000, 10);
  std::vector<uint64_t> videoChunks, audioChunks;
  for (uint64_t c = 0; c < 3000; ++c) {
    videoChunks.push_back(1000 + c * 20);
    audioChunks.push_back(1010 + c * 20);
  }
  const std::vector<TrackSpec> tracks = {video(1, sizes, videoChunks, {{1, 1, 1}}, {{3000, 40}}),
                                         audio(2, sizes, audioChunks)};
  int calls = 0;
  {
    Built whole(tracks);
    ASSERT_EQ(whole.result, Result::kOk);
    ASSERT_EQ(whole.index.count, 6000u);
    calls = whole.heap.calls;
  }
  ASSERT_GE(calls, 3);  // the block table and more than one data allocation
  for (int n = 1; n <= calls; ++n) {
    SCOPED_TRACE(n);
    Built refused(tracks, 0, 1u << 30, 0, n);
    EXPECT_EQ(refused.result, Result::kNoMemory);
  }  // each Built checks that nothing is left
}

TEST(SampleIndexTest, HintTrakBetweenIndexedTraks) {
  TrackSpec hint = video(2, {10}, {50}, {{1, 1, 1}}, {{1, 1}});
  hint.handler = "hint";
  hint.format = "rtp ";
  Built b({video(1, {10}, {100}, {{1, 1, 1}}, {{1, 40}}), hint, audio(3, {10}, {200})});
  ASSERT_EQ(b.result, Result::kOk);
  ASSERT_EQ(b.index.count, 2u);
  EXPECT_EQ(b.info.trackCount, 3u);
  const TrackSummary& s = b.info.summaries[1];
  EXPECT_EQ(s.trackId, 2u);
  EXPECT_EQ(s.handlerType, fourcc("hint"));
  EXPECT_EQ(s.sampleEntryType, 0u);
  EXPECT_EQ(s.sampleCount, 0u);
  EXPECT_TRUE(b.positions[1].empty);
  EXPECT_EQ(b.at(0).trackId, 1u);
  EXPECT_EQ(b.at(1).trackId, 3u);
}

TEST(SampleIndexTest, TableVariants) {
  {
    SCOPED_TRACE("16-byte sample-to-chunk box: everything in chunk 1");
    Built b({video(1, {10, 20, 30}, {64}, {}, {{3, 40}})});
    ASSERT_EQ(b.result, Result::kOk);
    ASSERT_EQ(b.index.count, 3u);
    EXPECT_EQ(b.at(0).offset, 64u);
    EXPECT_EQ(b.at(1).offset, 74u);
    EXPECT_EQ(b.at(2).offset, 94u);
  }
  {
    SCOPED_TRACE("co64");
    TrackSpec t = video(1, {10, 20}, {0x100000000ull, 0x280000000ull}, {{1, 1, 1}}, {{2, 40}});
    t.co64 = true;
    Built b({t});
    ASSERT_EQ(b.result, Result::kOk);
    ASSERT_EQ(b.index.count, 2u);
    EXPECT_EQ(b.at(0).offset, 0x100000000ull);
    EXPECT_EQ(b.at(1).offset, 0x280000000ull);
  }
  {
    SCOPED_TRACE("no time-to-sample, sync-sample or chunk offset table");
    TrackSpec t = video(1, {10, 20}, {}, {{1, 2, 1}}, {});
    t.stts.reset();
    t.chunks.reset();
    Built b({t});
    ASSERT_EQ(b.result, Result::kOk);
    ASSERT_EQ(b.index.count, 2u);
    EXPECT_EQ(b.at(0).offset, 0u);
    EXPECT_EQ(b.at(1).offset, 10u);
    EXPECT_EQ(b.at(1).duration, 0u);
    EXPECT_EQ(b.at(1).decodeTime, 0);
    EXPECT_EQ(b.at(1).isSync, 1);
  }
}

TEST(SampleIndexTest, NoSamplesIsNoMovie) {
  TrackSpec hint = video(1, {10}, {50}, {{1, 1, 1}}, {{1, 1}});
  hint.handler = "hint";
  TrackSpec empty = video(2, {}, {}, {{1, 1, 1}}, {});
  empty.stsz.reset();
  for (const auto& tracks : {std::vector<TrackSpec>{}, std::vector<TrackSpec>{hint},
                             std::vector<TrackSpec>{empty, hint}}) {
    Built b(tracks);
    EXPECT_EQ(b.result, Result::kNoMovie);
    EXPECT_EQ(b.index.count, 0u);
    EXPECT_EQ(b.index.owned, nullptr);
    EXPECT_EQ(b.heap.calls, 0);
  }
}

TEST(SampleIndexTest, EmptyLastTrackReportsItsFailedLookup) {
  TrackSpec empty = video(2, {}, {}, {{1, 1, 1}}, {});
  empty.stsz.reset();
  Built b({video(1, {10}, {100}, {{1, 1, 1}}, {{1, 40}}), empty});
  EXPECT_EQ(b.result, Result::kNoMemory);  // sample 1 asked of a table without 'stsz'
  EXPECT_EQ(b.index.count, 1u);
  EXPECT_TRUE(b.positions[1].empty);
}

TEST(SampleIndexTest, MissingFirstDescriptionFails) {
  TrackSpec t = video(1, {10}, {100}, {{1, 1, 1}}, {{1, 40}});
  t.stsdEntry = false;
  Built b({t});
  EXPECT_EQ(b.result, Result::kNoMemory);
  EXPECT_EQ(b.heap.calls, 0);
  EXPECT_EQ(b.index.owned, nullptr);
}

// ffmpeg writes 25 fps H.264 with an 'mdhd' timescale of 12800 and deltas of 512; the frame rate
// in the parameter sets must not replace the media timescale.
TEST(SampleIndexTest, VideoTimesUseTheMediaTimescale) {
  // The 'avcC' payload of tests/data/h264_aac.mp4 (x264, 25 fps with VUI timing).
  const std::vector<uint8_t> avcC = {
      0x01, 0x64, 0x00, 0x0b, 0xff, 0xe1, 0x00, 0x19, 0x67, 0x64, 0x00, 0x0b, 0xac, 0xd9, 0x42,
      0x84, 0x7e, 0x5c, 0x04, 0x40, 0x00, 0x00, 0x03, 0x00, 0x40, 0x00, 0x00, 0x0c, 0x83, 0xc5,
      0x0a, 0x65, 0x80, 0x01, 0x00, 0x06, 0x68, 0xeb, 0xe2, 0x4b, 0x22, 0xc0, 0xfd, 0xf8, 0xf8, 0x00};
  TrackSpec t = video(1, {10, 10, 10}, {100}, {{1, 3, 1}}, {{3, 512}});
  t.format = "avc1";
  t.avcC = avcC;
  t.timescale = 12800;
  t.ctts = Pairs{{1, 1024}, {1, 1536}, {1, 512}};
  Built b({t});
  ASSERT_EQ(b.result, Result::kOk);
  ASSERT_EQ(b.index.count, 3u);
  const SampleDescriptionEntry* first = trackSampleDescription(*b.movie->tracks()[0], 1);
  ASSERT_NE(first, nullptr);
  EXPECT_GT(first->rate, 0.0f);  // the parameter sets do announce a frame rate
  EXPECT_EQ(trackTimescale(*b.movie->tracks()[0]), 12800u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(b.at(i).duration, 512u);
    EXPECT_EQ(b.at(i).decodeTime, 512 * i);
  }
  EXPECT_EQ(b.at(1).compOffset, 512);  // 1536 - 2 x 512
  EXPECT_EQ(b.info.summaries[0].timescale, 12800u);
}

TEST(TrackAccessorsTest, Timescale) {
  struct Case {
    const char* name;
    std::string handler, format;
    std::optional<uint32_t> mdhd;
    uint16_t rate;
    uint32_t want;
  };
  const std::vector<Case> cases = {
      {"audio: media header first", "soun", "mp4a", 44100, 48000, 44100},
      {"audio without media header: entry rate", "soun", "mp4a", std::nullopt, 48000, 48000},
      {"media header of 0: entry rate", "soun", "mp4a", 0, 22050, 22050},
      {"PCM: the sample rate", "soun", "twos", 1000, 8000, 8000},
      {"PCM without a rate: media header", "soun", "twos", 1000, 0, 1000},
      {"no media header, no rate", "vide", "mp4v", std::nullopt, 0, 1},
      {"media header of 0, no rate", "vide", "mp4v", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackSpec t = video(1, {10}, {100}, {{1, 1, 1}}, {{1, 1}});
    t.handler = c.handler;
    t.format = c.format;
    t.timescale = c.mdhd;
    t.sampleRate = c.rate;
    auto movie = test::readMovie(test::movieBytes({t}));
    ASSERT_NE(movie, nullptr);
    EXPECT_EQ(trackTimescale(*movie->tracks()[0]), c.want);
  }
}

TEST(TrackAccessorsTest, CountsAndIds) {
  TrackSpec t = video(9, {10, 20, 30}, {100, 200}, {{1, 2, 1}}, {{3, 1}});
  auto movie = test::readMovie(test::movieBytes({t}));
  ASSERT_NE(movie, nullptr);
  const TrackBox& trak = *movie->tracks()[0];
  EXPECT_EQ(trackIdOf(trak), 9u);
  EXPECT_EQ(trackHandlerType(trak), fourcc("vide"));
  EXPECT_EQ(trackSampleCount(trak), 3u);
  EXPECT_EQ(trackChunkCount(trak), 2u);
  EXPECT_NE(trackSampleDescription(trak, 1), nullptr);
  EXPECT_EQ(trackSampleDescription(trak, 2), nullptr);
  EXPECT_EQ(trackSampleDescription(trak, 0), nullptr);
  EXPECT_TRUE(trackDecoderConfig(trak).empty());
  EXPECT_FALSE(trackIsPcm(trak));
}

// Files that describe more than their tables hold, or values that overflow.

// No allocation of an index of a few entries is larger than this (an index of the count a table
// claims would take gigabytes).
constexpr size_t kSmallIndexBytes = size_t{16} << 10;

TEST(SampleIndexHostileTest, ConstantSizeCountBeyondTheChunksIsBounded) {
  TrackSpec t = video(1, {}, {100, 200, 300}, {{1, 1, 1}}, {{1, 40}});
  t.stsz = 100;
  t.stszCount = 3000000000u;
  Built b({t});
  // The walk stops where sample 4 names a chunk the table does not hold, as it would have.
  EXPECT_EQ(b.result, Result::kNotFound);
  EXPECT_EQ(b.index.count, 3u);
  EXPECT_LE(b.heap.largest, kSmallIndexBytes);
  EXPECT_EQ(b.info.summaries[0].sampleCount, 3000000000u);
}

TEST(SampleIndexHostileTest, UnboundedChunkIsBoundedByTheMediaData) {
  // Every sample in chunk 1 (16-byte 'stsc'), 100 bytes each, a billion of them; the media data
  // ends at byte 2000, so at most 20 can lie in front of its end.
  TrackSpec t = video(1, {}, {1000}, {}, {{1, 40}});
  t.stsz = 100;
  t.stszCount = 1000000000u;
  Built b({t}, 1000, 1000);
  EXPECT_EQ(b.result, Result::kOk);
  EXPECT_EQ(b.index.count, 20u);
  EXPECT_EQ(b.at(19).offset, 2900u);
}

TEST(SampleIndexHostileTest, ConstantSizeSamplesAreBoundedByTheFileSize) {
  // One chunk said to hold a million samples of 1 MB each (the run's samples per chunk is a file
  // value): a 10 MB file holds at most 10 of them, whatever the tables and the media data claim.
  TrackSpec t = video(1, {}, {0}, {{1, 1000000, 1}}, {{1, 40}});
  t.stsz = 1000000;
  t.stszCount = 1000000;
  Built b({t}, 0, uint64_t{1} << 40, 10000000);
  EXPECT_EQ(b.result, Result::kOk);
  EXPECT_EQ(b.index.count, 10u);
  EXPECT_LE(b.heap.largest, kSmallIndexBytes);
  EXPECT_EQ(b.at(9).offset, 9000000u);
  EXPECT_EQ(b.info.summaries[0].sampleCount, 1000000u);

  // Without a file size the end of the media data bounds them the same way.
  Built m({t}, 0, 5000000);
  EXPECT_EQ(m.result, Result::kOk);
  EXPECT_EQ(m.index.count, 5u);
}

TEST(SampleIndexHostileTest, IndexedTraksSharingATrackIdAreRefused) {
  // Everything downstream finds a track by its id: the audio samples would reach the video sink.
  TrackSpec a = video(1, {100, 50}, {1000}, {{1, 2, 1}}, {{2, 40}});
  TrackSpec b = audio(1, {10, 10}, {2000, 2010});
  Built both({a, b});
  EXPECT_EQ(both.result, Result::kInvalidArgument);
  EXPECT_EQ(both.heap.calls, 0);
  EXPECT_EQ(both.index.owned, nullptr);

  // A trak that is not indexed takes no part: its id is not looked at.
  TrackSpec hint = video(1, {}, {}, {}, {});
  hint.handler = "hint";
  Built withHint({a, hint});
  EXPECT_EQ(withHint.result, Result::kOk);
  EXPECT_EQ(withHint.index.count, 2u);

  // Different ids are of course fine.
  b.trackId = 2;
  Built distinct({a, b});
  EXPECT_EQ(distinct.result, Result::kOk);
  EXPECT_EQ(distinct.index.count, 4u);
}

TEST(SampleIndexHostileTest, CountsWhoseSumOverflowsFailWithoutAllocating) {
  // Media data (and file) large enough to hold 2^31 one-byte samples per track.
  constexpr uint64_t kHuge = uint64_t{1} << 40;
  TrackSpec t = video(1, {}, {100}, {{1, 0x80000000u, 1}}, {{1, 40}});
  t.stsz = 1;
  t.stszCount = 0x80000000u;
  TrackSpec u = t;
  u.trackId = 2;
  Built b({t, u}, 0, kHuge);
  EXPECT_EQ(b.result, Result::kNoMemory);
  EXPECT_EQ(b.heap.calls, 0);
  EXPECT_EQ(b.index.owned, nullptr);

  // One such track alone asks the host for its index's block table (half a gigabyte), and a
  // refusal fails cleanly.
  Built one({t}, 0, kHuge);
  EXPECT_EQ(one.result, Result::kNoMemory);
  EXPECT_EQ(one.heap.calls, 1);
  EXPECT_EQ(one.index.count, 0u);
}

TEST(SampleIndexHostileTest, PcmChunkBytesBeyond32BitsEndTheTrack) {
  TrackSpec t;
  t.handler = "soun";
  t.format = "twos";
  t.sampleRate = 8000;
  t.stsz = 1;
  t.stszCount = 10;
  t.stsc = Runs{{1, 2, 1}, {2, 0x40000000u, 1}};  // 2^30 frames x 4 bytes
  t.chunks = std::vector<uint64_t>{100, 200};
  Built b({t});
  EXPECT_EQ(b.result, Result::kInvalidArgument);
  ASSERT_EQ(b.index.count, 1u);
  EXPECT_EQ(b.at(0).size, 8u);
}

TEST(SampleIndexHostileTest, ZeroDurationWithCompositionOffsets) {
  TrackSpec t = video(1, {10, 10, 10}, {100}, {{1, 3, 1}}, {{3, 0}});
  t.ctts = Pairs{{1, 2000}, {2, 1000}};
  Built b({t});
  ASSERT_EQ(b.result, Result::kOk);
  ASSERT_EQ(b.index.count, 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(b.at(i).displayIndex, i);
    EXPECT_EQ(b.at(i).duration, 0u);
  }
  EXPECT_EQ(b.at(0).compOffset, 2000);
  EXPECT_EQ(b.at(1).compOffset, 1000);
}

TEST(SampleIndexHostileTest, InconsistentSampleToChunkRunsKeepWhatIsSound) {
  struct Case {
    const char* name;
    Runs runs;
    uint32_t entries;
  };
  const std::vector<Case> cases = {
      {"first chunk 0", {{0, 2, 1}, {2, 2, 1}}, 0},
      {"decreasing first chunk", {{1, 2, 1}, {3, 2, 1}, {2, 2, 1}}, 4},
      {"zero samples per chunk in the only run", {{1, 0, 1}}, 0},
      {"description index 0", {{1, 2, 0}}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Built b({video(1, {1, 1, 1, 1, 1, 1}, {10, 20, 30, 40, 50, 60}, c.runs, {{6, 1}})});
    EXPECT_EQ(b.index.count, c.entries);
    EXPECT_EQ(b.result, c.entries < 6 ? Result::kNotFound : Result::kOk);
  }
}

TEST(SampleIndexHostileTest, OffsetPlusSizeBeyond64Bits) {
  TrackSpec t = video(1, {8, 8}, {0xFFFFFFFFFFFFFFF0ull}, {{1, 2, 1}}, {{2, 1}});
  t.co64 = true;
  Built b({t});
  EXPECT_EQ(b.result, Result::kInvalidArgument);
  EXPECT_EQ(b.index.count, 1u);
}

TEST(SampleIndexHostileTest, OnlyTheFirst255TraksAreIndexed) {
  std::vector<TrackSpec> tracks;
  for (uint32_t i = 0; i < 257; ++i) tracks.push_back(audio(i + 1, {4}, {100 + i}));
  Built b(tracks);
  ASSERT_EQ(b.result, Result::kOk);
  EXPECT_EQ(b.info.trackCount, 255u);
  EXPECT_EQ(b.index.count, 255u);
  EXPECT_EQ(b.at(254).trackId, 255u);
}

}  // namespace
}  // namespace mp4demux
