// Box headers that lie about their size, nesting driven by the file, and boxes by the million.
#include <gtest/gtest.h>

#include "boxes/container_boxes.h"
#include "hardening/heap_counter.h"
#include "hardening/mutation_case.h"
#include "io/byte_stream.h"

namespace mp4demux::test {
namespace {

using Hook = MovieBuilder::Hook;

// A bare header (size field, type), optionally followed by a 64-bit size.
Hook header(uint32_t size32, const char* type) {
  return [=](BoxWriter& w, const TrackParts&) { w.header(size32, type); };
}
Hook header64(uint64_t large, const char* type) {
  return [=](BoxWriter& w, const TrackParts&) { w.header(1, type).u64(large); };
}

class BoxSizeTest : public ::testing::TestWithParam<MutationCase> {};

TEST_P(BoxSizeTest, DocumentedResultBoundedWork) {
  if (GetParam().knownBug != nullptr) GTEST_SKIP() << "KNOWN BUG: " << GetParam().knownBug;
  const RunResult r = runCase(GetParam());
  // Each header read advances the stream by at least 8 bytes: the open reads the file once (the
  // header-reading parser's window) plus the parser's own pass and the seeks; never a loop.
  EXPECT_LE(r.fileReads, 400u) << GetParam().name;
}

const MutationCase kBoxSizeCases[] = {
    // Top level: a size below the header length has no payload a stream could supply (size minus
    // header is "minus a few" bytes): the box reads as one that runs past the end of the data,
    // which ends the top-level walk. In front of the movie the open fails; after it, nothing
    // changes. The next header is never taken from the middle of this one.
    {"top_free_size_2", [](MovieBuilder& m) { m.after("ftyp", header(2, "free")); }, Expect::kFails},
    {"top_free_size_7", [](MovieBuilder& m) { m.after("ftyp", header(7, "free")); }, Expect::kFails},
    {"top_skip_size_4", [](MovieBuilder& m) { m.after("ftyp", header(4, "skip")); }, Expect::kFails},
    {"top_other_size_5", [](MovieBuilder& m) { m.after("ftyp", header(5, "wide")); }, Expect::kFails},
    // 64-bit sizes below their 16-byte header.
    {"top_free_large_8", [](MovieBuilder& m) { m.after("ftyp", header64(8, "free")); }, Expect::kFails},
    {"top_free_large_15", [](MovieBuilder& m) { m.after("ftyp", header64(15, "free")); }, Expect::kFails},
    {"tail_free_size_7", [](MovieBuilder& m) { m.after("mdat", header(7, "free")); }, Expect::kSameAsBaseline},
    {"tail_free_large_15", [](MovieBuilder& m) { m.after("mdat", header64(15, "free")); }, Expect::kSameAsBaseline},
    // A 'uuid' below its 24-byte header (8 + 16 bytes of extended type) has read more than its
    // size: the leaf rule refuses it (no skip of nearly 2^64 bytes).
    {"top_uuid_size_20",
     [](MovieBuilder& m) { m.after("ftyp", [](BoxWriter& w, const TrackParts&) { w.header(20, "uuid").zeros(16); }); },
     Expect::kFails},
    {"top_uuid_size_9",
     [](MovieBuilder& m) { m.after("ftyp", [](BoxWriter& w, const TrackParts&) { w.header(9, "uuid").zeros(16); }); },
     Expect::kFails},
    // Size 0 and 64-bit size 0 are malformed headers: the open fails.
    {"top_size_0", [](MovieBuilder& m) { m.after("ftyp", header(0, "free")); }, Expect::kFails},
    {"top_large_0", [](MovieBuilder& m) { m.after("ftyp", header64(0, "free")); }, Expect::kFails},
    {"moov_child_size_0", [](MovieBuilder& m) { m.after("moov/mvhd", header(0, "free")); }, Expect::kFails},
    {"stbl_child_large_0", [](MovieBuilder& m) { m.after("v/stco", header64(0, "free")); }, Expect::kFails},
    // A 64-bit size with the top bit set: no skip of nearly 2^64 bytes; in front of the movie the
    // skip runs past the end of the data, which ends the top level without a movie.
    {"top_large_top_bit", [](MovieBuilder& m) { m.after("ftyp", header64(0x8000000000000010ull, "free")); }, Expect::kFails},
    {"top_large_all_ones", [](MovieBuilder& m) { m.after("ftyp", header64(~0ull, "free")); }, Expect::kFails},
    // After the media data the same box only ends the walk: the movie was read.
    {"tail_large_top_bit", [](MovieBuilder& m) { m.after("mdat", header64(0x8000000000000010ull, "free")); }, Expect::kSameAsBaseline},
    {"tail_size_3", [](MovieBuilder& m) { m.after("mdat", header(3, "free")); }, Expect::kSameAsBaseline},
    // Inside containers: sizes below the header, a child larger than its parent or the file,
    // 64-bit sizes whose sum with the parent's count wraps.
    {"moov_child_size_4", [](MovieBuilder& m) { m.after("moov/mvhd", header(4, "free")); }, Expect::kAny},
    {"stbl_child_size_2", [](MovieBuilder& m) { m.after("v/stsz", header(2, "free")); }, Expect::kAny},
    {"stbl_child_large_9", [](MovieBuilder& m) { m.after("v/stsz", header64(9, "free")); }, Expect::kAny},
    {"stbl_child_uuid_12",
     [](MovieBuilder& m) { m.after("v/stsz", [](BoxWriter& w, const TrackParts&) { w.header(12, "uuid").zeros(16); }); },
     Expect::kAny},
    {"mvhd_larger_than_moov",
     [](MovieBuilder& m) {
       m.replace("moov/mvhd", [](BoxWriter& w, const TrackParts&) {
         w.openFull("mvhd", 0, 0).zeros(96).closeWithSize(0x10000);
       });
     },
     Expect::kAny},
    {"stbl_larger_than_file",
     [](MovieBuilder& m) { m.after("v/stco", header(0x7FFFFFF0, "free")); }, Expect::kAny},
    {"minf_child_large_wraps",
     [](MovieBuilder& m) { m.after("v/xmhd", header64(0xFFFFFFFFFFFFFFF0ull, "free")); }, Expect::kAny},
    {"moov_child_large_wraps",
     [](MovieBuilder& m) { m.after("moov/mvhd", header64(0xFFFFFFFFFFFFFF00ull, "udta")); }, Expect::kAny},
    {"trak_larger_than_moov",
     [](MovieBuilder& m) {
       m.after("a/trak", [](BoxWriter& w, const TrackParts&) { w.header(0xFFFFFF00, "trak").header(16, "tkhd"); });
     },
     Expect::kAny},
    {"mdat_large_top_bit",
     [](MovieBuilder& m) {
       m.replace("mdat", [](BoxWriter& w, const TrackParts&) { w.header(1, "mdat").u64(0x8000000000000000ull); });
     },
     Expect::kAny},
    // A media data box claiming more than the file holds (2^63, nearly 2^64 bytes): its end
    // neither wraps around to a small position nor refuses the file; what the file holds is
    // delivered.
    {"mdat_large_nearly_2_64", [](MovieBuilder& m) { m.mdatLargeSize = 0xFFFFFFFFFFFFFFF0ull; }, Expect::kSameAsBaseline},
    {"mdat_large_top_bit_with_data", [](MovieBuilder& m) { m.mdatLargeSize = 0x8000000000000000ull; }, Expect::kSameAsBaseline},
    {"mdat_large_exact", [](MovieBuilder& m) { m.mdatLargeSize = 16 + 5 * 16 + 8 + 9 + 10 + 11 + 12; }, Expect::kSameAsBaseline},
    // Nesting the file controls: containers inside themselves and deep chains are bounded (the
    // acceptance tables take no container below itself; the rest is passed over).
    {"trak_in_trak_deep",
     [](MovieBuilder& m) {
       m.after("v/tkhd", [](BoxWriter& w, const TrackParts&) {
         for (int i = 0; i < 2000; ++i) w.open("trak");
         for (int i = 0; i < 2000; ++i) w.close();
       });
     },
     Expect::kSameAsBaseline},
    {"moov_in_moov_deep",
     [](MovieBuilder& m) {
       m.after("moov/mvhd", [](BoxWriter& w, const TrackParts&) {
         for (int i = 0; i < 2000; ++i) w.open("moov");
         for (int i = 0; i < 2000; ++i) w.close();
       });
     },
     Expect::kSameAsBaseline},
    {"stbl_in_stbl_deep",
     [](MovieBuilder& m) {
       m.after("v/stsz", [](BoxWriter& w, const TrackParts&) {
         for (int i = 0; i < 2000; ++i) w.open("stbl");
         for (int i = 0; i < 2000; ++i) w.close();
       });
     },
     Expect::kSameAsBaseline},
    {"repeated_minf_children",
     [](MovieBuilder& m) {
       // The media header again after the sample table: the entries are parsed a second time.
       m.after("v/stbl", [](BoxWriter& w, const TrackParts&) {
         for (int i = 0; i < 50; ++i) w.openFull("vmhd", 0, 1).zeros(8).close();
       });
     },
     Expect::kOpens},
};

INSTANTIATE_TEST_SUITE_P(Hardening, BoxSizeTest, ::testing::ValuesIn(kBoxSizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A million 'free' boxes in front of the movie: linear work and constant memory. Counted, not
// timed: heap objects per box are released before the next box, and the file is read in large
// sequential pieces.
TEST(HardeningScale, MillionFreeBoxesCostLinearWorkConstantMemory) {
  constexpr int kBoxes = 1000000;
  MovieBuilder m;
  m.after("ftyp", [](BoxWriter& w, const TrackParts&) {
    for (int i = 0; i < kBoxes; ++i) w.header(8, "free");
  });
  const std::vector<uint8_t> file = m.build();
  const RunResult r = runHost(file, {}, "million free boxes");
  ASSERT_EQ(r.open, 0);
  EXPECT_EQ(r.bytes, baselineRun().bytes);
  EXPECT_LE(r.heapPeak, uint64_t{4} << 20) << "memory grows with the number of boxes";
  EXPECT_LE(r.hostTotal, uint64_t{16} << 20);
  // A handful of heap objects per box, and reads of the buffer's size (64 KiB at the least).
  EXPECT_LE(HeapCounter::calls(), uint64_t{8} * kBoxes);
  EXPECT_LE(r.fileReads, 3 * file.size() / 65536 + 64);
}

// The same walk directly on a container: a million children below the header length advance
// by their declared size, so the loop ends after the parent's size.
TEST(HardeningScale, ContainerOfTinyChildrenEnds) {
  BoxWriter w;
  w.open("stbl");
  for (int i = 0; i < 100000; ++i) w.header(8, "free");
  w.close();
  ByteStream s;
  ASSERT_EQ(s.openMemory(w.data(), w.size()), Result::kOk);
  BoxHeader header;
  ASSERT_EQ(header.read(s), Result::kOk);
  SampleTableBox stbl(header);
  HeapCounter::reset();
  EXPECT_EQ(stbl.read(s), Result::kOk);
  EXPECT_EQ(stbl.bytesRead(), w.size());
  EXPECT_LE(HeapCounter::peakLive(), uint64_t{1} << 20);
}

}  // namespace
}  // namespace mp4demux::test
