#include "boxes/fragment_boxes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "box_test_util.h"
#include "boxes/header_boxes.h"
#include "io/fourcc.h"

namespace mp4demux {
namespace {

using test::BoxWriter;
using test::parseBox;

// ---- Leaves

TEST(FragmentLeafBoxTest, TrackExtendsFieldByField) {
  BoxWriter w;
  w.openFull("trex", 0, 0);
  w.u32(7);           // track_ID
  w.u32(2);           // default_sample_description_index
  w.u32(1024);        // default_sample_duration
  w.u32(93);          // default_sample_size
  w.u32(0x01010000);  // default_sample_flags: depends on others, non-sync
  w.close();
  auto p = parseBox<TrackExtendsBox>(w);
  ASSERT_EQ(p.result, Result::kOk);
  EXPECT_EQ(p.box->trackId(), 7u);
  EXPECT_EQ(p.box->defaultSampleDescriptionIndex(), 2u);
  EXPECT_EQ(p.box->defaultSampleDuration(), 1024u);
  EXPECT_EQ(p.box->defaultSampleSize(), 93u);
  EXPECT_EQ(p.box->defaultSampleFlags(), 0x01010000u);
  EXPECT_EQ(p.position, w.size());
}

TEST(FragmentLeafBoxTest, VersionedTimesAndTheSequenceNumber) {
  struct Case {
    const char* name;
    const char* type;
    uint8_t version;
    uint64_t value;
  };
  const Case cases[] = {
      {"mehd v0", "mehd", 0, 0xFFFFFFF0u},
      {"mehd v1", "mehd", 1, 0x123456789ABull},
      {"tfdt v0", "tfdt", 0, 0x80000000u},
      {"tfdt v1", "tfdt", 1, 0xFFFFFFFF00000001ull},
      {"mfhd", "mfhd", 0, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoxWriter w;
    w.openFull(c.type, c.version, 0);
    if (c.version == 0) {
      w.u32(static_cast<uint32_t>(c.value));
    } else {
      w.u64(c.value);
    }
    w.close().header(8, "next");
    const std::string type = c.type;
    if (type == "mehd") {
      auto p = parseBox<MovieExtendsHeaderBox>(w);
      ASSERT_EQ(p.result, Result::kOk);
      EXPECT_EQ(p.box->fragmentDuration(), c.value);
      EXPECT_EQ(p.position, w.size() - 8);
    } else if (type == "tfdt") {
      auto p = parseBox<TrackFragmentDecodeTimeBox>(w);
      ASSERT_EQ(p.result, Result::kOk);
      EXPECT_EQ(p.box->baseMediaDecodeTime(), c.value);
      EXPECT_EQ(p.position, w.size() - 8);
    } else {
      auto p = parseBox<MovieFragmentHeaderBox>(w);
      ASSERT_EQ(p.result, Result::kOk);
      EXPECT_EQ(p.box->sequenceNumber(), c.value);
      EXPECT_EQ(p.position, w.size() - 8);
    }
  }
}

// Each optional 'tfhd' field is read when, and only when, its flag says it is there, in the order
// of ISO/IEC 14496-12 8.8.7.1; the two flags without a field are kept as flags.
TEST(TrackFragmentHeaderBoxTest, FieldsPresentPerFlags) {
  struct Case {
    uint32_t flags;
    std::optional<uint64_t> base;
    std::optional<uint32_t> description, duration, size, sampleFlags;
    bool empty, moofBase;
  };
  const Case cases[] = {
      {0x000000, {}, {}, {}, {}, {}, false, false},
      {0x000001, 0x1'0000'0010ull, {}, {}, {}, {}, false, false},
      {0x000002, {}, 3, {}, {}, {}, false, false},
      {0x000008, {}, {}, 512, {}, {}, false, false},
      {0x000010, {}, {}, {}, 93, {}, false, false},
      {0x000020, {}, {}, {}, {}, 0x01010000, false, false},
      {0x000039, 1633, {}, 512, 2046, 0x01010000, false, false},  // ffmpeg's frag_keyframe
      {0x02003A, {}, 1, 1024, 9, 0x02000000, false, true},         // ffmpeg's +cmaf
      {0x010008, {}, {}, 3000, {}, {}, true, false},
      {0x020000, {}, {}, {}, {}, {}, false, true},
      {0x03003B, 77, 2, 1, 4, 0x00010000, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags);
    BoxWriter w;
    w.openFull("tfhd", 0, c.flags).u32(9);
    if (c.base) w.u64(*c.base);
    if (c.description) w.u32(*c.description);
    if (c.duration) w.u32(*c.duration);
    if (c.size) w.u32(*c.size);
    if (c.sampleFlags) w.u32(*c.sampleFlags);
    w.close();
    auto p = parseBox<TrackFragmentHeaderBox>(w);
    ASSERT_EQ(p.result, Result::kOk);
    EXPECT_EQ(p.box->trackId(), 9u);
    EXPECT_EQ(p.box->baseDataOffset(), c.base);
    EXPECT_EQ(p.box->sampleDescriptionIndex(), c.description);
    EXPECT_EQ(p.box->defaultSampleDuration(), c.duration);
    EXPECT_EQ(p.box->defaultSampleSize(), c.size);
    EXPECT_EQ(p.box->defaultSampleFlags(), c.sampleFlags);
    EXPECT_EQ(p.box->durationIsEmpty(), c.empty);
    EXPECT_EQ(p.box->defaultBaseIsMoof(), c.moofBase);
    EXPECT_EQ(p.position, w.size());
  }
}

// The per-sample records hold the fields the flags announce, in the order duration, size, flags,
// composition offset; the first-sample flags and the data offset come before them.
TEST(TrackRunBoxTest, RecordsPerFlags) {
  struct Case {
    uint32_t flags;
    uint8_t version;
    std::optional<int32_t> dataOffset;
    std::optional<uint32_t> firstFlags;
    uint32_t width;
  };
  const Case cases[] = {
      {0x000000, 0, {}, {}, 0},
      {0x000001, 0, -8, {}, 0},  // a data offset is signed
      {0x000005, 0, 1196, 0x02000000, 0},
      {0x000100, 0, {}, {}, 1},
      {0x000200, 0, {}, {}, 1},
      {0x000400, 0, {}, {}, 1},
      {0x000800, 0, {}, {}, 1},
      {0x000A05, 0, 700, 0x02000000, 2},  // ffmpeg's video runs: size and composition offset
      {0x000E01, 1, 1312, {}, 3},         // the dash muxer's runs
      {0x000F05, 1, 8, 0, 4},
  };
  const uint32_t fields[3][4] = {{512, 2046, 0x02000000, 1024}, {512, 102, 0x01010000, 0xFFFFFE00},
                                 {256, 20, 0x01010000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags);
    BoxWriter w;
    w.openFull("trun", c.version, c.flags).u32(3);
    if (c.dataOffset) w.u32(static_cast<uint32_t>(*c.dataOffset));
    if (c.firstFlags) w.u32(*c.firstFlags);
    for (const auto& f : fields) {
      if (c.flags & 0x100) w.u32(f[0]);
      if (c.flags & 0x200) w.u32(f[1]);
      if (c.flags & 0x400) w.u32(f[2]);
      if (c.flags & 0x800) w.u32(f[3]);
    }
    w.close();
    auto p = parseBox<TrackRunBox>(w);
    ASSERT_EQ(p.result, Result::kOk);
    const TrackRunBox& run = *p.box;
    EXPECT_EQ(run.sampleCount(), 3u);
    EXPECT_EQ(run.dataOffset(), c.dataOffset);
    EXPECT_EQ(run.firstSampleFlags(), c.firstFlags);
    EXPECT_EQ(run.recordWidth(), c.width);
    EXPECT_TRUE(run.hasRecords());
    EXPECT_EQ(run.compositionOffsetsSigned(), c.version != 0);
    for (uint32_t i = 0; i < 3; ++i) {
      const TrackRunSample r = run.sample(i);
      EXPECT_EQ(r.duration, (c.flags & 0x100) ? fields[i][0] : 0u) << i;
      EXPECT_EQ(r.size, (c.flags & 0x200) ? fields[i][1] : 0u) << i;
      EXPECT_EQ(r.flags, (c.flags & 0x400) ? fields[i][2] : 0u) << i;
      EXPECT_EQ(r.compositionOffset, (c.flags & 0x800) ? fields[i][3] : 0u) << i;
    }
    // Outside the run: all zero.
    EXPECT_EQ(run.sample(3).size, 0u);
    EXPECT_EQ(run.sample(3).duration, 0u);
    EXPECT_EQ(p.position, w.size());
  }
}

template <typename T>
Result readAs(const BoxWriter& w) {
  return parseBox<T>(w).result;
}

// Boxes that claim more than they hold: every field or table is checked against the box's size
// before it is used, and nothing is allocated for a count the box cannot hold.
TEST(FragmentLeafBoxTest, HostileSizesAndCounts) {
  struct Case {
    const char* name;
    BoxWriter bytes;
    Result (*read)(const BoxWriter&);
    Result expected;
  };
  std::vector<Case> cases;
  {
    BoxWriter w;  // a trun of 2^32-1 samples of 4-byte records in a 100-byte box
    w.openFull("trun", 0, 0x200).u32(0xFFFFFFFF).zeros(88).close();
    cases.push_back({"trun of 2^32-1 sizes", w, &readAs<TrackRunBox>, Result::kTooLong});
  }
  {
    BoxWriter w;  // and of four fields each (2^34 words, beyond any 32-bit product)
    w.openFull("trun", 1, 0xF01).u32(0xFFFFFFFF).u32(0).zeros(16).close();
    cases.push_back({"trun of 2^32-1 full records", w, &readAs<TrackRunBox>, Result::kTooLong});
  }
  {
    BoxWriter w;  // the same in a 64-bit box that claims 2^40 bytes: beyond a 32-bit table
    w.open64("trun").u8(0).u24(0xF00).u32(0xFFFFFFFF).zeros(16).closeWithSize(uint64_t{1} << 40);
    cases.push_back({"trun table beyond 32 bits", w, &readAs<TrackRunBox>, Result::kNoMemory});
  }
  {
    BoxWriter w;  // three samples announced, two records there, another box after it
    w.openFull("trun", 0, 0x300).u32(3).table32({1, 2, 3, 4}).close().open("free").zeros(24).close();
    cases.push_back({"trun count past the box", w, &readAs<TrackRunBox>, Result::kTooLong});
  }
  {
    BoxWriter w;  // data offset and first-sample flags announced, only the offset there
    w.openFull("trun", 0, 0x005).u32(0).u32(8).close().header(16, "free").zeros(8);
    cases.push_back({"trun shorter than its fields", w, &readAs<TrackRunBox>, Result::kTooLong});
  }
  {
    BoxWriter w;  // flags 0x39 announce 20 bytes after the track id; the box holds the id only
    w.openFull("tfhd", 0, 0x39).u32(1).close().header(40, "free").zeros(32);
    cases.push_back({"tfhd shorter than its flags say", w, &readAs<TrackFragmentHeaderBox>, Result::kTooLong});
  }
  {
    BoxWriter w;
    w.openFull("tfhd", 0, 0x02).u32(1).u16(0).close().header(16, "free").zeros(8);
    cases.push_back({"tfhd cut inside a field", w, &readAs<TrackFragmentHeaderBox>, Result::kTooLong});
  }
  {
    BoxWriter w;  // version 1 needs 8 bytes, the box has room for 4
    w.openFull("tfdt", 1, 0).u32(0).close().header(16, "free").zeros(8);
    cases.push_back({"tfdt v1 in a v0 size", w, &readAs<TrackFragmentDecodeTimeBox>, Result::kTooLong});
  }
  {
    BoxWriter w;
    w.openFull("mehd", 1, 0).u32(0).close().header(16, "free").zeros(8);
    cases.push_back({"mehd v1 in a v0 size", w, &readAs<MovieExtendsHeaderBox>, Result::kTooLong});
  }
  {
    BoxWriter w;
    w.openFull("trex", 0, 0).table32({1, 1, 1024}).close().header(16, "free").zeros(8);
    cases.push_back({"trex without size and flags", w, &readAs<TrackExtendsBox>, Result::kTooLong});
  }
  {
    BoxWriter w;
    w.openFull("mfhd", 0, 0).close().header(16, "free").zeros(8);
    cases.push_back({"mfhd without its number", w, &readAs<MovieFragmentHeaderBox>, Result::kTooLong});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(c.bytes), c.expected);
  }
}

TEST(TrackRunBoxTest, RecordsCutByTheEndOfTheDataAreNotKept) {
  BoxWriter w;
  w.openFull("trun", 0, 0x201).u32(3).u32(100).table32({10, 20, 30}).close();
  w.truncate(6);  // the file ends inside the second record
  auto p = parseBox<TrackRunBox>(w);
  EXPECT_EQ(p.result, Result::kEndOfData);
  EXPECT_EQ(p.box->sampleCount(), 3u);
  EXPECT_EQ(p.box->dataOffset(), 100);
  EXPECT_FALSE(p.box->hasRecords());
  EXPECT_EQ(p.box->sample(0).size, 0u);
  EXPECT_EQ(p.bytesLeft, 0u);
}

TEST(TrackRunBoxTest, ARunWithoutRecordsTakesAnyCount) {
  // No per-sample field: the count costs nothing to hold (the walker bounds it by the file).
  BoxWriter w;
  w.openFull("trun", 0, 0x001).u32(0xFFFFFFFF).u32(8).close();
  auto p = parseBox<TrackRunBox>(w);
  ASSERT_EQ(p.result, Result::kOk);
  EXPECT_EQ(p.box->sampleCount(), 0xFFFFFFFFu);
  EXPECT_EQ(p.box->recordWidth(), 0u);
  EXPECT_TRUE(p.box->hasRecords());
}

// ---- Containers

void trex(BoxWriter& w, uint32_t trackId, uint32_t duration) {
  w.openFull("trex", 0, 0).table32({trackId, 1, duration, 0, 0}).close();
}

void tfhd(BoxWriter& w, uint32_t trackId) { w.openFull("tfhd", 0, 0x020000).u32(trackId).close(); }

void trun(BoxWriter& w, uint32_t count, int32_t dataOffset) {
  w.openFull("trun", 0, 0x201).u32(count).u32(static_cast<uint32_t>(dataOffset));
  for (uint32_t i = 0; i < count; ++i) w.u32(10 + i);
  w.close();
}

TEST(FragmentContainerTest, MovieReadsItsExtendsOnlyWhenAskedFor) {
  BoxWriter w;
  w.open("moov");
  w.openFull("mvhd", 0, 0).u32(0).u32(0).u32(1000).u32(0).u32(0x00010000).u16(0x0100).zeros(70).u32(3).close();
  w.open("mvex");
  w.openFull("mehd", 0, 0).u32(5000).close();
  trex(w, 1, 512);
  w.open("free").zeros(4).close();
  trex(w, 2, 1024);
  trex(w, 1, 256);  // a second one for track 1: the last counts
  w.close();
  w.close();
  {
    auto p = parseBox<MovieBox>(w, BoxReadOptions{.fragments = true});
    ASSERT_EQ(p.result, Result::kOk);
    const MovieExtendsBox* mvex = p.box->movieExtends();
    ASSERT_NE(mvex, nullptr);
    ASSERT_NE(mvex->header(), nullptr);
    EXPECT_EQ(mvex->header()->fragmentDuration(), 5000u);
    ASSERT_EQ(mvex->trackExtends().size(), 3u);
    EXPECT_EQ(mvex->trackExtends()[1]->trackId(), 2u);
    EXPECT_EQ(mvex->forTrack(1)->defaultSampleDuration(), 256u);
    EXPECT_EQ(mvex->forTrack(2)->defaultSampleDuration(), 1024u);
    EXPECT_EQ(mvex->forTrack(3), nullptr);
    EXPECT_EQ(mvex->children().size(), 4u);  // 'mehd' and the three 'trex'; 'free' passed over
    EXPECT_EQ(p.box->children().size(), 2u);
  }
  {
    // Without the option the box is passed over: even a broken one changes nothing.
    auto p = parseBox<MovieBox>(w);
    ASSERT_EQ(p.result, Result::kOk);
    EXPECT_EQ(p.box->movieExtends(), nullptr);
    EXPECT_EQ(p.box->children().size(), 1u);
    EXPECT_EQ(p.position, w.size());
  }
  {
    BoxWriter broken;
    broken.open("moov").open("mvex").openFull("trex", 0, 0).u32(1).close().close().close();
    EXPECT_EQ(parseBox<MovieBox>(broken).result, Result::kOk);
    EXPECT_EQ(parseBox<MovieBox>(broken, BoxReadOptions{.fragments = true}).result, Result::kTooLong);
  }
}

TEST(FragmentContainerTest, MovieFragmentKeepsItsTrackFragmentsAndPassesOverANestedOne) {
  BoxWriter w;
  w.open("moof");
  w.openFull("mfhd", 0, 0).u32(7).close();
  w.open("traf");
  tfhd(w, 1);
  trun(w, 2, 100);
  w.close();
  // A 'moof' inside the 'moof': not accepted, so its track fragment is never seen.
  w.open("moof");
  w.open("traf");
  tfhd(w, 99);
  w.close();
  w.close();
  w.open("traf");
  tfhd(w, 2);
  w.close();
  w.close().header(8, "mdat");
  auto p = parseBox<MovieFragmentBox>(w);
  ASSERT_EQ(p.result, Result::kOk);
  ASSERT_NE(p.box->header(), nullptr);
  EXPECT_EQ(p.box->header()->sequenceNumber(), 7u);
  ASSERT_EQ(p.box->trackFragments().size(), 2u);
  EXPECT_EQ(p.box->trackFragments()[0]->header()->trackId(), 1u);
  EXPECT_EQ(p.box->trackFragments()[1]->header()->trackId(), 2u);
  EXPECT_EQ(p.box->children().size(), 3u);
  EXPECT_EQ(p.position, w.size() - 8);
}

TEST(FragmentContainerTest, TrackFragmentKeepsItsRunsInOrderAndPassesOverTheRest) {
  BoxWriter w;
  w.open("traf");
  tfhd(w, 3);
  w.openFull("tfdt", 1, 0).u64(90000).close();
  trun(w, 1, 8);
  for (const char* other : {"senc", "saiz", "saio", "sbgp", "sgpd", "subs", "traf"}) {
    w.open(other).u32(0xFFFFFFFF).u32(0).close();  // would fail if read as any accepted box
  }
  trun(w, 2, 40);
  trun(w, 0, 80);
  w.close();
  auto p = parseBox<TrackFragmentBox>(w);
  ASSERT_EQ(p.result, Result::kOk);
  ASSERT_NE(p.box->header(), nullptr);
  EXPECT_EQ(p.box->header()->trackId(), 3u);
  ASSERT_NE(p.box->decodeTime(), nullptr);
  EXPECT_EQ(p.box->decodeTime()->baseMediaDecodeTime(), 90000u);
  ASSERT_EQ(p.box->runs().size(), 3u);
  EXPECT_EQ(p.box->runs()[0]->dataOffset(), 8);
  EXPECT_EQ(p.box->runs()[1]->dataOffset(), 40);
  EXPECT_EQ(p.box->runs()[1]->sample(1).size, 11u);
  EXPECT_EQ(p.box->runs()[2]->sampleCount(), 0u);
  EXPECT_EQ(p.box->children().size(), 5u);
}

TEST(FragmentContainerTest, ABrokenRunFailsItsFragment) {
  BoxWriter w;
  w.open("moof");
  w.open("traf");
  tfhd(w, 1);
  w.openFull("trun", 0, 0x200).u32(0xFFFFFFFF).u32(1).close();  // 2^32-1 sizes, room for one
  w.close();
  w.close();
  auto p = parseBox<MovieFragmentBox>(w);
  EXPECT_EQ(p.result, Result::kTooLong);
  EXPECT_TRUE(p.box->trackFragments().empty());
}

TEST(FragmentContainerTest, AFragmentCutByTheEndOfTheDataKeepsWhatWasRead) {
  BoxWriter w;
  w.open("moof");
  w.openFull("mfhd", 0, 0).u32(1).close();
  w.open("traf");
  tfhd(w, 1);
  trun(w, 4, 100);
  w.close();
  w.close();
  w.truncate(8);  // the last two size records are missing
  auto p = parseBox<MovieFragmentBox>(w);
  EXPECT_EQ(p.result, Result::kEndOfData);
  ASSERT_EQ(p.box->trackFragments().size(), 1u);
  ASSERT_EQ(p.box->trackFragments()[0]->runs().size(), 1u);
  EXPECT_FALSE(p.box->trackFragments()[0]->runs()[0]->hasRecords());
}

}  // namespace
}  // namespace mp4demux
