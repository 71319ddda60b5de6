// The unmutated movie of movie_builder.h demuxes exactly: every other test in this folder is a
// mutation of it, so this pins what "sound" means for them.
#include <gtest/gtest.h>

#include "hardening/host_run.h"
#include "hardening/movie_builder.h"

namespace mp4demux::test {
namespace {

std::vector<uint8_t> startCode() { return {0, 0, 0, 1}; }

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& in) { out.insert(out.end(), in.begin(), in.end()); }

TEST(HardeningBaseline, UnmutatedMovieDemuxesExactly) {
  MovieBuilder m;
  const std::vector<uint8_t> file = m.build();
  const RunResult r = runHost(file, {}, "baseline");
  ASSERT_EQ(r.open, 0) << (r.errors.empty() ? "" : r.errors[0]);
  // The only message: the seek to one past the last sample, for each stream.
  EXPECT_EQ(r.errors, std::vector<std::string>(2, "Invalid seek sample"));
  ASSERT_EQ(r.streams.size(), 2u);
  EXPECT_EQ(+r.streams[0].stream_type, MP4DMUX_STREAM_AVC);
  EXPECT_EQ(+r.streams[0].track_id, 1u);
  EXPECT_EQ(+r.streams[0].sample_count, 5u);
  EXPECT_EQ(+r.streams[0].frame_period, 1080000u);  // 40 ms in 27 MHz ticks
  EXPECT_NEAR(+r.streams[0].duration, 0.2, 1e-9);
  EXPECT_EQ(+r.streams[1].stream_type, MP4DMUX_STREAM_AAC);
  EXPECT_EQ(+r.streams[1].sample_count, 5u);
  EXPECT_NEAR(+r.streams[1].duration, 5 * 1024 / 44100.0, 1e-9);
  EXPECT_EQ(+r.fileInfo.total_size, file.size());
  EXPECT_EQ(r.lastPush, 0);
  // The allocation bounds of every hardening run see the library's allocations: both the host's
  // allocator and the C++ heap served this open.
  EXPECT_GT(r.hostMallocs, 0u);
  EXPECT_GT(r.heapLargest, 0u);

  // Video: start codes, and the parameter sets before the two sync samples.
  std::vector<uint8_t> video;
  for (size_t i = 0; i < 5; ++i) {
    if (i == 0 || i == 3) {
      append(video, startCode());
      append(video, MovieBuilder::sps());
      append(video, startCode());
      append(video, MovieBuilder::pps());
    }
    std::vector<uint8_t> s = m.video().samples[i];
    s[3] = 1;  // the 4-byte length 00 00 00 0C becomes 00 00 00 01
    append(video, s);
  }
  EXPECT_EQ(r.bytes[0], video);
  // Presentation order I B P | I P: times 0, 80, 40 | 120, 160 ms (the first sample's delay of
  // one frame removed) in 27 MHz ticks.
  std::vector<int64_t> pts;
  for (const unit_info_struct& u : r.units[0]) {
    const int64_t t = u.pts;
    if (t != -1) pts.push_back(t);
  }
  // The parameter sets go as one unit with the time of their sync sample.
  const std::vector<int64_t> wantPts = {0, 0, 2160000, 1080000, 3240000, 3240000, 4320000};
  EXPECT_EQ(pts, wantPts);

  // Audio: a 7-byte ADTS header before each frame (profile LC, 44.1 kHz, mono).
  std::vector<uint8_t> audio;
  for (const auto& s : m.audio().samples) {
    const uint32_t len = static_cast<uint32_t>(s.size()) + 7;
    append(audio, {0xFF, 0xF1, 0x50, static_cast<uint8_t>(0x40 | (len >> 11)), static_cast<uint8_t>(len >> 3),
                   static_cast<uint8_t>(((len & 7) << 5) | 0x1F), 0xFC});
    append(audio, s);
  }
  EXPECT_EQ(r.bytes[1], audio);

  // Pulled through the fifos, the same bytes.
  const PullResult pulled = runPull(file, "baseline pulled");
  ASSERT_EQ(pulled.open, 0);
  EXPECT_EQ(pulled.last, std::vector<int>(2, 0));
  EXPECT_EQ(pulled.bytes, r.bytes);

  // Seeks: every one in range succeeds; the middle video sample (display 2, a P frame) starts
  // from the sync sample 0.
  for (const SeekOutcome& s : r.seeks) {
    if (s.sample < 5) {
      EXPECT_EQ(s.result, 0) << "stream " << s.stream << " sample " << s.sample;
      EXPECT_EQ(s.pushAfter, 0);
    }
    if (s.stream == 0 && s.sample == 2) {
      EXPECT_EQ(+s.info.sync_display_index, 0u);
      EXPECT_EQ(+s.info.target_display_index, 2u);
    }
    if (s.stream == 0 && s.sample == 4) {
      EXPECT_EQ(+s.info.sync_display_index, 3u);
    }
  }
}

}  // namespace
}  // namespace mp4demux::test
