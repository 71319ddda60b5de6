// Sample tables that lie: huge entry counts in tiny boxes, counts of billions, tables that
// disagree, chunk runs out of order, sample ranges outside the file.
#include <gtest/gtest.h>

#include <algorithm>

#include "hardening/mutation_case.h"

namespace mp4demux::test {
namespace {

using Hook = MovieBuilder::Hook;

// A full box: version/flags 0, then `words`, then `pad` zero bytes (a table far shorter than its
// count says).
Hook words(const char* type, std::vector<uint32_t> payload, size_t pad = 0, uint8_t version = 0) {
  return [=](BoxWriter& w, const TrackParts&) {
    w.openFull(type, version, 0);
    for (uint32_t v : payload) w.u32(v);
    w.zeros(pad);
    w.close();
  };
}

// The real chunk offsets of the track, in a 'stco' or 'co64', each plus `add`.
Hook chunkOffsets(const char* type, uint64_t add = 0) {
  return [=](BoxWriter& w, const TrackParts& t) {
    const bool wide = std::string(type) == "co64";
    w.openFull(type, 0, 0).u32(static_cast<uint32_t>(t.chunkOffsets.size()));
    for (uint64_t o : t.chunkOffsets) {
      if (wide) {
        w.u64(o + add);
      } else {
        w.u32(static_cast<uint32_t>(o + add));
      }
    }
    w.close();
  };
}

// Explicit chunk offsets.
Hook chunkTable(const char* type, std::vector<uint64_t> offsets) {
  return [=](BoxWriter& w, const TrackParts&) {
    const bool wide = std::string(type) == "co64";
    w.openFull(type, 0, 0).u32(static_cast<uint32_t>(offsets.size()));
    for (uint64_t o : offsets) {
      if (wide) {
        w.u64(o);
      } else {
        w.u32(static_cast<uint32_t>(o));
      }
    }
    w.close();
  };
}

// Sample-to-chunk runs {first chunk, samples per chunk, description index}.
Hook runs(std::vector<std::array<uint32_t, 3>> list) {
  return [=](BoxWriter& w, const TrackParts&) {
    w.openFull("stsc", 0, 0).u32(static_cast<uint32_t>(list.size()));
    for (const auto& r : list) w.u32(r[0]).u32(r[1]).u32(r[2]);
    w.close();
  };
}

// A sample size box with explicit sizes.
Hook sizes(std::vector<uint32_t> list) {
  return [=](BoxWriter& w, const TrackParts&) {
    w.openFull("stsz", 0, 0).u32(0).u32(static_cast<uint32_t>(list.size()));
    for (uint32_t v : list) w.u32(v);
    w.close();
  };
}

class SampleTableTest : public ::testing::TestWithParam<MutationCase> {};

TEST_P(SampleTableTest, DocumentedResultBoundedWork) { runCase(GetParam()); }

constexpr uint32_t kHuge = 0xFFFFFFFFu;
constexpr uint32_t kBig = 0x10000000u;

const MutationCase kHugeCountCases[] = {
    // Entry counts of billions in boxes of a few bytes: nothing beyond the box is allocated and no
    // loop runs over the count.
    {"stts_huge_count", [](MovieBuilder& m) { m.replace("v/stts", words("stts", {kHuge, 5, 1000})); }, Expect::kAny},
    {"stts_big_count", [](MovieBuilder& m) { m.replace("a/stts", words("stts", {kBig, 5, 1024})); }, Expect::kAny},
    {"ctts_huge_count", [](MovieBuilder& m) { m.replace("v/ctts", words("ctts", {kHuge, 5, 0})); }, Expect::kAny},
    {"stss_huge_count", [](MovieBuilder& m) { m.replace("v/stss", words("stss", {kHuge, 1})); }, Expect::kAny},
    {"stco_huge_count", [](MovieBuilder& m) { m.replace("v/stco", words("stco", {kHuge, 0})); }, Expect::kAny},
    {"co64_huge_count", [](MovieBuilder& m) { m.replace("a/stco", words("co64", {kBig, 0, 0})); }, Expect::kAny},
    {"stsz_huge_table", [](MovieBuilder& m) { m.replace("v/stsz", words("stsz", {0, kHuge, 16})); }, Expect::kAny},
    {"stsc_huge_count", [](MovieBuilder& m) { m.replace("v/stsc", words("stsc", {kHuge, 1, 3, 1})); }, Expect::kAny},
    {"elst_huge_count",
     [](MovieBuilder& m) {
       m.after("v/tkhd", [](BoxWriter& w, const TrackParts&) {
         w.open("edts");
         words("elst", {kHuge, 1000, 0, 0x00010000})(w, {});
         w.close();
       });
     },
     Expect::kAny},
    {"elst_v1_huge_count",
     [](MovieBuilder& m) {
       m.after("a/tkhd", [](BoxWriter& w, const TrackParts&) {
         w.open("edts");
         words("elst", {kBig, 0, 1000}, 0, 1)(w, {});
         w.close();
       });
     },
     Expect::kAny},
    {"dref_huge_count", [](MovieBuilder& m) { m.replace("v/dref", words("dref", {kHuge, 12, 0x75726C20, 1})); }, Expect::kAny},
    {"stsd_huge_count",
     [](MovieBuilder& m) { m.replace("a/stsd", words("stsd", {kHuge, 16, 0x6D703461, 0, 1})); }, Expect::kAny},
    // The same with the box (and the file) ending right after the count: the table is not there.
    {"stsz_table_file_ends",
     [](MovieBuilder& m) {
       // The audio 'stsz' is the last box of the file: its count says billions, its size 64 KiB,
       // and the file ends right after the count.
       m.replace("a/stsz", [](BoxWriter& w, const TrackParts&) { w.header(0x10000, "stsz").u32(0).u32(0).u32(kHuge); });
       m.replace("a/stco", [](BoxWriter&, const TrackParts&) {});
       m.replace("mdat", [](BoxWriter&, const TrackParts&) {});
     },
     Expect::kFails},
    {"stts_declared_large_file_ends",
     [](MovieBuilder& m) {
       // The audio 'stts' claims 1 GiB; the movie box (and the file) end inside it.
       m.replace("a/stts", [](BoxWriter& w, const TrackParts&) { w.header(0x40000000, "stts").u32(0).u32(kBig); });
     },
     Expect::kFails},
    {"sdtp_declared_large",
     [](MovieBuilder& m) {
       m.after("v/stsz", [](BoxWriter& w, const TrackParts&) { w.header(0x7FFFFFF0, "sdtp").u32(0).u8(0x20); });
     },
     Expect::kAny},
    {"sdtp_large64",
     [](MovieBuilder& m) {
       m.after("v/stsz", [](BoxWriter& w, const TrackParts&) { w.header(1, "sdtp").u64(0x100000010ull).u32(0).u8(0x20); });
     },
     Expect::kAny},
};

INSTANTIATE_TEST_SUITE_P(HugeCounts, SampleTableTest, ::testing::ValuesIn(kHugeCountCases),
                         [](const auto& info) { return std::string(info.param.name); });

const MutationCase kCountCases[] = {
    // A constant sample size with a count of billions: the index needs a record per sample, which
    // the file cannot back.
    {"stsz_constant_billions", [](MovieBuilder& m) { m.replace("v/stsz", words("stsz", {16, kHuge})); }, Expect::kAny},
    {"stsz_constant_1_billions", [](MovieBuilder& m) { m.replace("a/stsz", words("stsz", {1, 0x40000000})); }, Expect::kAny},
    // Per-track counts whose sum overflows 32 bits.
    {"stsz_counts_sum_wraps",
     [](MovieBuilder& m) {
       m.replace("v/stsz", words("stsz", {16, 0x80000001u}));
       m.replace("a/stsz", words("stsz", {8, 0x80000001u}));
     },
     Expect::kAny},
    {"stsz_counts_sum_exactly_2_32",
     [](MovieBuilder& m) {
       m.replace("v/stsz", words("stsz", {16, 0x80000000u}));
       m.replace("a/stsz", words("stsz", {8, 0x80000000u}));
     },
     Expect::kAny},
    {"stsz_count_0", [](MovieBuilder& m) { m.replace("a/stsz", words("stsz", {8, 0})); }, Expect::kFails},
};

INSTANTIATE_TEST_SUITE_P(Counts, SampleTableTest, ::testing::ValuesIn(kCountCases),
                         [](const auto& info) { return std::string(info.param.name); });

const MutationCase kChunkCases[] = {
    // Sample-to-chunk runs the file takes as they are.
    {"stsc_first_chunk_0", [](MovieBuilder& m) { m.replace("v/stsc", runs({{0, 3, 1}, {2, 2, 1}})); }, Expect::kAny},
    {"stsc_only_first_chunk_0", [](MovieBuilder& m) { m.replace("v/stsc", runs({{0, 3, 1}})); }, Expect::kAny},
    {"stsc_decreasing", [](MovieBuilder& m) { m.replace("v/stsc", runs({{2, 3, 1}, {1, 2, 1}})); }, Expect::kAny},
    {"stsc_decreasing_three", [](MovieBuilder& m) { m.replace("a/stsc", runs({{5, 1, 1}, {3, 1, 1}, {1, 1, 1}})); }, Expect::kAny},
    {"stsc_beyond_chunk_table", [](MovieBuilder& m) { m.replace("v/stsc", runs({{1, 3, 1}, {9, 2, 1}})); }, Expect::kAny},
    {"stsc_single_beyond", [](MovieBuilder& m) { m.replace("v/stsc", runs({{7, 1, 1}})); }, Expect::kAny},
    {"stsc_spc_0_single", [](MovieBuilder& m) { m.replace("v/stsc", runs({{1, 0, 1}})); }, Expect::kAny},
    {"stsc_spc_0_first", [](MovieBuilder& m) { m.replace("a/stsc", runs({{1, 0, 1}, {2, 2, 1}})); }, Expect::kAny},
    {"stsc_spc_0_last", [](MovieBuilder& m) { m.replace("v/stsc", runs({{1, 3, 1}, {2, 0, 1}})); }, Expect::kAny},
    {"stsc_spc_huge", [](MovieBuilder& m) { m.replace("v/stsc", runs({{1, kHuge, 1}, {2, kHuge, 1}})); }, Expect::kAny},
    {"stsc_desc_index_0", [](MovieBuilder& m) { m.replace("v/stsc", runs({{1, 3, 0}, {2, 2, 0}})); }, Expect::kAny},
    {"stsc_desc_index_beyond", [](MovieBuilder& m) { m.replace("a/stsc", runs({{1, 3, 9}, {2, 2, kHuge}})); }, Expect::kAny},
    {"stsc_empty", [](MovieBuilder& m) { m.replace("v/stsc", runs({})); }, Expect::kAny},
    // Tables that disagree with each other.
    {"stco_one_chunk_for_two",
     [](MovieBuilder& m) {
       m.replace("v/stco", [](BoxWriter& w, const TrackParts& t) { chunkTable("stco", {t.chunkOffsets[0]})(w, t); });
     },
     Expect::kAny},
    {"stco_empty", [](MovieBuilder& m) { m.replace("a/stco", chunkTable("stco", {})); }, Expect::kAny},
    {"stsz_more_samples", [](MovieBuilder& m) { m.replace("v/stsz", sizes({16, 16, 16, 16, 16, 16, 16, 16})); }, Expect::kAny},
    {"stsz_fewer_samples", [](MovieBuilder& m) { m.replace("v/stsz", sizes({16, 16})); }, Expect::kAny},
    {"stsz_one_sample", [](MovieBuilder& m) { m.replace("a/stsz", sizes({8})); }, Expect::kAny},
    {"no_stsc", [](MovieBuilder& m) { m.replace("v/stsc", [](BoxWriter&, const TrackParts&) {}); }, Expect::kAny},
    {"no_stsz", [](MovieBuilder& m) { m.replace("a/stsz", [](BoxWriter&, const TrackParts&) {}); }, Expect::kAny},
    {"no_stco", [](MovieBuilder& m) { m.replace("v/stco", [](BoxWriter&, const TrackParts&) {}); }, Expect::kAny},
    {"stco_and_co64",
     [](MovieBuilder& m) { m.after("v/stco", chunkOffsets("co64")); }, Expect::kSameAsBaseline},
};

INSTANTIATE_TEST_SUITE_P(Chunks, SampleTableTest, ::testing::ValuesIn(kChunkCases),
                         [](const auto& info) { return std::string(info.param.name); });

const MutationCase kRangeCases[] = {
    // Samples outside the file, overlapping, or whose offset + size overflows.
    {"chunk_beyond_file", [](MovieBuilder& m) { m.replace("v/stco", chunkOffsets("stco", 0x7FFFFF00)); }, Expect::kAny},
    {"chunk_at_u32_max", [](MovieBuilder& m) { m.replace("a/stco", chunkTable("stco", {0xFFFFFFF8u, 0xFFFFFFFFu})); }, Expect::kAny},
    {"chunks_overlap",
     [](MovieBuilder& m) {
       m.replace("v/stco", [](BoxWriter& w, const TrackParts& t) { chunkTable("stco", {t.chunkOffsets[0], t.chunkOffsets[0]})(w, t); });
     },
     Expect::kAny},
    {"tracks_overlap",
     [](MovieBuilder& m) {
       // The audio chunks start inside the video chunks before them.
       m.replace("a/stco", [](BoxWriter& w, const TrackParts& t) {
         chunkTable("stco", {t.chunkOffsets[0] - 40, t.chunkOffsets[1] - 24})(w, t);
       });
     },
     Expect::kAny},
    {"co64_offset_top_bit", [](MovieBuilder& m) { m.replace("v/stco", chunkTable("co64", {1ull << 63, (1ull << 63) + 48})); }, Expect::kAny},
    {"co64_offset_wraps", [](MovieBuilder& m) { m.replace("a/stco", chunkTable("co64", {~0ull - 4, ~0ull})); }, Expect::kAny},
    {"co64_offset_2_32", [](MovieBuilder& m) { m.replace("v/stco", chunkOffsets("co64", 1ull << 32)); }, Expect::kAny},
    {"chunk_before_mdat", [](MovieBuilder& m) { m.replace("v/stco", chunkTable("stco", {0, 8})); }, Expect::kAny},
    // Sample sizes past the buffer (64 KiB here), past 2^30 and at 2^32 - 1.
    {"video_sample_beyond_buffer", [](MovieBuilder& m) { m.replace("v/stsz", sizes({16, 16, 100000, 16, 16})); }, Expect::kAny},
    {"audio_sample_beyond_buffer", [](MovieBuilder& m) { m.replace("a/stsz", sizes({8, 9, 100000, 11, 12})); }, Expect::kAny},
    {"video_sample_2_30", [](MovieBuilder& m) { m.replace("v/stsz", sizes({16, 0x40000001u, 16, 16, 16})); }, Expect::kAny},
    {"audio_sample_u32_max", [](MovieBuilder& m) { m.replace("a/stsz", sizes({8, 9, 10, 11, kHuge})); }, Expect::kAny},
    {"audio_sample_size_0", [](MovieBuilder& m) { m.replace("a/stsz", sizes({0, 0, 0, 0, 0})); }, Expect::kAny},
    {"video_constant_size_huge", [](MovieBuilder& m) { m.replace("v/stsz", words("stsz", {0x80000000u, 5})); }, Expect::kAny},
};

INSTANTIATE_TEST_SUITE_P(Ranges, SampleTableTest, ::testing::ValuesIn(kRangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A video sample larger than the parser's buffer while start codes are asked for: its NAL unit
// can never be cut, so every push fails (-1) from there on; a seek gets past it.
TEST(HardeningRanges, UncuttableNalUnitFailsThePushNotTheProcess) {
  MovieBuilder m;
  std::vector<uint8_t> big(100000, 0x11);
  big[0] = 0;
  big[1] = 0x01;
  big[2] = 0x86;
  big[3] = 0x9C;  // NAL length 99996
  big[4] = 0x41;
  m.video().samples[1] = big;
  const RunResult r = runHost(m.build(), {}, "big NAL");
  ASSERT_EQ(r.open, 0);
  EXPECT_EQ(r.lastPush, -1);
  for (const SeekOutcome& s : r.seeks) {
    if (s.stream == 0 && s.sample == 4 && s.toTarget) {
      EXPECT_EQ(s.result, 0);
      EXPECT_EQ(s.pushAfter, 0) << "delivery resumes after the sample that cannot be cut";
    }
  }
}

// More than 255 tracks: the summaries and per-track records have room for 255; the rest must
// not be written past their end.
TEST(HardeningCounts, MoreThan255Tracks) {
  for (const char* handler : {"soun", "hint"}) {
    MovieBuilder m;
    m.after("a/trak", [handler](BoxWriter& w, const TrackParts& t) {
      for (uint32_t id = 3; id < 3 + 300; ++id) {
        w.open("trak");
        w.openFull("tkhd", 0, 3).u32(0).u32(0).u32(id).u32(0).u32(1024).zeros(52).u32(0).u32(0).close();
        w.open("mdia");
        w.openFull("mdhd", 0, 0).u32(0).u32(0).u32(44100).u32(1024).u32(0).close();
        w.openFull("hdlr", 0, 0).u32(0).type(handler).zeros(12).u8(0).close();
        w.open("minf");
        w.openFull("smhd", 0, 0).zeros(4).close();
        w.open("stbl");
        w.openFull("stsd", 0, 0).u32(1);
        w.open("mp4a").zeros(6).u16(1).u16(0).u16(0).u32(0).u16(1).u16(16).u16(0).u16(0).u32(44100u << 16);
        MovieBuilder::writeEsds(w, MovieBuilder::audioSpecificConfig());
        w.close();
        w.close();
        fullBox(w, "stts", {1, 1, 1024});
        fullBox(w, "stsc", {1, 1, 1, 1});
        fullBox(w, "stsz", {8, 1});
        fullBox(w, "stco", {1, static_cast<uint32_t>(t.chunkOffsets[0])});
        w.close();
        w.close();
        w.close();
        w.close();
      }
    });
    const RunResult r = runHost(m.build(), {}, std::string("300 extra ") + handler + " tracks");
    if (r.open == 0) {
      EXPECT_LE(r.fileInfo.num_streams, 64);
      EXPECT_EQ(r.bytes.size(), static_cast<size_t>(r.fileInfo.num_streams));
    } else {
      EXPECT_TRUE(r.hasError("Unknown file type"));
    }
  }
}

}  // namespace
}  // namespace mp4demux::test

namespace mp4demux::test {
namespace {

// The last sample of the file runs past the end of the media data (into a box after it) and its
// NAL unit cannot be completed from the bytes up to that end: with start codes on, the engine can
// never cut it. The push must end (-1, the documented outcome for a NAL unit that cannot be cut),
// not offer the same bytes forever; a seek lets pushing go on.
TEST(HardeningRanges, NalUnitPastTheMediaDataEndEndsThePush) {
  MovieBuilder m;
  m.audio().samplesPerChunk = {5};  // file order v1 v2 v3 | a1..a5 | v4 v5: a video sample last
  std::vector<uint8_t>& last = m.video().samples[4];
  last[3] = 0x60;  // NAL length 96 in a sample declared 116 bytes long, 16 of them in the file
  m.replace("v/stsz", [](BoxWriter& w, const TrackParts&) {
    w.openFull("stsz", 0, 0).u32(0).u32(5).table32({16, 16, 16, 16, 116}).close();
  });
  m.after("mdat", [](BoxWriter& w, const TrackParts&) { w.open("free").zeros(112).close(); });
  const RunResult r = runHost(m.build(), {}, "NAL past the media data end");
  ASSERT_EQ(r.open, 0);
  EXPECT_EQ(r.lastPush, -1);
  for (const SeekOutcome& s : r.seeks) {
    if (s.stream == 1 && s.sample == 0) {
      EXPECT_EQ(s.result, 0);
    }
  }
}

}  // namespace
}  // namespace mp4demux::test

namespace mp4demux::test {
namespace {

// An AAC frame larger than the pull-mode stream fifo (1 MiB) reaches the host whole, in pieces,
// in pull mode as in push mode; the pushes and pulls stay bounded by the file size.
TEST(HardeningRanges, SampleLargerThanTheStreamFifo) {
  MovieBuilder m;
  std::vector<uint8_t> big(1300000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  m.audio().samples[2] = big;
  const std::vector<uint8_t> file = m.build();
  const RunResult pushed = runHost(file, {}, "large frame pushed");
  ASSERT_EQ(pushed.open, 0);
  EXPECT_EQ(pushed.lastPush, 0);
  const PullResult pulled = runPull(file, "large frame pulled");
  ASSERT_EQ(pulled.open, 0);
  ASSERT_EQ(pulled.bytes.size(), 2u);
  EXPECT_EQ(pulled.last, std::vector<int>(2, 0));
  EXPECT_EQ(pulled.bytes, pushed.bytes);
  // The frame is in the audio stream unchanged (no ADTS header fits a frame this long).
  const auto& a = pushed.bytes[1];
  EXPECT_NE(std::search(a.begin(), a.end(), big.begin(), big.end()), a.end());
}

}  // namespace
}  // namespace mp4demux::test
