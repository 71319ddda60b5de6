// The stream catalogue of every committed media file, against ffprobe's view of the same file
// (tests/data/<file>.streams.txt, edit lists ignored like the library does).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api/instance.h"
#include "mp4demux.h"
#include "support/test_data.h"
#include "support/test_host.h"

namespace mp4demux::test {
namespace {

struct Fixture {
  const char* file;
  std::vector<int32_t> streamTypes;  // in track order: what the sample entries make of them
};

// 'avc1' 3, 's263' 2, 'mjp2' 6, 'mp4v' with MPEG-4 Visual 1 and with MPEG-2 video 7; 'mp4a' with
// AAC 33 and MP3 35; 'samr'/'sawb' 34; 'twos' 36.
const Fixture kFixtures[] = {
    {"h264_aac.mp4", {3, 33}},   {"h264_90k.mp4", {3}},
    {"h264_30000.mov", {3, 33}}, {"h264_moovlast.mp4", {3, 33}},
    {"mpeg4.mp4", {1}},          {"mpeg2.mp4", {7}},
    {"h263.3gp", {2}},           {"mjpeg2000.mov", {6}},
    {"mp3.mp4", {35}},           {"mp3_22k.mp4", {35}},
    {"aac_only.m4a", {33}},      {"pcm_twos.mov", {1, 36}},
    {"amr_nb.3gp", {34}},        {"amr_wb.3gp", {34}},
    // 'mp4v' with MPEG-1 video (0x6A) is MPEG-2 video's type; with JPEG 2000 (0x6E) Motion JPEG 2000's.
    {"mpeg1.mp4", {7}},          {"jpeg2000_mp4v.mp4", {6}},
};

// 27 MHz ticks per sample from ffprobe's packet durations: the exact total in 27 MHz ticks over
// the sample count, truncated (25 fps at 12800 gives 1080000, 29.97 fps at 30000 gives 900900).
uint32_t expectedFramePeriod(const char* file, const FfprobeStream& s) {
  const std::vector<FfprobePacket> packets = packetsOfStream(readPackets(file), s.index);
  int64_t units = 0;
  for (const FfprobePacket& p : packets) units += p.duration.value_or(0);
  const int64_t ticks = units * 27000000 / s.timeBase.den;
  return static_cast<uint32_t>(ticks / static_cast<int64_t>(packets.size()));
}

class Catalogue : public ::testing::TestWithParam<Fixture> {};

TEST_P(Catalogue, MatchesFfprobe) {
  const Fixture& f = GetParam();
  const FfprobeStreams probe = readStreams(f.file);
  ASSERT_EQ(probe.streams.size(), f.streamTypes.size());
  TestHost host;
  const mp4dmux_settings settings = fileModeSettings();
  mp4dmux_instance* inst = host.create(settings);
  ASSERT_NE(inst, nullptr);
  const std::string path = dataPath(f.file);
  ASSERT_EQ(mp4DemuxOpen(inst, nullptr, path.c_str()), 0) << ::testing::PrintToString(host.errors());
  file_info_struct info{};
  ASSERT_EQ(mp4DemuxGetFileInfo(inst, &info), 0);
  EXPECT_EQ(value(info.container_code), 7);
  EXPECT_EQ(value(info.total_size), std::stoull(probe.format.at("size")));
  ASSERT_EQ(value(info.num_streams), static_cast<int32_t>(probe.streams.size()));
  double longest = 0.0;
  for (size_t i = 0; i < probe.streams.size(); ++i) {
    SCOPED_TRACE(f.file + std::string(" stream ") + std::to_string(i));
    const FfprobeStream& p = probe.streams[i];
    stream_info_struct s{};
    ASSERT_EQ(mp4DemuxGetStreamInfo(inst, &s, static_cast<int32_t>(i)), 0);
    EXPECT_EQ(value(s.stream_type), f.streamTypes[i]);
    EXPECT_EQ(value(s.track_id), static_cast<uint32_t>(std::stoul(p.field("id"), nullptr, 16)));
    ASSERT_TRUE(p.nbFrames && p.durationTs && p.duration);
    EXPECT_EQ(value(s.sample_count), static_cast<uint64_t>(*p.nbFrames));
    EXPECT_NEAR(value(s.duration), *p.duration, 1e-6);  // ffprobe prints six decimals
    longest = std::max(longest, value(s.duration));
    if (p.codecType == "video") {
      EXPECT_EQ(value(s.frame_period), expectedFramePeriod(f.file, p));
    } else {
      EXPECT_EQ(value(s.frame_period), 0u);
    }
    if (s.stream_type == MP4DMUX_STREAM_PCM) {
      EXPECT_EQ(value(s.sample_rate), static_cast<uint32_t>(p.sampleRate));
      EXPECT_EQ(value(s.channels), p.channels);
      EXPECT_EQ(value(s.bits_per_sample), p.bitsPerSample);
    } else {
      EXPECT_EQ(value(s.sample_rate), 0u);
      EXPECT_EQ(value(s.channels), 0);
      EXPECT_EQ(value(s.bits_per_sample), 0);
    }
  }
  EXPECT_NEAR(value(info.duration), longest, 1e-6);  // one part: the movie lasts as its longest track
  mp4DemuxFree(inst);
  EXPECT_EQ(host.liveAllocations(), 0u);
}

INSTANTIATE_TEST_SUITE_P(DataFiles, Catalogue, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<Fixture>& info) {
                           std::string name = info.param.file;
                           for (char& c : name)
                             if (c == '.' || c == '_') c = '_';
                           return name;
                         });

}  // namespace
}  // namespace mp4demux::test
