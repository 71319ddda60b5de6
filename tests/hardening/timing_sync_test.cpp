// Time tables that lie (zero or huge deltas, negative and INT_MIN composition offsets, timescales
// of 0, times that overflow when converted) and sync-sample tables that lie.
#include <gtest/gtest.h>

#include "hardening/mutation_case.h"

namespace mp4demux::test {
namespace {

using Hook = MovieBuilder::Hook;

Hook pairs(const char* type, std::vector<uint32_t> list, uint8_t version = 0) {
  return [=](BoxWriter& w, const TrackParts&) {
    w.openFull(type, version, 0).u32(static_cast<uint32_t>(list.size() / 2));
    for (uint32_t v : list) w.u32(v);
    w.close();
  };
}

Hook syncTable(std::vector<uint32_t> list) {
  return [=](BoxWriter& w, const TrackParts&) {
    w.openFull("stss", 0, 0).u32(static_cast<uint32_t>(list.size()));
    for (uint32_t v : list) w.u32(v);
    w.close();
  };
}

// An avcC whose SPS has no timing information, so the media header's timescale counts.
Hook avcCWithoutTiming() {
  return [](BoxWriter& w, const TrackParts&) {
    std::vector<uint8_t> sps = {0x67, 66, 0, 30, 0xF4, 0x05, 0x01, 0xEC, 0x80};
    MovieBuilder::writeAvcC(w, sps, MovieBuilder::pps());
  };
}

Hook mdhd(uint32_t timescale, uint32_t duration) {
  return [=](BoxWriter& w, const TrackParts&) {
    w.openFull("mdhd", 0, 0).u32(0).u32(0).u32(timescale).u32(duration).u16(0x55C4).u16(0).close();
  };
}

// An 'mp4a' entry with the given 16.16 rate and an MP3 'esds' (no AudioSpecificConfig raises it).
Hook mp4aRate(uint32_t rate1616) {
  return [=](BoxWriter& w, const TrackParts&) {
    w.open("mp4a").zeros(6).u16(1).u16(0).u16(0).u32(0).u16(1).u16(16).u16(0).u16(0).u32(rate1616);
    MovieBuilder::writeEsds(w, {}, 0x6B);
    w.close();
  };
}

class TimingTest : public ::testing::TestWithParam<MutationCase> {};

TEST_P(TimingTest, DocumentedResultBoundedWork) {
  const RunResult r = runCase(GetParam());
  // Durations are finite and not negative whatever the tables say.
  for (const stream_info_struct& s : r.streams) {
    const double d = s.duration;
    EXPECT_TRUE(d >= 0 && d < 1e300) << GetParam().name << ": duration " << d;
  }
  // Seeks in range either work or fail with the documented text.
  for (const SeekOutcome& s : r.seeks) {
    if (s.result == 1 && s.sample < r.streams[static_cast<size_t>(s.stream)].sample_count) {
      EXPECT_TRUE(r.hasError("Unable to find sample")) << GetParam().name;
    }
  }
}

constexpr uint32_t kIntMin = 0x80000000u;

const MutationCase kTimingCases[] = {
    {"stts_zero_delta", [](MovieBuilder& m) { m.replace("v/stts", pairs("stts", {5, 0})); }, Expect::kOpens},
    {"stts_zero_delta_audio", [](MovieBuilder& m) { m.replace("a/stts", pairs("stts", {5, 0})); }, Expect::kOpens},
    {"stts_top_bit_delta", [](MovieBuilder& m) { m.replace("v/stts", pairs("stts", {5, kIntMin})); }, Expect::kAny},
    {"stts_max_delta", [](MovieBuilder& m) { m.replace("a/stts", pairs("stts", {2, 0xFFFFFFFFu, 3, 0xFFFFFFFFu})); }, Expect::kAny},
    {"stts_too_few", [](MovieBuilder& m) { m.replace("v/stts", pairs("stts", {2, 1000})); }, Expect::kAny},
    {"stts_too_few_runs", [](MovieBuilder& m) { m.replace("v/stts", pairs("stts", {1, 1000, 1, 1000})); }, Expect::kAny},
    {"stts_empty", [](MovieBuilder& m) { m.replace("a/stts", pairs("stts", {})); }, Expect::kAny},
    {"stts_too_many", [](MovieBuilder& m) { m.replace("v/stts", pairs("stts", {3, 1000, 1000, 1000, 7, 1})); }, Expect::kAny},
    {"stts_zero_count_runs", [](MovieBuilder& m) { m.replace("v/stts", pairs("stts", {0, 1000, 0, 5, 5, 1000})); }, Expect::kAny},
    {"no_stts", [](MovieBuilder& m) { m.replace("a/stts", [](BoxWriter&, const TrackParts&) {}); }, Expect::kAny},
    {"ctts_negative", [](MovieBuilder& m) { m.replace("v/ctts", pairs("ctts", {2, 0xFFFFFC18u, 3, 1000}, 1)); }, Expect::kAny},
    {"ctts_int_min", [](MovieBuilder& m) { m.replace("v/ctts", pairs("ctts", {1, kIntMin, 4, kIntMin}, 1)); }, Expect::kAny},
    {"ctts_int_max", [](MovieBuilder& m) { m.replace("v/ctts", pairs("ctts", {1, 0x7FFFFFFFu, 4, 0})); }, Expect::kAny},
    {"ctts_zero_counts", [](MovieBuilder& m) { m.replace("v/ctts", pairs("ctts", {0, 1000, 0, 2000, 5, 0})); }, Expect::kAny},
    {"ctts_all_zero_counts", [](MovieBuilder& m) { m.replace("v/ctts", pairs("ctts", {0, 1000, 0, 2000})); }, Expect::kAny},
    {"ctts_too_many", [](MovieBuilder& m) { m.replace("v/ctts", pairs("ctts", {100, 1000, 100, 3000})); }, Expect::kAny},
    {"ctts_huge_offsets", [](MovieBuilder& m) { m.replace("v/ctts", pairs("ctts", {1, 0x7FFFFFFFu, 1, 0x7FFFFFF0u, 3, 0})); }, Expect::kAny},
    // Offsets of +-2^31 frames: the display numbers derived from them leave 32 bits.
    {"ctts_int_max_frames",
     [](MovieBuilder& m) {
       m.replace("v/stts", pairs("stts", {5, 1}));
       m.replace("v/ctts", pairs("ctts", {1, 0, 4, 0x7FFFFFFFu}));
     },
     Expect::kAny},
    {"ctts_int_min_frames",
     [](MovieBuilder& m) {
       m.replace("v/stts", pairs("stts", {5, 1}));
       m.replace("v/ctts", pairs("ctts", {1, 0x7FFFFFFFu, 1, kIntMin, 3, 0x7FFFFFFFu}, 1));
     },
     Expect::kAny},
    {"ctts_alternating_extremes",
     [](MovieBuilder& m) {
       m.replace("v/stts", pairs("stts", {5, 1}));
       m.replace("v/ctts", pairs("ctts", {1, kIntMin, 1, 0x7FFFFFFFu, 1, kIntMin, 1, 0x7FFFFFFFu, 1, kIntMin}, 1));
     },
     Expect::kAny},
    {"ctts_first_sample_huge_then_small",
     [](MovieBuilder& m) {
       m.replace("v/stts", pairs("stts", {5, 1}));
       m.replace("v/ctts", pairs("ctts", {1, 0x7FFFFFFFu, 4, 1}));
     },
     Expect::kAny},
    // Zero durations with composition offsets: the display number divides by the duration.
    {"zero_delta_with_ctts", [](MovieBuilder& m) { m.replace("v/stts", pairs("stts", {5, 0})); }, Expect::kAny},
    {"zero_first_delta_with_ctts", [](MovieBuilder& m) { m.replace("v/stts", pairs("stts", {1, 0, 4, 1000})); }, Expect::kAny},
    {"zero_second_delta_with_ctts",
     [](MovieBuilder& m) {
       m.replace("v/stts", pairs("stts", {1, 1000, 1, 0, 3, 1000}));
       m.replace("v/ctts", pairs("ctts", {1, 5000, 1, 0, 3, 1000}));
     },
     Expect::kAny},
    // Timescales of 0 (the media header's, with no rate from the sample entry).
    {"video_timescale_0",
     [](MovieBuilder& m) {
       m.replace("v/avcC", avcCWithoutTiming());
       m.replace("v/mdhd", mdhd(0, 0));
     },
     Expect::kOpens},
    {"audio_timescale_0",
     [](MovieBuilder& m) {
       m.replace("a/mp4a", mp4aRate(0));
       m.replace("a/mdhd", mdhd(0, 0));
     },
     Expect::kOpens},
    {"no_mdhd_no_rate",
     [](MovieBuilder& m) {
       m.replace("v/avcC", avcCWithoutTiming());
       m.replace("v/mdhd", [](BoxWriter&, const TrackParts&) {});
     },
     Expect::kAny},
    // Times that overflow when converted: a timescale of 1 with deltas of 2^32 - 1 seconds.
    {"video_times_overflow",
     [](MovieBuilder& m) {
       m.replace("v/avcC", avcCWithoutTiming());
       m.replace("v/mdhd", mdhd(1, 0xFFFFFFFFu));
       m.replace("v/stts", pairs("stts", {5, 0xFFFFFFFFu}));
       m.replace("v/ctts", pairs("ctts", {5, 0x7FFFFFFFu}));
     },
     Expect::kAny},
    {"audio_running_time_overflows",
     [](MovieBuilder& m) {
       // 2000 samples of 2^32 - 1 seconds each: 8.6e12 seconds, beyond what 64 bits of 100-ns
       // units (or 27 MHz ticks) hold.
       m.audio().samples.assign(2000, std::vector<uint8_t>{0x55});
       m.audio().samplesPerChunk = {2000};
       m.replace("a/mp4a", mp4aRate(1u << 16));
       m.replace("a/mdhd", mdhd(1, 0xFFFFFFFFu));
       m.replace("a/stts", pairs("stts", {2000, 0xFFFFFFFFu}));
     },
     Expect::kAny},
};

INSTANTIATE_TEST_SUITE_P(Times, TimingTest, ::testing::ValuesIn(kTimingCases),
                         [](const auto& info) { return std::string(info.param.name); });

class SyncTest : public ::testing::TestWithParam<MutationCase> {};

// Whatever the sync-sample table says, every seek in range finds a start point at or before its
// target in decoding order, or fails with "Unable to find sample".
TEST_P(SyncTest, SeekFindsStartPointOrFailsWithMessage) {
  const RunResult r = runCase(GetParam());
  ASSERT_EQ(r.open, 0) << GetParam().name;
  int checked = 0;
  for (const SeekOutcome& s : r.seeks) {
    if (s.sample >= 5) continue;
    if (s.result == 0) {
      const uint32_t sync = s.info.sync_decode_index;
      const uint32_t target = s.info.target_decode_index;
      const uint32_t display = s.info.target_display_index;
      EXPECT_LE(sync, target) << GetParam().name << " sample " << s.sample;
      EXPECT_EQ(display, s.sample) << GetParam().name;
      EXPECT_EQ(s.pushAfter, 0);
      ++checked;
    } else {
      EXPECT_TRUE(r.hasError("Unable to find sample")) << GetParam().name;
    }
  }
  EXPECT_GT(checked, 0) << "no seek in range succeeded";
}

const MutationCase kSyncCases[] = {
    {"stss_empty", [](MovieBuilder& m) { m.replace("v/stss", syncTable({})); }, Expect::kOpens},
    {"stss_zero", [](MovieBuilder& m) { m.replace("v/stss", syncTable({0})); }, Expect::kOpens},
    {"stss_zero_and_four", [](MovieBuilder& m) { m.replace("v/stss", syncTable({0, 4})); }, Expect::kOpens},
    {"stss_duplicated", [](MovieBuilder& m) { m.replace("v/stss", syncTable({1, 1, 4, 4, 4})); }, Expect::kOpens},
    {"stss_unsorted", [](MovieBuilder& m) { m.replace("v/stss", syncTable({4, 1})); }, Expect::kOpens},
    {"stss_out_of_range", [](MovieBuilder& m) { m.replace("v/stss", syncTable({9, 100, kIntMin})); }, Expect::kOpens},
    {"stss_all_ones", [](MovieBuilder& m) { m.replace("v/stss", syncTable({0xFFFFFFFFu})); }, Expect::kOpens},
    {"stss_on_audio", [](MovieBuilder& m) { m.after("a/stts", syncTable({5, 3})); }, Expect::kOpens},
    {"stss_only_last", [](MovieBuilder& m) { m.replace("v/stss", syncTable({5})); }, Expect::kOpens},
};

INSTANTIATE_TEST_SUITE_P(Sync, SyncTest, ::testing::ValuesIn(kSyncCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mp4demux::test
