#include "boxes/container_boxes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "box_test_util.h"
#include "boxes/header_boxes.h"
#include "boxes/sample_description.h"
#include "boxes/sample_table_boxes.h"
#include "boxes/uuid_box.h"
#include "io/fourcc.h"

namespace mp4demux {
namespace {

using test::BoxWriter;
using test::parseBox;

// ---- Builders of the child boxes the tests are about.

void mvhd(BoxWriter& w, uint32_t timescale) {
  w.openFull("mvhd", 0, 0).u32(0).u32(0).u32(timescale).u32(0);
  w.u32(0x00010000).u16(0x0100).zeros(46).zeros(24).u32(2).close();
}

void tkhd(BoxWriter& w, uint32_t trackId) {
  w.openFull("tkhd", 0, 3).u32(0).u32(0).u32(trackId).u32(0).u32(0);
  w.zeros(8).u16(0).u16(0).u16(0).zeros(2).zeros(36).u32(0).u32(0).close();
}

void skippedBox(BoxWriter& w, const char* type, size_t payload) { w.open(type).zeros(payload).close(); }

// An 'stsd' with one 16-bit stereo 'twos' audio entry at 44100 Hz (ISO/IEC 14496-12 8.5.2.2).
void stsdAudio(BoxWriter& w) {
  w.openFull("stsd", 0, 0).u32(1);
  w.open("twos").zeros(6).u16(1);                                // reserved, data reference index
  w.u16(0).u16(0).u32(0).u16(2).u16(16).u16(0).u16(0).u32(44100u << 16).close();
  w.close();
}

void stts(BoxWriter& w) { w.openFull("stts", 0, 0).u32(1).table32({3, 1024}).close(); }
void stsz(BoxWriter& w, uint32_t count) { w.openFull("stsz", 0, 0).u32(512).u32(count).close(); }

TEST(ContainerBoxTest, MovieKeepsHeaderAndTracksAndSkipsUserData) {
  BoxWriter w;
  w.open("moov");
  mvhd(w, 600);
  skippedBox(w, "udta", 20);
  w.open("trak");
  tkhd(w, 1);
  w.close();
  w.open("trak");
  tkhd(w, 2);
  w.close();
  w.open("meta").u32(0);  // a full box with 'hdlr' and 'xml ' children
  w.openFull("hdlr", 0, 0).u32(0).type("mdir").zeros(12).u8(0).close();
  skippedBox(w, "xml ", 10);
  w.close();
  w.close();
  w.header(8, "free");  // the next top-level box is not touched

  auto p = parseBox<MovieBox>(w);
  ASSERT_EQ(p.result, Result::kOk);
  ASSERT_NE(p.box->header(), nullptr);
  EXPECT_EQ(p.box->header()->timescale(), 600u);
  ASSERT_EQ(p.box->tracks().size(), 2u);
  EXPECT_EQ(p.box->tracks()[0]->trackHeader()->trackId(), 1u);
  EXPECT_EQ(p.box->tracks()[1]->trackHeader()->trackId(), 2u);
  EXPECT_EQ(p.box->children().size(), 3u);  // 'mvhd' and the two tracks
  EXPECT_EQ(p.box->objectDescriptor(), nullptr);
  EXPECT_EQ(p.position, w.size() - 8);
}

TEST(ContainerBoxTest, TrackCursorStepsThroughTheTracks) {
  BoxWriter w;
  w.open("moov");
  for (uint32_t id : {4u, 5u}) {
    w.open("trak");
    tkhd(w, id);
    w.close();
  }
  w.close();
  auto p = parseBox<MovieBox>(w);
  ASSERT_EQ(p.result, Result::kOk);
  EXPECT_EQ(p.box->firstTrack()->trackHeader()->trackId(), 4u);
  EXPECT_EQ(p.box->nextTrack()->trackHeader()->trackId(), 5u);
  EXPECT_EQ(p.box->nextTrack(), nullptr);
  EXPECT_EQ(p.box->nextTrack(), nullptr);
  EXPECT_EQ(p.box->firstTrack()->trackHeader()->trackId(), 4u);
}

TEST(ContainerBoxTest, RepeatedChildReplacesTheEarlierOne) {
  BoxWriter w;
  w.open("trak");
  tkhd(w, 1);
  tkhd(w, 2);
  w.close();
  auto p = parseBox<TrackBox>(w);
  ASSERT_EQ(p.result, Result::kOk);
  ASSERT_NE(p.box->trackHeader(), nullptr);
  EXPECT_EQ(p.box->trackHeader()->trackId(), 2u);
  EXPECT_EQ(p.box->children().size(), 1u);
}

TEST(ContainerBoxTest, StcoAndCo64ShareTheChunkOffsetReference) {
  BoxWriter w;
  w.open("stbl");
  w.openFull("stco", 0, 0).u32(1).u32(100).close();
  w.openFull("co64", 0, 0).u32(1).u64(uint64_t{1} << 32).close();
  w.close();
  auto p = parseBox<SampleTableBox>(w);
  ASSERT_EQ(p.result, Result::kOk);
  ASSERT_NE(p.box->chunkOffset(), nullptr);
  EXPECT_TRUE(p.box->chunkOffset()->is64());
  EXPECT_EQ(p.box->chunkOffset()->offset(1), uint64_t{1} << 32);
  EXPECT_EQ(p.box->children().size(), 1u);
}

TEST(ContainerBoxTest, SampleTableFillsEveryReference) {
  BoxWriter w;
  w.open("stbl");
  stsdAudio(w);
  stts(w);
  w.openFull("stss", 0, 0).u32(1).u32(1).close();
  w.openFull("stsc", 0, 0).u32(1).table32({1, 3, 1}).close();
  stsz(w, 3);
  w.openFull("ctts", 0, 0).u32(0).close();
  w.openFull("sdtp", 0, 0).bytes({0, 0, 0}).close();
  w.openFull("stco", 0, 0).u32(1).u32(48).close();
  skippedBox(w, "stz2", 12);
  w.close();
  auto p = parseBox<SampleTableBox>(w);
  ASSERT_EQ(p.result, Result::kOk);
  const SampleTableBox& t = *p.box;
  EXPECT_NE(t.sampleDescription(), nullptr);
  EXPECT_EQ(t.timeToSample()->entries()[0].sampleDelta, 1024u);
  EXPECT_EQ(t.syncSample()->entries()[0], 1u);
  EXPECT_EQ(t.sampleToChunk()->runs()[0].samplesPerChunk, 3u);
  EXPECT_EQ(t.sampleSize()->sampleSize(), 512u);
  EXPECT_NE(t.compositionOffset(), nullptr);
  EXPECT_EQ(t.sampleDependency()->entries().size(), 3u);
  EXPECT_EQ(t.chunkOffset()->offset(1), 48u);
  EXPECT_EQ(t.children().size(), 8u);  // 'stz2' is passed over
}

TEST(ContainerBoxTest, UnacceptedChildrenArePassedOver) {
  struct Case {
    const char* container;
    const char* child;
  };
  const Case cases[] = {
      {"moov", "udta"}, {"moov", "meta"}, {"moov", "moov"}, {"trak", "udta"}, {"trak", "trak"},
      {"edts", "free"}, {"tref", "hint"}, {"mdia", "elng"}, {"minf", "hmhd"}, {"minf", "stsd"},
      {"dinf", "url "}, {"stbl", "stz2"}, {"stbl", "stbl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.container) + "/" + c.child);
    BoxWriter w;
    w.open(c.container);
    // A payload that would fail if it were read as a box of any accepted type.
    w.open(c.child).u32(0xFFFFFFFF).u32(0).close();
    w.close();
    std::unique_ptr<ContainerBox> box;
    ByteStream s;
    ASSERT_EQ(s.openMemory(w.data(), w.size()), Result::kOk);
    BoxHeader h;
    ASSERT_EQ(h.read(s), Result::kOk);
    switch (h.type) {
      case fourcc("moov"): box = std::make_unique<MovieBox>(h); break;
      case fourcc("trak"): box = std::make_unique<TrackBox>(h); break;
      case fourcc("edts"): box = std::make_unique<EditBox>(h); break;
      case fourcc("tref"): box = std::make_unique<TrackReferenceBox>(h); break;
      case fourcc("mdia"): box = std::make_unique<MediaBox>(h); break;
      case fourcc("minf"): box = std::make_unique<MediaInformationBox>(h); break;
      case fourcc("dinf"): box = std::make_unique<DataInformationBox>(h); break;
      default: box = std::make_unique<SampleTableBox>(h); break;
    }
    EXPECT_EQ(box->read(s), Result::kOk);
    EXPECT_TRUE(box->children().empty());
    EXPECT_EQ(s.position(), w.size());
  }
}

TEST(ContainerBoxTest, TrackReferenceKeepsItsEntriesInTheChildrenList) {
  BoxWriter w;
  w.open("tref");
  w.open("mpod").u32(1).close();
  w.open("sync").u32(2).u32(3).close();
  w.close();
  auto p = parseBox<TrackReferenceBox>(w);
  ASSERT_EQ(p.result, Result::kOk);
  ASSERT_EQ(p.box->children().size(), 2u);
  EXPECT_EQ(p.box->children()[1]->type(), fourcc("sync"));
  EXPECT_EQ(static_cast<const TrackReferenceTypeBox&>(*p.box->children()[1]).trackIds().size(), 2u);
}

TEST(ContainerBoxTest, SixtyFourBitContainerAndExactChildSizes) {
  BoxWriter w;
  w.open64("trak");
  tkhd(w, 9);
  w.openUuid({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, /*largeSize*/ true).zeros(4).close();
  w.close();
  w.u32(0xDEADBEEF);  // past the container: must not be read
  auto p = parseBox<TrackBox>(w);
  ASSERT_EQ(p.result, Result::kOk);
  EXPECT_EQ(p.box->trackHeader()->trackId(), 9u);
  ASSERT_NE(p.box->uuid(), nullptr);
  EXPECT_EQ(p.box->uuid()->size(), 36u);
  EXPECT_EQ(p.position, w.size() - 4);
}

TEST(ContainerBoxTest, ChildSizesThatCannotBeFollowedEndTheContainer) {
  struct Case {
    const char* name;
    std::vector<uint8_t> child;  // raw bytes inside a 'trak'
  };
  const Case cases[] = {
      {"size 2", {0, 0, 0, 2, 'f', 'r', 'e', 'e', 0, 0, 0, 0}},
      {"size 7", {0, 0, 0, 7, 'f', 'r', 'e', 'e', 0, 0, 0, 0}},
      {"64-bit size 15", {0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 0, 0, 0, 15}},
      {"uuid of 23", {0, 0, 0, 23, 'u', 'u', 'i', 'd', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"larger than the rest of the parent", {0, 0, 0, 13, 'f', 'r', 'e', 'e', 0, 0, 0, 0}},
      {"a tail too short for a header", {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoxWriter w;
    w.open("trak").raw(c.child.data(), c.child.size()).close();
    w.zeros(64);  // what follows the container
    auto p = parseBox<TrackBox>(w);
    EXPECT_EQ(p.result, Result::kMalformed);
    EXPECT_LE(p.position, 8 + c.child.size());  // never beyond the container
  }
}

TEST(ContainerBoxTest, LastChildCutByTheEndOfTheFileIsKept) {
  BoxWriter w;
  w.open("mdia");
  w.openFull("mdhd", 0, 0).u32(1).u32(2).u32(48000).u32(96000).u16(0).u16(0).close();
  w.close();
  w.truncate(6);  // cut inside the 'mdhd' language and pre-defined fields
  auto p = parseBox<MediaBox>(w);
  EXPECT_EQ(p.result, Result::kEndOfData);
  ASSERT_NE(p.box->mediaHeader(), nullptr);
  EXPECT_EQ(p.box->mediaHeader()->timescale(), 48000u);
}

// A movie cut at every possible byte reads to an end: never 0, never a spin, never a crash.
TEST(ContainerBoxTest, MovieCutAtEveryByteEndsCleanly) {
  BoxWriter w;
  w.open("moov");
  mvhd(w, 1000);
  w.open("trak");
  tkhd(w, 1);
  w.open("mdia");
  w.openFull("hdlr", 0, 0).u32(0).type("soun").zeros(12).raw("s", 2).close();
  w.open("minf");
  w.openFull("smhd", 0, 0).u32(0).close();
  w.open("dinf").openFull("dref", 0, 0).u32(1).openFull("url ", 0, 1).close().close().close();
  w.open("stbl");
  stsdAudio(w);
  stts(w);
  stsz(w, 3);
  w.close();
  w.close();
  w.close();
  w.close();
  w.close();
  const std::vector<uint8_t> full = w.bytes();
  ASSERT_EQ(parseBox<MovieBox>(full).result, Result::kOk);
  // Where a box starts: 4 bytes before its type code.
  auto boxAt = [&full](const char* type) {
    for (size_t i = 4; i + 4 <= full.size(); ++i)
      if (std::memcmp(full.data() + i, type, 4) == 0) return i - 4;
    ADD_FAILURE() << type;
    return size_t{0};
  };
  const size_t stblBody = boxAt("stbl") + 8;
  const size_t stsd = boxAt("stsd");
  const size_t stsdEnd = stsd + ((size_t{full[stsd + 2]} << 8) | full[stsd + 3]);
  for (size_t cut = 8; cut < full.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::vector<uint8_t> part(full.begin(), full.begin() + static_cast<long>(cut));
    const Result r = parseBox<MovieBox>(part).result;
    // 30 at the end of the data, with the tree read so far. A sample table cut before the end of
    // its 'stsd' has no sample descriptions to parse once its 'smhd' is known (-29: the 'stsd' is
    // missing, or keeps no payload block for bytes that are not there).
    const bool descriptionsCut = cut >= stblBody && cut < stsdEnd;
    EXPECT_EQ(r, descriptionsCut ? Result::kNoMemory : Result::kEndOfData) << toInt(r);
  }
}

TEST(ContainerBoxTest, FailingChildFailsTheWholeTree) {
  BoxWriter w;
  w.open("moov").open("trak").open("mdia").open("minf").open("stbl");
  stsz(w, 0);  // sample count 0
  w.close().close().close().close().close();
  auto p = parseBox<MovieBox>(w);
  EXPECT_EQ(p.result, Result::kTooLong);
  EXPECT_TRUE(p.box->tracks().empty());

  BoxWriter h;
  h.open("mdia").openFull("hdlr", 0, 0).u32(0).type("vide").zeros(12).close().close();  // no name
  auto q = parseBox<MediaBox>(h);
  EXPECT_EQ(q.result, Result::kMalformed);
  EXPECT_EQ(q.box->handler(), nullptr);
  EXPECT_TRUE(q.box->children().empty());
}

// ---- The media kind trigger of 'minf'.

struct TriggerCase {
  const char* name;
  std::vector<const char*> order;  // "smhd", "vmhd", "nmhd", "hmhd", "stbl", "dinf"
  uint32_t kind;                   // expected kind the entries were parsed with; 0 = not parsed
};

void writeMinfChild(BoxWriter& w, const char* what) {
  if (std::string(what) == "stbl") {
    w.open("stbl");
    stsdAudio(w);
    w.close();
  } else if (std::string(what) == "dinf") {
    w.open("dinf").close();
  } else if (std::string(what) == "hmhd") {
    w.openFull("hmhd", 0, 0).zeros(16).close();
  } else {
    w.openFull(what, 0, 0);
    if (std::string(what) == "vmhd") w.zeros(8);
    if (std::string(what) == "smhd") w.zeros(4);
    w.close();
  }
}

TEST(MediaInformationBoxTest, SampleEntriesAreParsedWhenBothHalvesArrive) {
  const TriggerCase cases[] = {
      {"header first", {"smhd", "dinf", "stbl"}, fourcc("soun")},
      {"sample table first", {"stbl", "dinf", "smhd"}, fourcc("soun")},
      {"video header", {"vmhd", "stbl"}, fourcc("vide")},
      {"null header", {"stbl", "nmhd"}, fourcc("odsm")},
      {"hint header is not a media header", {"hmhd", "stbl"}, 0},
      {"no header", {"stbl"}, 0},
  };
  for (const TriggerCase& c : cases) {
    SCOPED_TRACE(c.name);
    BoxWriter w;
    w.open("minf");
    for (const char* what : c.order) writeMinfChild(w, what);
    w.close();
    auto p = parseBox<MediaInformationBox>(w);
    ASSERT_EQ(p.result, Result::kOk);
    const SampleDescriptionBox* stsd = p.box->sampleTable()->sampleDescription();
    ASSERT_NE(stsd, nullptr);
    EXPECT_EQ(stsd->mediaKind(), c.kind);
    if (c.kind == fourcc("soun")) {
      ASSERT_EQ(stsd->entries().size(), 1u);
      EXPECT_EQ(stsd->entry(1)->channelCount, 2u);
      EXPECT_EQ(stsd->entry(1)->sampleSize, 16u);
    }
    if (c.kind == 0) {
      EXPECT_TRUE(stsd->entries().empty());
    }
  }
}

TEST(MediaInformationBoxTest, ReplacedHeaderParsesAgainWithItsKind) {
  BoxWriter w;
  w.open("minf");
  writeMinfChild(w, "vmhd");
  writeMinfChild(w, "stbl");
  writeMinfChild(w, "smhd");  // replaces the video header
  w.close();
  auto p = parseBox<MediaInformationBox>(w);
  ASSERT_EQ(p.result, Result::kOk);
  EXPECT_EQ(p.box->mediaTypeHeader()->type(), fourcc("smhd"));
  EXPECT_EQ(p.box->sampleTable()->sampleDescription()->mediaKind(), fourcc("soun"));
  EXPECT_EQ(p.box->children().size(), 2u);
}

TEST(MediaInformationBoxTest, SampleTableWithoutDescriptionFailsTheMediaInformation) {
  BoxWriter w;
  w.open("minf");
  writeMinfChild(w, "smhd");
  w.open("stbl");
  stts(w);
  w.close();
  w.close();
  EXPECT_EQ(parseBox<MediaInformationBox>(w).result, Result::kNoMemory);
}

TEST(MediaInformationBoxTest, MediaKindOfTheHeaderTypes) {
  EXPECT_EQ(MediaInformationBox::mediaKindOf(fourcc("vmhd")), fourcc("vide"));
  EXPECT_EQ(MediaInformationBox::mediaKindOf(fourcc("smhd")), fourcc("soun"));
  EXPECT_EQ(MediaInformationBox::mediaKindOf(fourcc("nmhd")), fourcc("odsm"));
  EXPECT_EQ(MediaInformationBox::mediaKindOf(fourcc("hmhd")), 0u);
}

TEST(ContainerBoxTest, FullTrackReachesEveryLevel) {
  BoxWriter w;
  w.open("trak");
  tkhd(w, 3);
  w.open("edts").openFull("elst", 0, 0).u32(1).u32(1000).u32(0).u16(1).u16(0).close().close();
  w.open("tref").open("mpod").u32(1).close().close();
  w.open("mdia");
  w.openFull("mdhd", 0, 0).u32(0).u32(0).u32(44100).u32(0).u16(0).u16(0).close();
  w.openFull("hdlr", 0, 0).u32(0).type("soun").zeros(12).raw("Sound", 6).close();
  w.open("minf");
  writeMinfChild(w, "smhd");
  w.open("dinf").openFull("dref", 0, 0).u32(1).openFull("url ", 0, 1).close().close().close();
  writeMinfChild(w, "stbl");
  w.close().close().close();
  auto p = parseBox<TrackBox>(w);
  ASSERT_EQ(p.result, Result::kOk);
  const TrackBox& t = *p.box;
  EXPECT_EQ(t.edit()->editList()->entries()[0].segmentDuration32, 1000u);
  EXPECT_EQ(t.trackReference()->children().size(), 1u);
  EXPECT_EQ(t.media()->mediaHeader()->timescale(), 44100u);
  EXPECT_EQ(t.media()->handler()->handlerType(), fourcc("soun"));
  EXPECT_EQ(t.media()->mediaInformation()->dataInformation()->dataReference()->entries().size(), 1u);
  EXPECT_EQ(t.media()->mediaInformation()->sampleTable()->sampleDescription()->entries().size(), 1u);
}

}  // namespace
}  // namespace mp4demux
