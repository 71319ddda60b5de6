#include "engine/index_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/packed_index.h"

namespace mp4demux {
namespace {

std::string describe(const SampleEntry& e) {
  return "offset " + std::to_string(e.offset) + " sync " + std::to_string(e.syncOffset) + " time " +
         std::to_string(e.decodeTime) + " comp " + std::to_string(e.compOffset) + " duration " +
         std::to_string(e.duration) + " track " + std::to_string(e.trackId) + " decode " +
         std::to_string(e.decodeIndex) + " display " + std::to_string(e.displayIndex) + " size " +
         std::to_string(e.size) + " sync flag " + std::to_string(e.isSync);
}

// Every entry, and every field read on its own, comes back as it went in.
void expectGivesBack(const std::vector<SampleEntry>& entries) {
  PackedIndex packed(entries);
  const SampleIndex& index = *packed;
  ASSERT_EQ(index.count, entries.size());
  for (uint32_t i = 0; i < index.count; ++i) {
    const SampleEntry got = index[i];
    ASSERT_TRUE(got == entries[i]) << "entry " << i << "\n got  " << describe(got) << "\n want "
                                       << describe(entries[i]);
    ASSERT_EQ(index.offset(i), entries[i].offset) << i;
    ASSERT_EQ(index.size(i), entries[i].size) << i;
    ASSERT_EQ(index.trackId(i), entries[i].trackId) << i;
    ASSERT_EQ(index.duration(i), entries[i].duration) << i;
    ASSERT_EQ(index.displayIndex(i), entries[i].displayIndex) << i;
  }
}

// Two interleaved tracks as a muxer writes them: video of constant duration with B-frames and a
// keyframe every 30 frames, audio chunks of 10 frames, all in offset order.
std::vector<SampleEntry> interleaved(uint32_t count) {
  std::vector<SampleEntry> out;
  uint64_t offset = 48;
  uint32_t video = 0, audio = 0;
  uint64_t keyframe = 0;
  for (uint32_t i = 0; i < count; ++i) {
    SampleEntry e;
    const bool isVideo = (i / 10) % 2 == 0;
    e.offset = offset;
    if (isVideo) {
      const uint32_t k = video++;
      e.trackId = 1;
      e.decodeIndex = k;
      e.duration = 512;
      e.decodeTime = int64_t{k} * 512;
      e.isSync = k % 30 == 0;
      e.size = e.isSync ? 20000 + k % 7 : 900 + (k * 37) % 400;
      if (e.isSync) keyframe = offset;
      e.syncOffset = keyframe;
      const uint32_t reorder[3] = {1, 2, 0};
      e.displayIndex = k - k % 3 + reorder[k % 3];
      e.compOffset = (int64_t{e.displayIndex} - k) * 512;
    } else {
      const uint32_t k = audio++;
      e.trackId = 2;
      e.decodeIndex = k;
      e.duration = 1024;
      e.decodeTime = int64_t{k} * 1024;
      e.isSync = 1;
      e.size = 300 + (k * 11) % 90;
      e.syncOffset = offset;
      e.displayIndex = k;
    }
    offset += e.size;
    out.push_back(e);
  }
  return out;
}

TEST(IndexStoreTest, GivesBackEveryEntryAcrossBlockBoundaries) {
  for (const uint32_t count : {0u, 1u, 255u, 256u, 257u, 1000u, 5000u}) {
    SCOPED_TRACE(count);
    expectGivesBack(interleaved(count));
  }
}

// Values at the ends of every field's range, and orders no real index has, each in a block of
// ordinary entries: the block takes wider differences, and every value still comes back.
TEST(IndexStoreTest, GivesBackExtremeAndDisorderedValues) {
  using L = std::numeric_limits<int64_t>;
  struct Case {
    const char* name;
    void (*change)(std::vector<SampleEntry>&);
  };
  const Case cases[] = {
      {"offsets at the top of 64 bits", [](std::vector<SampleEntry>& es) {
         for (SampleEntry& e : es) e.offset += ~uint64_t{0} - 1000000000;
       }},
      {"offsets descending", [](std::vector<SampleEntry>& es) {
         for (size_t i = 0; i < es.size(); ++i) es[i].offset = 10000000 - i * 97;
       }},
      {"one offset below the block's first", [](std::vector<SampleEntry>& es) { es[300].offset = 0; }},
      {"times at both ends", [](std::vector<SampleEntry>& es) {
         es[260].decodeTime = L::max();
         es[261].decodeTime = L::min();
         es[262].compOffset = L::min();
         es[263].compOffset = L::max();
       }},
      {"durations and sizes at both ends", [](std::vector<SampleEntry>& es) {
         es[270].duration = 0;
         es[271].duration = UINT32_MAX;
         es[272].size = 0;
         es[273].size = UINT32_MAX;
       }},
      {"decode numbers out of order and wrapping display numbers", [](std::vector<SampleEntry>& es) {
         std::swap(es[280].decodeIndex, es[282].decodeIndex);
         es[284].decodeIndex = UINT32_MAX;
         es[285].displayIndex = es[285].decodeIndex - 5;  // below: wraps
         es[286].displayIndex = UINT32_MAX;
       }},
      {"sync offsets of none, of later entries and of far samples", [](std::vector<SampleEntry>& es) {
         es[290].syncOffset = 0;
         es[291].syncOffset = es[300].offset;
         es[292].syncOffset = 12345;
         es[293].syncOffset = ~uint64_t{0};
       }},
      {"two carried sync offsets in one lane", [](std::vector<SampleEntry>& es) {
         for (uint32_t i = 256; i < 512; ++i) es[i].syncOffset = i < 384 ? 7 : 8;
       }},
      {"sync flags on every entry and on none", [](std::vector<SampleEntry>& es) {
         for (uint32_t i = 0; i < 256; ++i) es[i].isSync = 1;
         for (uint32_t i = 256; i < 512; ++i) es[i].isSync = 0;
       }},
      {"a track per entry", [](std::vector<SampleEntry>& es) {
         for (uint32_t i = 0; i < es.size(); ++i) es[i].trackId = 1 + i % 255;
       }},
      {"tracks that share a slot", [](std::vector<SampleEntry>& es) {
         for (uint32_t i = 0; i < es.size(); ++i) es[i].trackId += i % 3 * kIndexBlockEntries;
       }},
      {"equal offsets", [](std::vector<SampleEntry>& es) {
         for (uint32_t i = 512; i < 600; ++i) es[i].offset = es[512].offset;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SampleEntry> es = interleaved(1000);
    c.change(es);
    expectGivesBack(es);
  }
}

TEST(IndexStoreTest, GivesBackRandomEntries) {
  std::mt19937_64 rng(20261225);
  for (int round = 0; round < 20; ++round) {
    std::vector<SampleEntry> es(1 + rng() % 700);
    const uint32_t tracks = 1 + static_cast<uint32_t>(rng() % 4);
    for (SampleEntry& e : es) {
      // Mostly small values near each other, sometimes anything.
      auto value = [&](uint64_t small) { return rng() % 8 == 0 ? rng() : rng() % small; };
      e.offset = value(1 << 20);
      e.syncOffset = rng() % 3 == 0 ? e.offset : value(1 << 20);
      e.decodeTime = static_cast<int64_t>(value(1 << 16));
      e.compOffset = static_cast<int64_t>(value(4096)) - 2048;
      e.duration = static_cast<uint32_t>(value(2048));
      e.trackId = 1 + static_cast<uint32_t>(rng() % tracks);
      e.decodeIndex = static_cast<uint32_t>(value(1000));
      e.displayIndex = static_cast<uint32_t>(value(1000));
      e.size = static_cast<uint32_t>(value(1 << 16));
      e.isSync = rng() % 2;
    }
    SCOPED_TRACE(round);
    expectGivesBack(es);
  }
}

// A dispatcher's cursor gives every field a delivery reads, in order and after jumps (a seek), and
// notices an index made again with more entries (a growing file's refresh).
TEST(IndexStoreTest, TheCursorGivesWhatADeliveryReads) {
  auto deliveryFields = [](const SampleEntry& a, const SampleEntry& b) {
    return a.offset == b.offset && a.size == b.size && a.trackId == b.trackId && a.isSync == b.isSync &&
           a.decodeIndex == b.decodeIndex && a.decodeTime == b.decodeTime && a.duration == b.duration &&
           a.compOffset == b.compOffset;
  };
  std::vector<SampleEntry> es = interleaved(2000);
  es[700].decodeTime = std::numeric_limits<int64_t>::min();
  es[701].compOffset = std::numeric_limits<int64_t>::max();
  es[702].offset = 3;  // out of order: a wide block
  PackedIndex packed(es);
  IndexCursor cursor;
  std::mt19937 rng(7);
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < es.size(); ++i) order.push_back(i);
  for (int jump = 0; jump < 200; ++jump) order.push_back(rng() % es.size());
  for (const uint32_t i : order) {
    const SampleEntry& got = cursor.at(*packed, i);
    ASSERT_TRUE(deliveryFields(got, es[i])) << "entry " << i << "\n got  " << describe(got) << "\n want "
                                            << describe(es[i]);
  }
  // The same index object, made again longer: its first entries are read again from the new one.
  std::vector<SampleEntry> longer = interleaved(2600);
  for (SampleEntry& e : longer) e.size += 1;
  packed.assign(longer);
  for (const uint32_t i : {0u, 1999u, 2599u}) ASSERT_TRUE(deliveryFields(cursor.at(*packed, i), longer[i])) << i;
}

// What the packing is for: a muxer's interleaved tracks take a fraction of the 56 bytes an entry
// has in full (blocks, lanes and data included).
TEST(IndexStoreTest, InterleavedTracksTakeAFewBytesAnEntry) {
  PackedIndex packed(interleaved(100000));
  EXPECT_LE(static_cast<double>(packed->bytes) / packed->count, 16.0);
}

TEST(IndexStoreTest, DisplayNumbersSetApartReplaceOneTracksOnly) {
  std::vector<SampleEntry> es = interleaved(1000);
  SampleIndex index;
  const HostCallbacks cb = HostCallbacks{}.withDefaults();
  {
    IndexPacker packer(cb, index);
    ASSERT_TRUE(packer.reserve(static_cast<uint32_t>(es.size())));
    for (const SampleEntry& e : es) ASSERT_TRUE(packer.add(e, e.trackId));
    ASSERT_TRUE(packer.finish());
    std::vector<uint32_t> display;
    for (const SampleEntry& e : es)
      if (e.trackId == 1) display.push_back(e.decodeIndex * 2 + 1);
    ASSERT_TRUE(packer.setDisplayApart(1, display.data(), static_cast<uint32_t>(display.size())));
  }  // the numbers were copied: the caller's go
  for (uint32_t i = 0; i < index.count; ++i) {
    const uint32_t want = es[i].trackId == 1 ? es[i].decodeIndex * 2 + 1 : es[i].displayIndex;
    ASSERT_EQ(index[i].displayIndex, want) << i;
    ASSERT_EQ(index.displayIndex(i), want) << i;
    es[i].displayIndex = want;
    ASSERT_TRUE(index[i] == es[i]) << i;
  }
  releaseSampleIndex(index, cb);
}

// A host that refuses one allocation: the packing fails with kNoMemory, whatever it had allocated
// is still released through the host, and nothing is left.
struct RefusingHeap {
  int refuseAt = 0;
  int calls = 0;
  int live = 0;
  static void* allocate(void* self, size_t bytes) {
    auto* h = static_cast<RefusingHeap*>(self);
    if (++h->calls == h->refuseAt) return nullptr;
    ++h->live;
    return std::malloc(bytes);
  }
  static void release(void* self, void* p) {
    --static_cast<RefusingHeap*>(self)->live;
    std::free(p);
  }
};

TEST(IndexStoreTest, ARefusedAllocationFailsAndLeavesNothing) {
  // Many tracks in every block: many lanes, and so several data allocations.
  std::vector<SampleEntry> es = interleaved(300000);
  for (uint32_t i = 0; i < es.size(); ++i) es[i].trackId = 1 + i % 200;
  RefusingHeap counting;
  HostCallbacks cb;
  cb.userData = &counting;
  cb.allocate = &RefusingHeap::allocate;
  cb.free = &RefusingHeap::release;
  SampleIndex all;
  ASSERT_EQ(packSampleIndex(es.data(), static_cast<uint32_t>(es.size()), cb, all), Result::kOk);
  releaseSampleIndex(all, cb);
  ASSERT_EQ(counting.live, 0);
  const int calls = counting.calls;
  ASSERT_GE(calls, 3);
  for (int n = 1; n <= calls; ++n) {
    SCOPED_TRACE(n);
    RefusingHeap heap;
    heap.refuseAt = n;
    cb.userData = &heap;
    SampleIndex index;
    EXPECT_EQ(packSampleIndex(es.data(), static_cast<uint32_t>(es.size()), cb, index), Result::kNoMemory);
    releaseSampleIndex(index, cb);
    EXPECT_EQ(heap.live, 0);
    EXPECT_EQ(index.owned, nullptr);
  }
}

}  // namespace
}  // namespace mp4demux
