#include "boxes/header_boxes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "box_test_util.h"
#include "io/fourcc.h"

namespace mp4demux {
namespace {

using test::BoxWriter;
using test::parseBox;

TEST(MovieHeaderBoxTest, ReadsBothVersions) {
  BoxWriter v0;
  v0.openFull("mvhd", 0, 0).u32(10).u32(11).u32(600).u32(1200);
  v0.u32(0x00018000).u16(0x0100).zeros(10).zeros(36);  // rate 1.5, volume 1.0, reserved, matrix
  v0.table32({1, 2, 3, 4, 5, 6}).u32(3).close();
  auto p = parseBox<MovieHeaderBox>(v0);
  ASSERT_EQ(p.result, Result::kOk);
  EXPECT_EQ(p.box->size(), 108u);
  EXPECT_EQ(p.box->creationTime32(), 10u);
  EXPECT_EQ(p.box->modificationTime32(), 11u);
  EXPECT_EQ(p.box->timescale(), 600u);
  EXPECT_EQ(p.box->duration32(), 1200u);
  EXPECT_EQ(p.box->duration64(), 0u);
  EXPECT_FLOAT_EQ(p.box->rate(), 1.5f);
  EXPECT_FLOAT_EQ(p.box->volume(), 1.0f);
  EXPECT_EQ(p.box->preDefined()[5], 6u);
  EXPECT_EQ(p.box->nextTrackId(), 3u);

  BoxWriter v1;
  v1.openFull("mvhd", 1, 0).u64(uint64_t{1} << 40).u64(2).u32(90000).u64((uint64_t{1} << 32) + 1);
  v1.u32(0x00010000).u16(0x0100).zeros(46).table32({0, 0, 0, 0, 0, 0}).u32(2).close();
  auto q = parseBox<MovieHeaderBox>(v1);
  ASSERT_EQ(q.result, Result::kOk);
  EXPECT_EQ(q.box->creationTime64(), uint64_t{1} << 40);
  EXPECT_EQ(q.box->creationTime32(), 0u);
  EXPECT_EQ(q.box->timescale(), 90000u);
  EXPECT_EQ(q.box->duration64(), (uint64_t{1} << 32) + 1);
  EXPECT_EQ(q.box->nextTrackId(), 2u);
}

TEST(TrackHeaderBoxTest, KeepsTrackIdAndTheStoredSixteenDotSixteenSize) {
  BoxWriter w;
  w.openFull("tkhd", 0, 7).u32(1).u32(2).u32(7).u32(0).u32(5000);  // times, id, reserved, duration
  w.zeros(8).u16(1).u16(2).u16(0x0100).zeros(2).zeros(36);
  w.bytes({0x01, 0x40, 0x00, 0x00}).bytes({0x00, 0xF0, 0x00, 0x00}).close();  // 320.0 x 240.0
  auto p = parseBox<TrackHeaderBox>(w);
  ASSERT_EQ(p.result, Result::kOk);
  EXPECT_EQ(p.box->trackId(), 7u);
  EXPECT_EQ(p.box->duration32(), 5000u);
  EXPECT_EQ(p.box->layer(), 1u);
  EXPECT_EQ(p.box->alternateGroup(), 2u);
  EXPECT_FLOAT_EQ(p.box->volume(), 1.0f);
  EXPECT_EQ(p.box->width(), 0x01400000u);
  EXPECT_EQ(p.box->height(), 0x00F00000u);
  EXPECT_EQ(p.position, 92u);

  BoxWriter v1;
  v1.openFull("tkhd", 1, 0).u64(1).u64(2).u32(9).u32(0).u64(uint64_t{1} << 33);
  v1.zeros(16).zeros(36).u32(0).u32(0).close();
  auto q = parseBox<TrackHeaderBox>(v1);
  ASSERT_EQ(q.result, Result::kOk);
  EXPECT_EQ(q.box->trackId(), 9u);
  EXPECT_EQ(q.box->duration64(), uint64_t{1} << 33);
  EXPECT_EQ(q.box->duration32(), 0u);
}

TEST(MediaHeaderBoxTest, VersionOneKeepsTheSixtyFourBitDuration) {
  BoxWriter w;
  w.openFull("mdhd", 1, 0).u64(1).u64(2).u32(48000).u64((uint64_t{1} << 32) + 5).u16(0x55C4).u16(0).close();
  auto p = parseBox<MediaHeaderBox>(w);
  ASSERT_EQ(p.result, Result::kOk);
  EXPECT_EQ(p.box->timescale(), 48000u);
  EXPECT_EQ(p.box->duration64(), (uint64_t{1} << 32) + 5);
  EXPECT_EQ(p.box->duration32(), 0u);
  EXPECT_EQ(p.box->language(), 0x55C4u);
}

BoxWriter& handlerFixedFields(BoxWriter& w, const char (&handler)[5]) {
  return w.openFull("hdlr", 0, 0).u32(0).type(handler).zeros(12);
}

TEST(HandlerBoxTest, KeepsTheNameWithItsLastByteForcedToZero) {
  {
    BoxWriter w;
    handlerFixedFields(w, "soun").raw("SoundHandler", 13).close();  // 12 characters and a zero
    auto p = parseBox<HandlerBox>(w);
    ASSERT_EQ(p.result, Result::kOk);
    EXPECT_EQ(p.box->handlerType(), fourcc("soun"));
    EXPECT_EQ(p.box->nameLength(), 13u);
    EXPECT_STREQ(p.box->name(), "SoundHandler");
  }
  {
    BoxWriter w;
    handlerFixedFields(w, "vide").raw("Video", 5).close();  // no terminating zero
    auto p = parseBox<HandlerBox>(w);
    ASSERT_EQ(p.result, Result::kOk);
    EXPECT_STREQ(p.box->name(), "Vide");
  }
  {
    BoxWriter w;
    handlerFixedFields(w, "vide").bytes({4, 'N', 'a', 'm', 'e'}).close();  // counted string stays as stored
    auto p = parseBox<HandlerBox>(w);
    ASSERT_EQ(p.result, Result::kOk);
    EXPECT_EQ(p.box->name()[0], 4);
    EXPECT_EQ(std::string(p.box->name() + 1), "Nam");
  }
}

TEST(HandlerBoxTest, RejectsBoxesWithoutAUsableName) {
  struct Case {
    const char* name;
    uint64_t declared;
    bool large;
    Result result;
  };
  const Case cases[] = {
      {"exactly the fixed fields: no name", 32, false, Result::kMalformed},
      {"shorter than the fixed fields", 28, false, Result::kNoMemory},
      // The data ends inside the name: nothing of it is read and no block sized by the box alone
      // (4 GB here) is allocated; the name is empty.
      {"claims 4 GB", uint64_t{1} << 32, true, Result::kEndOfData},
      {"claims a little more than the data", 44, false, Result::kEndOfData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoxWriter w;
    if (c.large) {
      w.open64("hdlr").u8(0).u24(0).u32(0).type("vide").zeros(12);
    } else {
      handlerFixedFields(w, "vide");
    }
    w.raw("abc", 4).closeWithSize(c.declared);
    if (c.declared <= 32) w.truncate(4);
    auto p = parseBox<HandlerBox>(w);
    EXPECT_EQ(p.result, c.result);
    if (c.result == Result::kEndOfData) {
      ASSERT_NE(p.box->name(), nullptr);
      EXPECT_STREQ(p.box->name(), "");
      EXPECT_EQ(p.box->nameLength(), 1u);
      EXPECT_EQ(p.box->bytesRead(), p.box->size());  // the name counts as read, as a cut field does
    }
  }
}

TEST(MediaTypeHeaderBoxTest, TheTypeDecidesWhatIsPassedOver) {
  BoxWriter w;
  w.openFull("vmhd", 0, 1).u16(0).u16(0).u16(0).u16(0).close().header(8, "next");
  auto p = parseBox<MediaTypeHeaderBox>(w);
  EXPECT_EQ(p.result, Result::kOk);
  EXPECT_EQ(p.position, 20u);
  EXPECT_EQ(p.box->flags(), 1u);

  BoxWriter n;
  n.openFull("nmhd", 0, 0).close();
  EXPECT_EQ(parseBox<MediaTypeHeaderBox>(n).result, Result::kOk);
}

TEST(DataReferenceBoxTest, ReadsSelfContainedAndNamedEntries) {
  BoxWriter w;
  w.openFull("dref", 0, 0).u32(3);
  w.openFull("url ", 0, 1).close();                          // self-contained, size 12
  w.openFull("url ", 0, 0).raw("file.mp4", 9).close();       // a location
  w.openFull("urn ", 0, 0).raw("name\0loc", 9).close();      // name, then location
  w.close();
  auto p = parseBox<DataReferenceBox>(w);
  ASSERT_EQ(p.result, Result::kOk);
  EXPECT_EQ(p.box->entryCount(), 3u);
  ASSERT_EQ(p.box->entries().size(), 3u);
  const auto& e = p.box->entries();
  EXPECT_EQ(e[0]->size(), 12u);
  EXPECT_EQ(e[0]->flags(), 1u);
  EXPECT_EQ(e[0]->payloadLength(), 0u);
  EXPECT_EQ(e[0]->text(), nullptr);
  EXPECT_STREQ(e[1]->text(), "file.mp4");
  EXPECT_EQ(e[2]->type(), fourcc("urn "));
  EXPECT_STREQ(e[2]->text(), "name");
  EXPECT_EQ(p.position, w.size());
}

TEST(DataReferenceBoxTest, EntryTextWithoutZeroRunsToThePayloadEnd) {
  BoxWriter w;
  w.openFull("dref", 0, 0).u32(1).openFull("url ", 0, 0).raw("abc", 3).close().close();
  auto p = parseBox<DataReferenceBox>(w);
  ASSERT_EQ(p.result, Result::kOk);
  EXPECT_STREQ(p.box->entries()[0]->text(), "abc");
}

TEST(DataReferenceBoxTest, EntryCutByTheEndOfTheDataKeepsNoText) {
  BoxWriter w;  // the 'url ' entry claims a 64-byte location; the file ends after 3 bytes of it
  w.openFull("url ", 0, 0).raw("abc", 3).closeWithSize(12 + 64);
  auto p = parseBox<DataEntryUrlBox>(w);
  EXPECT_EQ(p.result, Result::kEndOfData);
  EXPECT_EQ(p.box->payloadLength(), 64u);
  EXPECT_EQ(p.box->text(), nullptr);
  EXPECT_EQ(p.box->bytesRead(), p.box->size());
}

TEST(DataReferenceBoxTest, EntriesAreBoundedByTheBox) {
  struct Case {
    const char* name;
    uint32_t count;
    uint64_t entryDeclared;  // 0: the real size
    bool cutData;
    Result result;
  };
  const Case cases[] = {
      // The count outlasts the box's bytes: the next "entry" would be read from beyond its end.
      {"count larger than the entries", 1000000000, 0, false, Result::kTooLong},
      {"entry running past the dref", 1, 40, false, Result::kTooLong},
      {"entry smaller than its header", 1, 6, false, Result::kTooLong},
      // A billion-entry count in a cut file ends at once at the end of the data.
      {"count larger than a cut file", 1000000000, 0, true, Result::kEndOfData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoxWriter w;
    w.openFull("dref", 0, 0).u32(c.count).openFull("url ", 0, 1);
    if (c.entryDeclared != 0) {
      w.closeWithSize(c.entryDeclared);
    } else {
      w.close();
    }
    if (c.cutData) {
      w.closeWithSize(4000);
    } else {
      w.close();
    }
    auto p = parseBox<DataReferenceBox>(w);
    EXPECT_EQ(p.result, c.result);
  }
}

TEST(EditListBoxTest, ReadsBothVersions) {
  BoxWriter v1;
  v1.openFull("elst", 1, 0).u32(2);
  v1.u64(uint64_t{1} << 33).u64(~uint64_t{0}).u16(1).u16(0);  // an empty edit: media time -1
  v1.u64(5000).u64(1024).u16(1).u16(0x8000).close();
  auto p = parseBox<EditListBox>(v1);
  ASSERT_EQ(p.result, Result::kOk);
  ASSERT_EQ(p.box->entries().size(), 2u);
  EXPECT_EQ(p.box->entries()[0].segmentDuration64, uint64_t{1} << 33);
  EXPECT_EQ(p.box->entries()[0].mediaTime64, ~uint64_t{0});
  EXPECT_EQ(p.box->entries()[0].segmentDuration32, 0u);
  EXPECT_EQ(p.box->entries()[1].mediaTime64, 1024u);
  EXPECT_EQ(p.box->entries()[1].mediaRateFraction, 0x8000u);

  BoxWriter v0;
  v0.openFull("elst", 0, 0).u32(1).u32(3000).u32(0xFFFFFFFF).u16(1).u16(0).close();
  auto q = parseBox<EditListBox>(v0);
  ASSERT_EQ(q.result, Result::kOk);
  ASSERT_EQ(q.box->entries().size(), 1u);
  EXPECT_EQ(q.box->entries()[0].segmentDuration32, 3000u);
  EXPECT_EQ(q.box->entries()[0].mediaTime32, 0xFFFFFFFFu);
  EXPECT_EQ(q.box->entries()[0].mediaTime64, 0u);
}

TEST(EditListBoxTest, CountsBeyondTheBoxOrTheData) {
  {
    // A count whose records cannot fit in the box fails before any record is read.
    BoxWriter w;
    w.openFull("elst", 0, 0).u32(0xFFFFFFFF).u32(1).u32(2).u16(1).u16(0).close();
    EXPECT_EQ(parseBox<EditListBox>(w).result, Result::kTooLong);
  }
  {
    // The box claims room for three records, the data holds one and a half: one record stays.
    BoxWriter w;
    w.openFull("elst", 0, 0).u32(3).u32(1).u32(2).u16(1).u16(0).u32(7).closeWithSize(16 + 36);
    auto p = parseBox<EditListBox>(w);
    EXPECT_EQ(p.result, Result::kEndOfData);
    EXPECT_EQ(p.box->entryCount(), 3u);
    ASSERT_EQ(p.box->entries().size(), 1u);
    EXPECT_EQ(p.box->entries()[0].segmentDuration32, 1u);
    EXPECT_EQ(p.bytesLeft, 0u);
  }
}

TEST(ObjectDescriptorBoxTest, KeepsTheProfileBytesAfterAFourByteLength) {
  BoxWriter w;
  w.openFull("iods", 0, 0).u8(0x10).bytes({0x80, 0x80, 0x80, 0x07});  // tag, length 7 in 4 bytes
  w.bytes({0x00, 0x4F, 0xFF, 0xFF}).u8(0x29).u8(0x01).u8(0xFF).close();  // id/flags, OD, scene, audio, visual, graphics
  auto p = parseBox<ObjectDescriptorBox>(w);
  ASSERT_EQ(p.result, Result::kOk);
  EXPECT_EQ(p.box->audioProfileLevel(), 0x29u);
  EXPECT_EQ(p.box->visualProfileLevel(), 0x01u);
  EXPECT_EQ(p.position, w.size());
}

TEST(TrackReferenceTypeBoxTest, ReadsTrackIdsToTheEndOfTheBox) {
  {
    BoxWriter w;
    w.open("mpod").table32({1, 2}).close();
    auto p = parseBox<TrackReferenceTypeBox>(w);
    ASSERT_EQ(p.result, Result::kOk);
    ASSERT_EQ(p.box->trackIds().size(), 2u);
    EXPECT_EQ(p.box->trackIds()[1], 2u);
  }
  {
    BoxWriter w;  // two bytes that cannot make a track id
    w.open("sync").u32(3).u16(0).close();
    EXPECT_EQ(parseBox<TrackReferenceTypeBox>(w).result, Result::kTooLong);
  }
  {
    BoxWriter w;  // declared 1000 bytes, the data ends after one id
    w.open("sync").u32(3).closeWithSize(1000);
    auto p = parseBox<TrackReferenceTypeBox>(w);
    EXPECT_EQ(p.result, Result::kEndOfData);
    ASSERT_EQ(p.box->trackIds().size(), 1u);
  }
}

TEST(FileTypeBoxTest, KeepsTheCompatibleBrands) {
  BoxWriter w;
  w.open("ftyp").type("isom").u32(0x200).type("isom").type("mp41").close();
  auto p = parseBox<FileTypeBox>(w);
  ASSERT_EQ(p.result, Result::kOk);
  EXPECT_EQ(p.box->majorBrand(), fourcc("isom"));
  EXPECT_EQ(p.box->minorVersion(), 0x200u);
  ASSERT_EQ(p.box->compatibleBrands().size(), 2u);
  EXPECT_EQ(p.box->compatibleBrands()[1], fourcc("mp41"));

  BoxWriter none;
  none.open("ftyp").type("mp42").u32(0).close();
  auto q = parseBox<FileTypeBox>(none);
  ASSERT_EQ(q.result, Result::kOk);
  EXPECT_TRUE(q.box->compatibleBrands().empty());
}

TEST(FileTypeBoxTest, CutBoxKeepsTheBrandsThatAreThere) {
  struct Case {
    const char* name;
    uint64_t declared;
    size_t cut;  // bytes dropped from the end of the data
    std::vector<uint32_t> brands;
  };
  const Case cases[] = {
      // 4 GB of brands claimed by a 28-byte file: only the two that are there are kept.
      {"claims 4 GB", uint64_t{1} << 32, 0, {fourcc("isom"), fourcc("mp41")}},
      // The file ends two bytes into the second brand: that word reads as nothing (0).
      {"cut inside a brand", 0, 2, {fourcc("isom"), 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoxWriter w;
    if (c.declared != 0) {
      w.open64("ftyp").type("mp42").u32(0).type("isom").type("mp41").closeWithSize(c.declared);
    } else {
      w.open("ftyp").type("mp42").u32(0).type("isom").type("mp41").close();
    }
    w.truncate(c.cut);
    auto p = parseBox<FileTypeBox>(w);
    EXPECT_EQ(p.result, Result::kEndOfData);
    EXPECT_EQ(p.box->majorBrand(), fourcc("mp42"));
    const std::vector<uint32_t> got(p.box->compatibleBrands().begin(), p.box->compatibleBrands().end());
    EXPECT_EQ(got, c.brands);
    EXPECT_EQ(p.position, w.size());
  }
}

TEST(FileTypeBoxTest, BrandArraysThatCannotBeHadFailCleanly) {
  {
    BoxWriter w;  // shorter than its two fixed words
    w.open("ftyp").type("isom").u32(0).closeWithSize(12);
    EXPECT_EQ(parseBox<FileTypeBox>(w).result, Result::kNoMemory);
  }
}

}  // namespace
}  // namespace mp4demux
