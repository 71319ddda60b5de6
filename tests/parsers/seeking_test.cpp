// Seeking a parser to every sample of the H.264 stream with B-frames, and the refusals of a seek.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "api/instance.h"
#include "avc_fixture.h"
#include "parser_fixture.h"
#include "parsers/parser_context.h"

namespace mp4demux::test {
namespace {

using Strings = std::vector<std::string>;

// The video stream of h264_aac.mp4 in the order ffprobe lists it (decoding order), with each
// sample's rank in presentation order.
struct Sample {
  FfprobePacket packet;
  uint32_t decodeIndex = 0;
  uint32_t displayIndex = 0;
};

std::vector<Sample> videoSamples() {
  const auto packets = packetsOfStream(readPackets("h264_aac.mp4"), 0);
  std::vector<Sample> out(packets.size());
  for (size_t i = 0; i < packets.size(); ++i) out[i] = {packets[i], static_cast<uint32_t>(i), 0};
  std::vector<size_t> order(packets.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return *packets[a].pts < *packets[b].pts; });
  for (size_t rank = 0; rank < order.size(); ++rank)
    out[order[rank]].displayIndex = static_cast<uint32_t>(rank);
  return out;
}

class SeekingTest : public OpenFileTest {
 protected:
  void SetUp() override { openFile("h264_aac.mp4"); }
  DemuxInstance& inner() { return *fromHandle(instance_); }
  seek_info_struct request(int parser, int stream, uint64_t sample, bool toTarget = false) {
    seek_info_struct s{};
    s.parser_number = parser;
    s.stream_number = stream;
    s.sample_number = sample;
    s.seek_to_target = toTarget ? 1 : 0;
    return s;
  }
};

TEST_F(SeekingTest, EverySampleWithAndWithoutSeekToTarget) {
  const std::vector<Sample> samples = videoSamples();
  ASSERT_EQ(samples.size(), 50u);
  const std::vector<uint8_t> file = readFile(path_);
  const double ticksPerUnit = readStreams("h264_aac.mp4").streams[0].timeBase.value() * 27e6;
  const int p = newParser();
  CaptureBufstream bs;
  ASSERT_EQ(addStream(p, 0, bs), 0);
  // The engine counts presentation times from the first sample's; one shift for the stream.
  double shift = 0.0;
  bool haveShift = false;
  for (const bool toTarget : {false, true}) {
    for (const Sample& target : samples) {
      SCOPED_TRACE(::testing::Message() << "display " << target.displayIndex << " to target " << toTarget);
      // The sync sample: the latest sync sample at or before the target in decoding order.
      const Sample* sync = nullptr;
      for (const Sample& s : samples)
        if (s.packet.keyframe && s.decodeIndex <= target.decodeIndex) sync = &s;
      ASSERT_NE(sync, nullptr);
      seek_info_struct s = request(p, 0, target.displayIndex, toTarget);
      ASSERT_EQ(mp4DemuxSeek(instance_, &s), 0) << ::testing::PrintToString(errors());
      EXPECT_EQ(uint32_t{s.target_display_index}, target.displayIndex);
      EXPECT_EQ(uint32_t{s.target_decode_index}, target.decodeIndex);
      EXPECT_EQ(uint32_t{s.sync_display_index}, sync->displayIndex);
      EXPECT_EQ(uint32_t{s.sync_decode_index}, sync->decodeIndex);
      const double targetWant = static_cast<double>(*target.packet.pts) * ticksPerUnit;
      const double syncWant = static_cast<double>(*sync->packet.pts) * ticksPerUnit;
      if (!haveShift) {
        shift = targetWant - static_cast<double>(int64_t{s.target_pts});
        haveShift = true;
      }
      EXPECT_NEAR(static_cast<double>(int64_t{s.target_pts}), targetWant - shift, 30.0);
      EXPECT_NEAR(static_cast<double>(int64_t{s.sync_pts}), syncWant - shift, 30.0);

      // The next delivery is the sample the parser was moved to.
      const Sample& first = toTarget ? target : *sync;
      bs.bytes.clear();
      bs.units.clear();
      while (bs.units.empty()) ASSERT_GT(mp4DemuxPush(instance_, p), 0);
      ASSERT_EQ(uint32_t{bs.units[0].length}, first.packet.size);
      EXPECT_TRUE(std::equal(bs.bytes.begin(), bs.bytes.begin() + first.packet.size,
                             file.begin() + static_cast<std::ptrdiff_t>(*first.packet.pos)));
    }
  }
  EXPECT_TRUE(errors().empty());
}

TEST_F(SeekingTest, SeekRefusals) {
  const int p = newParser();
  const uint64_t count = streamInfo(0).sample_count;
  struct Row {
    const char* name;
    seek_info_struct request;
    const char* message;
  };
  const Row rows[] = {
      {"parser 0", request(0, 0, 0), "Invalid parser number"},
      {"free parser", request(p + 1, 0, 0), "Invalid parser number"},
      {"negative stream", request(p, -1, 0), "Invalid stream number"},
      {"stream past the end", request(p, 2, 0), "Invalid stream number"},
      {"sample count", request(p, 0, count), "Invalid seek sample"},
      {"negative sample", request(p, 0, uint64_t{1} << 63), "Invalid seek sample"},
  };
  for (const Row& row : rows) {
    host_.clearMessages();
    seek_info_struct s = row.request;
    EXPECT_EQ(mp4DemuxSeek(instance_, &s), 1) << row.name;
    EXPECT_EQ(errors(), Strings{row.message}) << row.name;
  }
  host_.clearMessages();
  EXPECT_EQ(mp4DemuxSeek(instance_, nullptr), 1);
  EXPECT_TRUE(errors().empty());
}

TEST_F(SeekingTest, SeekOnASleepingParserIsRefused) {
  const int p = newParser();
  ASSERT_GT(mp4DemuxPush(instance_, p), 0);
  ASSERT_EQ(mp4DemuxSleepParser(instance_, p), 0);
  seek_info_struct s = request(p, 0, 3);
  EXPECT_EQ(mp4DemuxSeek(instance_, &s), 1);
  EXPECT_EQ(errors(), Strings{"Sleep mode is active"});
}

// A sample the catalogue counts but no part holds, and a track the engine does not know.
TEST_F(SeekingTest, PartAndEngineRefusals) {
  const int p = newParser();
  inner().files_[0].streams_[0].info_.sample_count = 10;
  seek_info_struct s = request(p, 0, 20);
  EXPECT_EQ(mp4DemuxSeek(instance_, &s), 1);
  EXPECT_EQ(errors(), Strings{"Invalid sample number"});
  inner().files_[0].streams_[0].info_.sample_count = inner().streamInfo_[0].sample_count;

  // The part's record names the same (unknown) track, so the part is found and its engine asked.
  host_.clearMessages();
  const uint32_t track = inner().streamInfo_[0].track_id;
  inner().streamInfo_[0].track_id = 999;
  inner().files_[0].streams_[0].info_.track_id = 999;
  s = request(p, 0, 20);
  EXPECT_EQ(mp4DemuxSeek(instance_, &s), 1);
  EXPECT_EQ(errors(), Strings{"Unable to find sample"});
  inner().streamInfo_[0].track_id = track;
  inner().files_[0].streams_[0].info_.track_id = track;
}

// A refused seek leaves the parser where it was; a seek after the end starts over.
TEST_F(SeekingTest, FailedSeekKeepsThePositionAndSeekLeavesTheEnd) {
  const int p = newParser();
  CaptureBufstream audio;
  ASSERT_EQ(addStream(p, 1, audio), 0);
  for (int i = 0; i < 20; ++i) ASSERT_GT(mp4DemuxPush(instance_, p), 0);
  seek_info_struct bad = request(p, 1, 100000);
  EXPECT_EQ(mp4DemuxSeek(instance_, &bad), 1);
  EXPECT_EQ(pushToEnd(p), 0);
  EXPECT_TRUE(audio.bytes == rawSamples("h264_aac.mp4", 1));

  audio.bytes.clear();
  seek_info_struct s = request(p, 1, 0);
  ASSERT_EQ(mp4DemuxSeek(instance_, &s), 0);
  EXPECT_EQ(uint32_t{s.target_display_index}, 0u);
  EXPECT_EQ(int64_t{s.target_pts}, 0);
  EXPECT_EQ(pushToEnd(p), 0);
  EXPECT_TRUE(audio.bytes == rawSamples("h264_aac.mp4", 1));
}

// A split list whose middle part has the stream's track at another position (its stream 0 is
// another track): the catalogue's total leaves that part out, and so must the seek's search for
// the part that holds a sample, or the sample numbers after it are counted against the wrong
// samples.
class SplitSeekTest : public OpenFileTest {
 protected:
  void openParts() {
    const std::string folder = ::testing::TempDir();
    writeTempFile("seek_part_a.mp4", avcFile({40, 41, 42}));
    writeTempFile("seek_part_b.mp4", avcFile({50, 51}, {2, 1}));
    writeTempFile("seek_part_c.mp4", avcFile({60, 61, 62, 63}));
    const std::string text = "XMP4\nseek_part_a.mp4;\nseek_part_b.mp4;\nseek_part_c.mp4;\n";
    const std::string list = writeTempFile("seek_parts.mzl", std::vector<uint8_t>(text.begin(), text.end()));
    instance_ = host_.create(fileModeSettings());
    ASSERT_NE(instance_, nullptr);
    ASSERT_EQ(mp4DemuxOpen(instance_, nullptr, list.c_str()), 0) << ::testing::PrintToString(errors());
    ASSERT_EQ(mp4DemuxGetFileInfo(instance_, &fileInfo_), 0);
  }
};

TEST_F(SplitSeekTest, PartOfAnotherTrackAtThePositionHoldsNoSample) {
  openParts();
  ASSERT_EQ(fileInfo_.num_streams, 1);
  const uint64_t total = streamInfo(0).sample_count;
  ASSERT_EQ(total, 7u);  // 3 + 4: the middle part's stream 0 is track 2
  struct Row {
    uint64_t sample;
    uint32_t length;  // of the first delivered unit: which part and sample the parser went to
    uint32_t partSample;
  };
  const Row rows[] = {{1, 41, 1}, {3, 60, 0}, {5, 62, 2}, {6, 63, 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sample);
    const int p = newParser();
    ASSERT_GT(p, 0) << ::testing::PrintToString(errors());
    CaptureBufstream bs;
    ASSERT_EQ(addStream(p, 0, bs), 0);
    seek_info_struct s{};
    s.parser_number = p;
    s.stream_number = 0;
    s.sample_number = row.sample;
    s.seek_to_target = 1;
    ASSERT_EQ(mp4DemuxSeek(instance_, &s), 0) << ::testing::PrintToString(errors());
    EXPECT_EQ(uint32_t{s.target_display_index}, row.sample);
    EXPECT_EQ(uint32_t{s.sync_display_index}, row.sample);  // every sample is a sync sample
    // 512 ticks of 1/12800 s per sample, from the start of the part
    EXPECT_EQ(int64_t{s.target_pts}, int64_t{row.partSample} * 512 * 27000000 / 12800);
    while (bs.units.empty() && mp4DemuxPush(instance_, p) > 0) {
    }
    ASSERT_FALSE(bs.units.empty());
    EXPECT_EQ(uint32_t{bs.units[0].length}, row.length);
    mp4DemuxFreeParser(instance_, p);
  }
}

}  // namespace
}  // namespace mp4demux::test

