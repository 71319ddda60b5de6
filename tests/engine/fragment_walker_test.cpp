// The fragment walker on hand-made 'moof' boxes: where each sample's data lies under every way a
// track fragment states its base, which defaults a sample takes, its times, and what the walk
// does with fragments and runs that cannot be placed.
#include "engine/fragment_walker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "boxes/fragment_boxes.h"
#include "boxes/fragment_view.h"
#include "io/byte_stream.h"
#include "support/box_writer.h"

namespace mp4demux {
namespace {

using test::BoxWriter;

constexpr uint32_t kSync = 0x02000000;     // does not depend on others
constexpr uint32_t kNonSync = 0x01010000;  // depends on others, sample_is_non_sync_sample
constexpr uint64_t kMoofAt = 5000;         // where every fixture's 'moof' lies in its "file"

std::unique_ptr<MovieFragmentBox> readMoof(const BoxWriter& w) {
  ByteStream s;
  EXPECT_EQ(s.openMemory(w.data(), w.size()), Result::kOk);
  BoxHeader h;
  EXPECT_EQ(h.read(s), Result::kOk);
  auto moof = std::make_unique<MovieFragmentBox>(h);
  EXPECT_EQ(moof->read(s), Result::kOk);
  return moof;
}

FragmentTrack track(uint32_t id, uint32_t duration = 1024, uint32_t size = 0, uint32_t flags = kSync,
                    uint32_t description = 1, uint64_t decodeTime = 0) {
  FragmentTrack t;
  t.trackId = id;
  t.defaultSampleDescriptionIndex = description;
  t.defaultSampleDuration = duration;
  t.defaultSampleSize = size;
  t.defaultSampleFlags = flags;
  t.decodeTime = decodeTime;
  return t;
}

struct Walked {
  Result result = Result::kOk;
  FragmentWalker walker;
  const TrackFragmentSamples& traf(size_t i) const { return walker.trackFragments()[i]; }
};

// The open reads a 'moof' of the plain shape straight from its bytes: where `w` is one, that read
// must give the fields and records of the box tree.
void expectPlainReadAsTheTree(const BoxWriter& w, const MovieFragmentBox& moof) {
  ByteStream s;
  ASSERT_EQ(s.openMemory(w.data(), w.size()), Result::kOk);
  BoxHeader h;
  ASSERT_EQ(h.read(s), Result::kOk);
  const uint64_t payload = w.size() - h.bytesRead;
  std::vector<uint32_t> words((payload + 3) / 4);
  std::memcpy(words.data(), w.data() + h.bytesRead, payload);
  MovieFragmentView plain;
  MovieFragmentView tree;
  ASSERT_TRUE(tree.fromBox(moof));
  if (plain.readPlain(words.data(), payload)) {
    EXPECT_TRUE(plain.sameAs(tree));
  }
}

// Walks `w` as a 'moof' at kMoofAt in a file of `fileSize` bytes.
std::unique_ptr<Walked> walk(const BoxWriter& w, std::vector<FragmentTrack>& tracks,
                             uint64_t fileSize = 1 << 20, uint64_t sampleLimit = 1 << 20) {
  auto moof = readMoof(w);
  expectPlainReadAsTheTree(w, *moof);
  auto out = std::make_unique<Walked>();
  const FragmentPlace place{kMoofAt, kMoofAt + w.size(), fileSize, sampleLimit};
  out->result = out->walker.walk(*moof, place, tracks);
  return out;
}

struct Expected {
  uint64_t offset;
  uint32_t size;
  uint64_t decodeTime;
  uint32_t duration;
  bool sync;
  int32_t compositionOffset = 0;
};

void expectSamples(const TrackFragmentSamples& f, const std::vector<Expected>& want) {
  ASSERT_EQ(f.samples.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "sample " << i);
    const FragmentSample& s = f.samples[i];
    EXPECT_EQ(s.trackId, f.trackId);
    EXPECT_EQ(s.offset, want[i].offset);
    EXPECT_EQ(s.size, want[i].size);
    EXPECT_EQ(s.decodeTime, want[i].decodeTime);
    EXPECT_EQ(s.duration, want[i].duration);
    EXPECT_EQ(s.isSync, want[i].sync);
    EXPECT_EQ(s.compositionOffset, want[i].compositionOffset);
  }
}

TEST(FragmentWalkerTest, ExplicitBaseDataOffset) {
  BoxWriter w;
  w.open("moof");
  w.openFull("mfhd", 0, 0).u32(1).close();
  w.open("traf");
  // Base data offset 20000, default duration 512, size 100, flags non-sync.
  w.openFull("tfhd", 0, 0x39).u32(1).u64(20000).u32(512).u32(100).u32(kNonSync).close();
  w.openFull("tfdt", 0, 0).u32(1024).close();
  // Data offset 16, first-sample flags sync, per-sample sizes.
  w.openFull("trun", 0, 0x205).u32(3).u32(16).u32(kSync).table32({50, 60, 70}).close();
  w.close();
  w.close();
  std::vector<FragmentTrack> tracks = {track(1, 9999, 9999, kSync, 3)};
  auto r = walk(w, tracks);
  ASSERT_EQ(r->result, Result::kOk);
  ASSERT_EQ(r->walker.trackFragments().size(), 1u);
  const TrackFragmentSamples& f = r->traf(0);
  EXPECT_EQ(f.problems, 0u);
  EXPECT_EQ(f.trackIndex, 0);
  EXPECT_TRUE(f.hasDecodeTime);
  EXPECT_EQ(f.startDecodeTime, 1024u);
  EXPECT_EQ(f.endDecodeTime, 1024u + 3 * 512);
  EXPECT_EQ(f.declaredSamples, 3u);
  EXPECT_EQ(f.droppedSamples, 0u);
  expectSamples(f, {{20016, 50, 1024, 512, true}, {20066, 60, 1536, 512, false}, {20126, 70, 2048, 512, false}});
  EXPECT_EQ(f.samples[1].sampleFlags, kNonSync);
  EXPECT_EQ(f.samples[0].sampleDescriptionIndex, 3u);  // from 'trex'
  EXPECT_EQ(r->walker.sampleCount(), 3u);
  EXPECT_EQ(tracks[0].decodeTime, 1024u + 3 * 512);
}

TEST(FragmentWalkerTest, DefaultBaseIsMoof) {
  BoxWriter w;
  w.open("moof");
  w.open("traf");
  w.openFull("tfhd", 0, 0x020000).u32(2).close();  // everything else from 'trex'
  w.openFull("trun", 0, 0x301).u32(2).u32(400).table32({256, 30, 768, 40}).close();
  w.close();
  w.open("traf");
  w.openFull("tfhd", 0, 0x020000).u32(1).close();
  w.openFull("trun", 0, 0x001).u32(2).u32(500).close();  // duration and size from 'trex'
  w.close();
  w.close();
  std::vector<FragmentTrack> tracks = {track(1, 1000, 25, kNonSync), track(2, 1024, 0, kSync, 1, 7000)};
  auto r = walk(w, tracks);
  ASSERT_EQ(r->result, Result::kOk);
  ASSERT_EQ(r->walker.trackFragments().size(), 2u);
  // No 'tfdt': each track starts where it stood.
  EXPECT_FALSE(r->traf(0).hasDecodeTime);
  expectSamples(r->traf(0), {{kMoofAt + 400, 30, 7000, 256, true}, {kMoofAt + 430, 40, 7256, 768, true}});
  expectSamples(r->traf(1), {{kMoofAt + 500, 25, 0, 1000, false}, {kMoofAt + 525, 25, 1000, 1000, false}});
  EXPECT_EQ(r->traf(1).trackIndex, 0);
  EXPECT_EQ(r->traf(0).trackIndex, 1);
  EXPECT_EQ(tracks[0].decodeTime, 2000u);
  EXPECT_EQ(tracks[1].decodeTime, 8024u);
}

// Without base data offset and default-base-is-moof (ISO/IEC 14496-12 8.8.7.1): the first track
// fragment's base is the 'moof', each later one's the end of the data of the one before it; a
// run without data offset follows the run before it.
TEST(FragmentWalkerTest, ImplicitBasesAcrossFragmentsAndRuns) {
  BoxWriter w;
  w.open("moof");
  w.open("traf");  // track 1: base = the moof
  w.openFull("tfhd", 0, 0x10).u32(1).u32(10).close();  // default size 10
  w.openFull("trun", 0, 0x001).u32(2).u32(300).close();  // at moof + 300: 20 bytes
  w.openFull("trun", 0, 0x000).u32(1).close();            // right after: moof + 320
  w.close();
  w.open("traf");  // track 2: base = where track 1's data ended (moof + 330)
  w.openFull("tfhd", 0, 0x00).u32(2).close();
  w.openFull("trun", 0, 0x200).u32(2).table32({5, 6}).close();            // at moof + 330
  w.openFull("trun", 0, 0x201).u32(1).u32(100).table32({7}).close();     // at base + 100
  w.openFull("trun", 0, 0x200).u32(1).table32({8}).close();               // after that one
  w.close();
  w.open("traf");  // track 1 again: base = where track 2's data ended
  w.openFull("tfhd", 0, 0x10).u32(1).u32(4).close();
  w.openFull("trun", 0, 0x000).u32(1).close();
  w.close();
  w.close();
  std::vector<FragmentTrack> tracks = {track(1, 100), track(2, 200)};
  auto r = walk(w, tracks);
  ASSERT_EQ(r->result, Result::kOk);
  ASSERT_EQ(r->walker.trackFragments().size(), 3u);
  const uint64_t m = kMoofAt;
  expectSamples(r->traf(0), {{m + 300, 10, 0, 100, true}, {m + 310, 10, 100, 100, true}, {m + 320, 10, 200, 100, true}});
  expectSamples(r->traf(1), {{m + 330, 5, 0, 200, true}, {m + 335, 6, 200, 200, true},
                             {m + 430, 7, 400, 200, true}, {m + 437, 8, 600, 200, true}});
  // Track 1 runs on from its first fragment in this 'moof'.
  expectSamples(r->traf(2), {{m + 445, 4, 300, 100, true}});
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(r->traf(i).problems, 0u) << i;
  EXPECT_EQ(tracks[0].decodeTime, 400u);
  EXPECT_EQ(tracks[1].decodeTime, 800u);
}

TEST(FragmentWalkerTest, AFirstRunWithoutDataOffsetWouldLieInTheMoof) {
  // The base is the 'moof''s first byte: a run starting there overlaps the 'moof' and is refused,
  // but its time still passes.
  BoxWriter w;
  w.open("moof");
  w.open("traf");
  w.openFull("tfhd", 0, 0x10).u32(1).u32(10).close();
  w.openFull("trun", 0, 0x000).u32(3).close();
  w.close();
  w.close();
  std::vector<FragmentTrack> tracks = {track(1, 100)};
  auto r = walk(w, tracks);
  ASSERT_EQ(r->result, Result::kOk);
  const TrackFragmentSamples& f = r->traf(0);
  EXPECT_EQ(f.problems, uint32_t{kFragmentBadDataOffset});
  EXPECT_TRUE(f.samples.empty());
  EXPECT_EQ(f.declaredSamples, 3u);
  EXPECT_EQ(f.droppedSamples, 3u);
  EXPECT_EQ(f.endDecodeTime, 300u);
  EXPECT_EQ(tracks[0].decodeTime, 300u);
}

TEST(FragmentWalkerTest, DurationIsEmpty) {
  BoxWriter w;
  w.open("moof");
  w.open("traf");  // an empty stretch of 3000 on track 1
  w.openFull("tfhd", 0, 0x010008).u32(1).u32(3000).close();
  w.openFull("tfdt", 1, 0).u64(500).close();
  w.close();
  w.open("traf");  // then samples on track 1, without 'tfdt': they follow the empty stretch
  w.openFull("tfhd", 0, 0x020000).u32(1).close();
  w.openFull("trun", 0, 0x201).u32(1).u32(200).table32({9}).close();
  w.close();
  w.open("traf");  // duration-is-empty with samples announced: they are passed over
  w.openFull("tfhd", 0, 0x030000).u32(2).close();
  w.openFull("trun", 0, 0x201).u32(2).u32(300).table32({1, 2}).close();
  w.close();
  w.close();
  std::vector<FragmentTrack> tracks = {track(1, 100), track(2, 40, 0, kSync, 1, 60)};
  auto r = walk(w, tracks);
  ASSERT_EQ(r->result, Result::kOk);
  EXPECT_TRUE(r->traf(0).samples.empty());
  EXPECT_EQ(r->traf(0).problems, 0u);
  EXPECT_EQ(r->traf(0).startDecodeTime, 500u);
  EXPECT_EQ(r->traf(0).endDecodeTime, 3500u);
  expectSamples(r->traf(1), {{kMoofAt + 200, 9, 3500, 100, true}});
  EXPECT_EQ(r->traf(2).problems, uint32_t{kFragmentEmptyDurationSamples});
  EXPECT_TRUE(r->traf(2).samples.empty());
  EXPECT_EQ(r->traf(2).droppedSamples, 2u);
  EXPECT_EQ(r->traf(2).endDecodeTime, 100u);  // 60 + the 'trex' duration 40
  EXPECT_EQ(tracks[0].decodeTime, 3600u);
}

// Which value a sample takes: its own record, else the 'tfhd' default, else the 'trex' default;
// for its flags the run's first-sample flags come before all of these, for sample 0 only.
TEST(FragmentWalkerTest, DefaultsInOrderOfPrecedence) {
  struct Case {
    const char* name;
    uint32_t tfhdFlags;  // of 0x02 description, 0x08 duration, 0x10 size, 0x20 flags
    uint32_t trunFlags;  // of 0x004 first flags, 0x100 duration, 0x200 size, 0x400 flags
    // Expected of samples 0 and 1.
    uint32_t duration[2], size[2], flags[2], description;
  };
  // trex: description 1, duration 10, size 20, flags kNonSync. tfhd: 2, 11, 21, kSync.
  // Records: durations 12, 13; sizes 22, 23; flags 0x00000000, kNonSync. First flags 0x00010000.
  const Case cases[] = {
      {"all from trex", 0x00, 0x000, {10, 10}, {20, 20}, {kNonSync, kNonSync}, 1},
      {"all from tfhd", 0x3A, 0x000, {11, 11}, {21, 21}, {kSync, kSync}, 2},
      {"records over tfhd", 0x3A, 0x700, {12, 13}, {22, 23}, {0, kNonSync}, 2},
      {"records over trex", 0x00, 0x700, {12, 13}, {22, 23}, {0, kNonSync}, 1},
      {"first flags over tfhd", 0x20, 0x004, {10, 10}, {20, 20}, {0x00010000, kSync}, 1},
      {"first flags over records", 0x00, 0x404, {10, 10}, {20, 20}, {0x00010000, kNonSync}, 1},
      {"first flags over trex", 0x00, 0x004, {10, 10}, {20, 20}, {0x00010000, kNonSync}, 1},
      {"sizes only", 0x28, 0x200, {11, 11}, {22, 23}, {kSync, kSync}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoxWriter w;
    w.open("moof");
    w.open("traf");
    w.openFull("tfhd", 0, 0x020000 | c.tfhdFlags).u32(1);
    if (c.tfhdFlags & 0x02) w.u32(2);
    if (c.tfhdFlags & 0x08) w.u32(11);
    if (c.tfhdFlags & 0x10) w.u32(21);
    if (c.tfhdFlags & 0x20) w.u32(kSync);
    w.close();
    w.openFull("trun", 0, 0x001 | c.trunFlags).u32(2).u32(1000);
    if (c.trunFlags & 0x004) w.u32(0x00010000);
    for (uint32_t i = 0; i < 2; ++i) {
      if (c.trunFlags & 0x100) w.u32(12 + i);
      if (c.trunFlags & 0x200) w.u32(22 + i);
      if (c.trunFlags & 0x400) w.u32(i == 0 ? 0 : kNonSync);
    }
    w.close();
    w.close();
    w.close();
    std::vector<FragmentTrack> tracks = {track(1, 10, 20, kNonSync, 1)};
    auto r = walk(w, tracks);
    ASSERT_EQ(r->result, Result::kOk);
    const TrackFragmentSamples& f = r->traf(0);
    ASSERT_EQ(f.samples.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(f.samples[i].duration, c.duration[i]);
      EXPECT_EQ(f.samples[i].size, c.size[i]);
      EXPECT_EQ(f.samples[i].sampleFlags, c.flags[i]);
      EXPECT_EQ(f.samples[i].isSync, (c.flags[i] & 0x00010000) == 0);
      EXPECT_EQ(f.samples[i].sampleDescriptionIndex, c.description);
    }
    EXPECT_EQ(f.samples[1].offset, kMoofAt + 1000 + c.size[0]);
    EXPECT_EQ(f.samples[1].decodeTime, c.duration[0]);
    EXPECT_EQ(f.endDecodeTime, uint64_t{c.duration[0]} + c.duration[1]);
  }
}

TEST(FragmentWalkerTest, CompositionOffsetsByVersion) {
  struct Case {
    const char* name;
    uint8_t version;
    uint32_t stored;
    int32_t expected;
    bool saturated;
  };
  const Case cases[] = {
      {"v0", 0, 1024, 1024, false},
      {"v0 at INT32_MAX", 0, 0x7FFFFFFF, 0x7FFFFFFF, false},
      {"v0 above INT32_MAX is saturated", 0, 0xFFFFFE00, 0x7FFFFFFF, true},
      {"v1 negative", 1, 0xFFFFFE00, -512, false},
      {"v1 most negative", 1, 0x80000000, std::numeric_limits<int32_t>::min(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoxWriter w;
    w.open("moof");
    w.open("traf");
    w.openFull("tfhd", 0, 0x020000).u32(1).close();
    w.openFull("trun", c.version, 0xA01).u32(2).u32(200).table32({10, 0, 10, c.stored}).close();
    w.close();
    w.close();
    std::vector<FragmentTrack> tracks = {track(1)};
    auto r = walk(w, tracks);
    ASSERT_EQ(r->result, Result::kOk);
    const TrackFragmentSamples& f = r->traf(0);
    ASSERT_EQ(f.samples.size(), 2u);
    EXPECT_EQ(f.samples[0].compositionOffset, 0);
    EXPECT_EQ(f.samples[1].compositionOffset, c.expected);
    EXPECT_EQ((f.problems & kFragmentOffsetSaturated) != 0, c.saturated);
  }
}

TEST(FragmentWalkerTest, FragmentsOfUnknownTracksAndWithoutHeaderArePassedOver) {
  BoxWriter w;
  w.open("moof");
  w.open("traf");  // no 'tfhd'
  w.openFull("trun", 0, 0x201).u32(1).u32(100).table32({5}).close();
  w.close();
  w.open("traf");  // a track the movie does not have
  w.openFull("tfhd", 0, 0x020000).u32(9).close();
  w.openFull("trun", 0, 0x201).u32(2).u32(100).table32({5, 5}).close();
  w.close();
  w.open("traf");  // its base would be the end of the unknown track's data: not known
  w.openFull("tfhd", 0, 0x000).u32(1).close();
  w.openFull("trun", 0, 0x201).u32(1).u32(0).table32({7}).close();
  w.close();
  w.open("traf");  // with a base of its own, fine
  w.openFull("tfhd", 0, 0x020000).u32(1).close();
  w.openFull("trun", 0, 0x201).u32(1).u32(300).table32({7}).close();
  w.close();
  w.close();
  std::vector<FragmentTrack> tracks = {track(1)};
  auto r = walk(w, tracks);
  ASSERT_EQ(r->result, Result::kOk);
  ASSERT_EQ(r->walker.trackFragments().size(), 4u);
  EXPECT_EQ(r->traf(0).problems, uint32_t{kFragmentNoHeader});
  EXPECT_EQ(r->traf(0).trackIndex, -1);
  EXPECT_EQ(r->traf(0).droppedSamples, 1u);
  EXPECT_EQ(r->traf(1).problems, uint32_t{kFragmentUnknownTrack});
  EXPECT_EQ(r->traf(1).trackId, 9u);
  EXPECT_EQ(r->traf(1).trackIndex, -1);
  EXPECT_EQ(r->traf(1).droppedSamples, 2u);
  EXPECT_TRUE(r->traf(1).samples.empty());
  EXPECT_EQ(r->traf(2).problems, uint32_t{kFragmentBadDataOffset});
  EXPECT_TRUE(r->traf(2).samples.empty());
  expectSamples(r->traf(3), {{kMoofAt + 300, 7, 1024, 1024, true}});
  EXPECT_EQ(tracks[0].decodeTime, 2048u);
}

// Runs whose data cannot be where they say: every one is refused as a whole (and a following
// run without a data offset of its own with it, when the position is lost).
TEST(FragmentWalkerTest, RunsWithImpossibleDataOffsetsAreRefused) {
  struct Case {
    const char* name;
    uint32_t tfhdFlags;
    uint64_t base;       // with 0x01
    int32_t dataOffset;  // of the first run
    bool secondFollows;  // the second run has no data offset of its own
    bool firstRefused, secondRefused;
  };
  const uint64_t end = kMoofAt + 1000;  // past the fixtures' 'moof'
  const Case cases[] = {
      {"base 0 moved back wraps", 0x01, 0, -8, true, true, true},
      {"moof base moved back before the moof", 0x020000, 0, -16, false, true, false},
      {"moof base moved back to just before it", 0x020000, 0, -1, false, true, false},
      {"moof base moved back clear of the moof", 0x020000, 0, -100, false, true, false},
      {"base inside the moof", 0x01, kMoofAt + 8, 0, false, true, false},
      {"data crossing into the moof", 0x01, kMoofAt - 10, 0, false, true, false},
      {"data ending where the moof starts", 0x01, kMoofAt - 20, 0, true, false, true},
      {"base near 2^64 moved on wraps", 0x01, std::numeric_limits<uint64_t>::max() - 4, 0, true, true, true},
      {"explicit base before the moof", 0x01, 100, 0, true, false, false},
      {"explicit base after the moof", 0x01, end, 16, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoxWriter w;
    w.open("moof");
    w.open("traf");
    w.openFull("tfhd", 0, c.tfhdFlags | 0x10).u32(1);
    if (c.tfhdFlags & 0x01) w.u64(c.base);
    w.u32(10).close();  // default size 10
    w.openFull("trun", 0, 0x001).u32(2).u32(static_cast<uint32_t>(c.dataOffset)).close();
    if (c.secondFollows) {
      w.openFull("trun", 0, 0x000).u32(1).close();
    } else {
      w.openFull("trun", 0, 0x001).u32(1).u32(2000).close();
    }
    w.close();
    w.close();
    std::vector<FragmentTrack> tracks = {track(1, 1)};
    auto r = walk(w, tracks, std::numeric_limits<uint64_t>::max());
    ASSERT_EQ(r->result, Result::kOk);
    const TrackFragmentSamples& f = r->traf(0);
    const size_t want = (c.firstRefused ? 0 : 2) + (c.secondRefused ? 0 : 1);
    EXPECT_EQ(f.samples.size(), want);
    EXPECT_EQ(f.droppedSamples, 3 - want);
    EXPECT_EQ((f.problems & kFragmentBadDataOffset) != 0, c.firstRefused || c.secondRefused);
    EXPECT_EQ(f.endDecodeTime, 3u);  // every declared sample's time passes
    for (const FragmentSample& s : f.samples) {
      EXPECT_TRUE(s.offset + s.size <= kMoofAt || s.offset >= kMoofAt + w.size()) << s.offset;
    }
  }
}

TEST(FragmentWalkerTest, RunsAreCutAtTheFileSize) {
  BoxWriter w;
  w.open("moof");
  w.open("traf");
  w.openFull("tfhd", 0, 0x020000).u32(1).close();
  w.openFull("trun", 0, 0x201).u32(4).u32(1000).table32({100, 100, 100, 100}).close();
  w.openFull("trun", 0, 0x201).u32(1).u32(100).table32({10}).close();  // before the cut: kept
  w.close();
  w.close();
  std::vector<FragmentTrack> tracks = {track(1, 10)};
  // The file ends inside the third sample of the first run.
  const uint64_t fileSize = kMoofAt + 1000 + 250;
  auto r = walk(w, tracks, fileSize);
  ASSERT_EQ(r->result, Result::kOk);
  const TrackFragmentSamples& f = r->traf(0);
  EXPECT_EQ(f.problems, uint32_t{kFragmentPastFileEnd});
  expectSamples(f, {{kMoofAt + 1000, 100, 0, 10, true}, {kMoofAt + 1100, 100, 10, 10, true},
                    {kMoofAt + 100, 10, 40, 10, true}});
  EXPECT_EQ(f.droppedSamples, 2u);
  // The first sample cut, with its whole size: a reader may take the part the file holds.
  EXPECT_EQ(f.firstCut.offset, kMoofAt + 1200);
  EXPECT_EQ(f.firstCut.size, 100u);
  EXPECT_EQ(f.firstCut.decodeTime, 20u);
  EXPECT_EQ(f.endDecodeTime, 50u);

  // A sample that ends exactly at the file's end is whole.
  for (uint64_t end : {kMoofAt + 1300, kMoofAt + 1299}) {
    SCOPED_TRACE(end);
    auto at = walk(w, tracks, end);
    ASSERT_EQ(at->result, Result::kOk);
    EXPECT_EQ(at->traf(0).samples.size(), end == kMoofAt + 1300 ? 4u : 3u);
  }
}

// A run without per-sample records can claim any count; only the file size bounds it.
TEST(FragmentWalkerTest, ARunOfTwoToTheThirtyTwoSamplesIsBoundedByTheFile) {
  auto build = [](uint32_t tfhdSize) {
    BoxWriter w;
    w.open("moof");
    w.open("traf");
    w.openFull("tfhd", 0, 0x020010).u32(1).u32(tfhdSize).close();
    w.openFull("trun", 0, 0x001).u32(0xFFFFFFFF).u32(1000).close();
    w.close();
    w.close();
    return w;
  };
  {
    std::vector<FragmentTrack> tracks = {track(1, 2)};
    auto r = walk(build(100), tracks, kMoofAt + 1000 + 100 * 50 + 99);
    ASSERT_EQ(r->result, Result::kOk);
    const TrackFragmentSamples& f = r->traf(0);
    EXPECT_EQ(f.problems, uint32_t{kFragmentPastFileEnd});
    ASSERT_EQ(f.samples.size(), 50u);
    EXPECT_EQ(f.samples[49].offset, kMoofAt + 1000 + 49 * 100);
    EXPECT_EQ(f.samples[49].decodeTime, 98u);
    EXPECT_EQ(f.droppedSamples, 0xFFFFFFFFu - 50);
    EXPECT_EQ(f.firstCut.offset, kMoofAt + 1000 + 5000);
    EXPECT_EQ(f.endDecodeTime, uint64_t{0xFFFFFFFF} * 2);
  }
  {
    // More samples fit than the walk may produce: refused before anything is allocated, and the
    // tracks' times stay.
    for (uint64_t fileSize : {kMoofAt + 1000 + 1001, std::numeric_limits<uint64_t>::max()}) {
      SCOPED_TRACE(fileSize);
      std::vector<FragmentTrack> tracks = {track(1, 2, 0, kSync, 1, 77)};
      auto r = walk(build(1), tracks, fileSize, 1000);
      EXPECT_EQ(r->result, Result::kNoMemory);
      EXPECT_TRUE(r->walker.trackFragments().empty());
      EXPECT_EQ(r->walker.sampleCount(), 0u);
      EXPECT_EQ(tracks[0].decodeTime, 77u);
    }
    std::vector<FragmentTrack> tracks = {track(1, 2)};
    auto r = walk(build(1), tracks, kMoofAt + 1000 + 1000, 1000);
    ASSERT_EQ(r->result, Result::kOk);
    EXPECT_EQ(r->traf(0).samples.size(), 1000u);
  }
  {
    // Samples of size 0: nothing bounds them, none are taken.
    std::vector<FragmentTrack> tracks = {track(1, 2)};
    auto r = walk(build(0), tracks, std::numeric_limits<uint64_t>::max());
    ASSERT_EQ(r->result, Result::kOk);
    EXPECT_EQ(r->traf(0).problems, uint32_t{kFragmentEmptyConstantRun});
    EXPECT_TRUE(r->traf(0).samples.empty());
    EXPECT_EQ(r->traf(0).droppedSamples, 0xFFFFFFFFu);
  }
}

TEST(FragmentWalkerTest, DecodeTimesPastSixtyFourBitsAreRefused) {
  BoxWriter w;
  w.open("moof");
  w.open("traf");
  w.openFull("tfhd", 0, 0x020010).u32(1).u32(10).close();
  w.openFull("tfdt", 1, 0).u64(std::numeric_limits<uint64_t>::max() - 1000).close();
  w.openFull("trun", 0, 0x001).u32(1).u32(1000).close();  // ends at 2^64-1 - 488: kept
  w.openFull("trun", 0, 0x001).u32(1).u32(1010).close();  // would end past 2^64-1
  w.close();
  w.close();
  std::vector<FragmentTrack> tracks = {track(1, 512)};
  auto r = walk(w, tracks);
  ASSERT_EQ(r->result, Result::kOk);
  const TrackFragmentSamples& f = r->traf(0);
  EXPECT_EQ(f.problems, uint32_t{kFragmentTimeOverflow});
  ASSERT_EQ(f.samples.size(), 1u);
  EXPECT_EQ(f.samples[0].decodeTime, std::numeric_limits<uint64_t>::max() - 1000);
  EXPECT_EQ(f.endDecodeTime, std::numeric_limits<uint64_t>::max());
}

TEST(FragmentWalkerTest, RunsCutInsideTheirRecordsAreReported) {
  BoxWriter w;
  w.open("moof");
  w.open("traf");
  w.openFull("tfhd", 0, 0x020000).u32(1).close();
  w.openFull("trun", 0, 0x201).u32(3).u32(400).table32({10, 10, 10}).close();
  w.close();
  w.close();
  w.truncate(4);
  ByteStream s;
  ASSERT_EQ(s.openMemory(w.data(), w.size()), Result::kOk);
  BoxHeader h;
  ASSERT_EQ(h.read(s), Result::kOk);
  MovieFragmentBox moof(h);
  ASSERT_EQ(moof.read(s), Result::kEndOfData);
  std::vector<FragmentTrack> tracks = {track(1, 7)};
  FragmentWalker walker;
  ASSERT_EQ(walker.walk(moof, {kMoofAt, kMoofAt + w.size() + 4, 1 << 20}, tracks), Result::kOk);
  EXPECT_EQ(walker.trackFragments()[0].problems, uint32_t{kFragmentCutRecords});
  EXPECT_TRUE(walker.trackFragments()[0].samples.empty());
  EXPECT_EQ(walker.trackFragments()[0].droppedSamples, 3u);
  EXPECT_EQ(walker.trackFragments()[0].endDecodeTime, 21u);  // one duration for all: known
}

TEST(FragmentWalkerTest, APlaceEndingBeforeItStartsIsRefused) {
  BoxWriter w;
  w.open("moof").close();
  auto moof = readMoof(w);
  std::vector<FragmentTrack> tracks;
  FragmentWalker walker;
  EXPECT_EQ(walker.walk(*moof, {100, 99, 1000}, tracks), Result::kInvalidArgument);
  EXPECT_EQ(walker.walk(*moof, {100, 108, 1000}, tracks), Result::kOk);
  EXPECT_TRUE(walker.trackFragments().empty());
}

}  // namespace
}  // namespace mp4demux
