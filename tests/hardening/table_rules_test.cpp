// Rules of the sample tables that only a particular table shape shows, each checked through the
// public interface on the minimal movie with one table replaced: a sample-to-chunk table of one run
// whose first chunk is not 1, PCM chunks of a last run that spans many chunks, a sync-sample table
// without sample 1, a track without any timescale, and a track of a codec the library does not read.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "esparse/bit_writer.h"
#include "hardening/host_run.h"
#include "hardening/movie_builder.h"
#include "mp4demux.h"
#include "support/test_host.h"

namespace mp4demux::test {
namespace {

using Strings = std::vector<std::string>;
using Hook = MovieBuilder::Hook;

constexpr int kVideo = 0;
constexpr int kAudio = 1;

// What one parser delivered of one stream, pushed to the end.
struct Delivery {
  int open = -1;
  int lastPush = -2;
  stream_info_struct info{};
  std::vector<uint8_t> bytes;
  std::vector<unit_info_struct> units;
  Strings errors;
};

Delivery deliver(const std::vector<uint8_t>& file, int stream, const mp4dmux_parser_settings& ps = {}) {
  Delivery d;
  const TempFile temp(file);
  TestHost host;
  mp4dmux_instance* inst = host.create(fileModeSettings());
  if (inst == nullptr) {
    ADD_FAILURE() << "no instance";
    return d;
  }
  d.open = mp4DemuxOpen(inst, nullptr, temp.path().c_str());
  if (d.open == 0) {
    EXPECT_EQ(mp4DemuxGetStreamInfo(inst, &d.info, stream), 0);
    const int p = mp4DemuxNewParser(inst, &ps);
    CaptureBufstream bs;
    EXPECT_EQ(addCapture(inst, p, stream, bs), 0);
    d.lastPush = 1;
    for (int i = 0; i < 10000 && d.lastPush > 0; ++i) d.lastPush = mp4DemuxPush(inst, p);
    d.bytes = bs.bytes;
    d.units = bs.units;
  }
  d.errors = host.errors();
  mp4DemuxFree(inst);
  EXPECT_EQ(host.liveAllocations(), 0u);
  return d;
}

std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>>& samples) {
  std::vector<uint8_t> out;
  for (const auto& s : samples) out.insert(out.end(), s.begin(), s.end());
  return out;
}

Hook sampleToChunk(std::vector<std::array<uint32_t, 3>> runs) {
  return [=](BoxWriter& w, const TrackParts&) {
    w.openFull("stsc", 0, 0).u32(static_cast<uint32_t>(runs.size()));
    for (const auto& r : runs) w.u32(r[0]).u32(r[1]).u32(r[2]);  // first chunk, samples per chunk, entry
    w.close();
  };
}

// ---- Sample-to-chunk tables of a single run ----

// A single run places its samples from chunk 1 on, whatever its first-chunk field says: the
// field of the first run can only be 1 (ISO/IEC 14496-12 8.7.4.3), and the chunk offset table
// numbers the chunks. Each row lays the video samples out in the chunks the run describes and
// expects every sample's own bytes.
struct SingleRunCase {
  const char* name;
  uint32_t firstChunk;
  uint32_t samplesPerChunk;
};

void PrintTo(const SingleRunCase& c, std::ostream* os) {
  *os << c.name;
}

class SingleRunTest : public ::testing::TestWithParam<SingleRunCase> {};

TEST_P(SingleRunTest, SamplesComeFromChunkOneOn) {
  const SingleRunCase& c = GetParam();
  MovieBuilder m;
  const uint32_t n = static_cast<uint32_t>(m.video().samples.size());
  m.video().samplesPerChunk.clear();
  for (uint32_t left = n; left > 0; left -= std::min(left, c.samplesPerChunk))
    m.video().samplesPerChunk.push_back(std::min(left, c.samplesPerChunk));
  m.replace("v/stsc", sampleToChunk({{c.firstChunk, c.samplesPerChunk, 1}}));
  const Delivery d = deliver(m.build(), kVideo);
  ASSERT_EQ(d.open, 0);
  EXPECT_EQ(d.lastPush, 0);
  EXPECT_EQ(d.bytes, joined(m.video().samples));
  ASSERT_EQ(d.units.size(), n);
  for (uint32_t k = 0; k < n; ++k)
    EXPECT_EQ(uint32_t{d.units[k].length}, m.video().samples[k].size()) << "sample " << k + 1;
  EXPECT_TRUE(d.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Stsc, SingleRunTest,
                         ::testing::Values(SingleRunCase{"first_chunk_1", 1, 2},
                                           SingleRunCase{"first_chunk_2", 2, 2},
                                           SingleRunCase{"first_chunk_5_one_per_chunk", 5, 1},
                                           SingleRunCase{"first_chunk_3_all_in_one", 3, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- PCM chunks of runs that span several chunks ----

// A 'twos' track (stereo, 16 bits, 8000 Hz) of 88 chunks whose runs are given; every chunk holds
// the frames its run says (4 bytes each) and is delivered as one unit of exactly those bytes,
// timed by the frames before it.
struct PcmRunsCase {
  const char* name;
  std::vector<std::array<uint32_t, 3>> runs;
};

void PrintTo(const PcmRunsCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr uint32_t kPcmChunks = 88;

// Frames of chunk k (1-based) by the runs: the run with the largest first chunk not above k.
uint32_t framesOfChunk(const std::vector<std::array<uint32_t, 3>>& runs, uint32_t k) {
  uint32_t frames = 0;
  for (const auto& r : runs)
    if (r[0] <= k) frames = r[1];
  return frames;
}

class PcmRunsTest : public ::testing::TestWithParam<PcmRunsCase> {};

TEST_P(PcmRunsTest, EveryChunkHasItsRunsFrames) {
  const PcmRunsCase& c = GetParam();
  MovieBuilder m;
  m.replace("a/mp4a", [](BoxWriter& w, const TrackParts&) {
    w.open("twos").zeros(6).u16(1).u16(0).u16(0).u32(0);
    w.u16(2).u16(16).u16(0).u16(0).u32(8000u << 16);  // channels, bits, compression, packet, rate
    w.close();
  });
  TrackParts& a = m.audio();
  a.timescale = 8000;
  a.samples.clear();
  a.samplesPerChunk.assign(kPcmChunks, 1);  // the builder puts one byte block into each chunk
  for (uint32_t k = 1; k <= kPcmChunks; ++k) {
    std::vector<uint8_t> chunk(framesOfChunk(c.runs, k) * 4);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(k * 7 + i);
    a.samples.push_back(chunk);
  }
  m.replace("a/stsc", sampleToChunk(c.runs));
  const Delivery d = deliver(m.build(), kAudio);
  ASSERT_EQ(d.open, 0);
  EXPECT_EQ(d.info.stream_type, MP4DMUX_STREAM_PCM);
  EXPECT_EQ(d.lastPush, 0);
  ASSERT_EQ(d.units.size(), kPcmChunks);
  uint64_t frames = 0;
  size_t at = 0;
  for (uint32_t k = 1; k <= kPcmChunks; ++k) {
    const unit_info_struct& u = d.units[k - 1];
    const std::vector<uint8_t>& want = a.samples[k - 1];
    EXPECT_EQ(uint32_t{u.length}, want.size()) << "chunk " << k;
    EXPECT_EQ(uint32_t{u.pcm_length}, want.size()) << "chunk " << k;
    EXPECT_EQ(uint32_t{u.flags}, MP4DMUX_PCM_UNIT_FLAGS) << "chunk " << k;
    // frames x 27 MHz / rate, within a few ticks of rounding on the way.
    EXPECT_LE(std::llabs(int64_t{u.pts} - static_cast<int64_t>(frames * 27000000 / 8000)), 100)
        << "chunk " << k;
    if (at + want.size() <= d.bytes.size()) {
      EXPECT_TRUE(std::equal(want.begin(), want.end(), d.bytes.begin() + static_cast<std::ptrdiff_t>(at)))
          << "chunk " << k;
    }
    at += want.size();
    frames += want.size() / 4;
  }
  EXPECT_EQ(d.bytes.size(), at);
  EXPECT_TRUE(d.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Twos, PcmRunsTest,
                         ::testing::Values(
                             // The last run spans 87 chunks: only its first chunk is named by a run.
                             PcmRunsCase{"last_run_spans_87_chunks", {{1, 100, 1}, {2, 25, 1}}},
                             // Three runs, the middle one and the last one spanning many chunks.
                             PcmRunsCase{"three_long_runs", {{1, 60, 1}, {3, 10, 1}, {40, 33, 1}}},
                             // One run for every chunk.
                             PcmRunsCase{"one_run", {{1, 16, 1}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The first sample is a sync sample ----

// Sample 1 is a sync sample even when the sync-sample table does not list it (a decoder must start
// somewhere): with start codes on, the decoder configuration goes before it as before every listed
// sync sample. Rows: the table's entries, and the samples (1-based) the configuration precedes.
struct SyncCase {
  const char* name;
  std::vector<uint32_t> listed;
  std::vector<uint32_t> configured;
};

void PrintTo(const SyncCase& c, std::ostream* os) {
  *os << c.name;
}

class FirstSampleTest : public ::testing::TestWithParam<SyncCase> {};

TEST_P(FirstSampleTest, ConfigurationBeforeEverySyncSample) {
  const SyncCase& c = GetParam();
  MovieBuilder m;
  m.replace("v/stss", [&](BoxWriter& w, const TrackParts&) {
    w.openFull("stss", 0, 0).u32(static_cast<uint32_t>(c.listed.size()));
    for (uint32_t n : c.listed) w.u32(n);
    w.close();
  });
  mp4dmux_parser_settings ps{};
  ps.avc_start_codes = 1;
  const Delivery d = deliver(m.build(), kVideo, ps);
  ASSERT_EQ(d.open, 0);
  EXPECT_EQ(d.lastPush, 0);
  const std::vector<uint8_t> startCode = {0, 0, 0, 1};
  std::vector<uint8_t> config = startCode;
  const std::vector<uint8_t> sps = MovieBuilder::sps(), pps = MovieBuilder::pps();
  config.insert(config.end(), sps.begin(), sps.end());
  config.insert(config.end(), startCode.begin(), startCode.end());
  config.insert(config.end(), pps.begin(), pps.end());
  std::vector<uint8_t> want;
  for (uint32_t n = 1; n <= m.video().samples.size(); ++n) {
    if (std::find(c.configured.begin(), c.configured.end(), n) != c.configured.end())
      want.insert(want.end(), config.begin(), config.end());
    std::vector<uint8_t> s = m.video().samples[n - 1];
    std::copy(startCode.begin(), startCode.end(), s.begin());  // the 4-byte length becomes a start code
    want.insert(want.end(), s.begin(), s.end());
  }
  EXPECT_EQ(d.bytes, want);
  EXPECT_TRUE(d.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Stss, FirstSampleTest,
                         ::testing::Values(SyncCase{"listed", {1, 4}, {1, 4}},
                                           SyncCase{"not_listed", {4}, {1, 4}},
                                           SyncCase{"second_listed", {2, 4}, {1, 2, 4}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A track without a timescale ----

// A sequence parameter set without timing information: ISO/IEC 14496-10 7.3.2.1 with
// vui_parameters_present_flag 0, so the sample entry gives no frame rate either.
std::vector<uint8_t> spsWithoutTiming() {
  mp4demux::testing::BitWriter b;
  b.u(8, 0x67).u(8, 66).u(8, 0).u(8, 30).ue(0).ue(0).ue(2).ue(1).flag(false).ue(9).ue(7);
  b.flag(true).flag(true).flag(false);  // frame_mbs_only, direct_8x8, no cropping
  b.flag(false);                        // no VUI
  b.trailing();
  return b.bytes();
}

// With a media header timescale of 0 and no rate in the sample entry, durations count in units of
// 1/600 s, the fallback of QuickTime-era movies: 1000 units per sample are 45,000,000 ticks of
// 27 MHz, the track lasts 5000/600 s.
TEST(Timescale, NoneAnywhereCountsIn600ths) {
  MovieBuilder m;
  m.video().timescale = 0;
  m.replace("v/avcC", [](BoxWriter& w, const TrackParts&) {
    MovieBuilder::writeAvcC(w, spsWithoutTiming(), MovieBuilder::pps());
  });
  m.replace("v/ctts", [](BoxWriter&, const TrackParts&) {});  // presentation = decode order
  const Delivery d = deliver(m.build(), kVideo);
  ASSERT_EQ(d.open, 0);
  EXPECT_EQ(d.lastPush, 0);
  EXPECT_NEAR(d.info.duration, 5000.0 / 600.0, 1e-6);
  EXPECT_LE(std::llabs(int64_t{d.info.frame_period} - 45000000), 100);
  ASSERT_EQ(d.units.size(), m.video().samples.size());
  for (size_t k = 0; k < d.units.size(); ++k) {
    const int64_t exact = static_cast<int64_t>(k) * MovieBuilder::kVideoDelta * 27000000 / 600;
    EXPECT_LE(std::llabs(int64_t{d.units[k].pts} - exact), 100) << "sample " << k + 1;
  }
}

// ---- A codec the library does not read ----

// A track whose sample entry is of another codec makes the whole open fail; the library does not
// leave the track out and open the rest.
TEST(OtherCodec, FailsTheOpen) {
  for (const char* format : {"ac-3", "hvc1"}) {
    SCOPED_TRACE(format);
    MovieBuilder m;
    const bool audio = std::string(format) == "ac-3";
    m.replace(audio ? "a/mp4a" : "v/avc1", [=](BoxWriter& w, const TrackParts&) {
      w.open(format).zeros(6).u16(1);
      if (audio) {
        w.u16(0).u16(0).u32(0).u16(2).u16(16).u16(0).u16(0).u32(48000u << 16);
      } else {
        w.zeros(16).u16(160).u16(120).u32(0x00480000).u32(0x00480000).u32(0).u16(1).zeros(32);
        w.u16(0x18).u16(0xFFFF);
      }
      w.close();
    });
    const Delivery d = deliver(m.build(), 0);
    EXPECT_EQ(d.open, 1);
    EXPECT_EQ(d.errors, Strings{"Unknown file type"});
  }
}

}  // namespace
}  // namespace mp4demux::test