namespace mp4demux::test {
namespace {

// A seek moves the read position: the first read after it is a few windows, not the whole 2 MiB
// buffer (which made every seek cost a full buffer read), and what is delivered does not change.
TEST(SeekFirstRead, ReadsAFewWindowsAndDeliversTheSame) {
  const std::string path = std::string(MD_TEST_DATA_DIR) + "/../../samples/sample.mp4";
  const uint64_t size = readFile(path).size();
  ASSERT_GT(size, 2u * 65536u);  // large enough for the bound to show
  struct Run {
    std::vector<uint8_t> bytes;
    uint64_t highestAfterSeek = 0;
  };
  auto run = [&](bool seekFirst) {
    TestHost host;
    HostFiles files;
    mp4dmux_settings settings{};
    files.install(settings, size);
    mp4dmux_instance* inst = host.create(settings);
    Run out;
    EXPECT_EQ(mp4DemuxOpen(inst, nullptr, path.c_str()), 0);
    mp4dmux_parser_settings ps{};
    const int p = mp4DemuxNewParser(inst, &ps);
    CaptureBufstream bs;
    EXPECT_EQ(addCapture(inst, p, 0, bs), 0);
    if (seekFirst) {
      seek_info_struct s{};
      s.parser_number = p;
      s.stream_number = 0;
      s.sample_number = 0;
      files.highestByteRead = 0;
      EXPECT_EQ(mp4DemuxSeek(inst, &s), 0);
      out.highestAfterSeek = files.highestByteRead;
    }
    int r = 0;
    for (int i = 0; i < 100000 && (r = mp4DemuxPush(inst, p)) > 0; ++i) {
    }
    EXPECT_EQ(r, 0);
    out.bytes = bs.bytes;
    mp4DemuxFree(inst);
    EXPECT_EQ(host.liveAllocations(), 0u);
    return out;
  };
  const Run plain = run(false);
  const Run sought = run(true);
  EXPECT_GT(sought.highestAfterSeek, 0u);
  EXPECT_LE(sought.highestAfterSeek, 2u * 65536u);  // the sync sample's offset + one first read
  EXPECT_EQ(sought.bytes, plain.bytes);
  EXPECT_FALSE(plain.bytes.empty());
}

}  // namespace
}  // namespace mp4demux::test
