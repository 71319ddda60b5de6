// Adding and removing streams, and what the deliverer hands to the host's bufstream.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api/instance.h"
#include "parser_fixture.h"
#include "parsers/parser_context.h"

namespace mp4demux::test {
namespace {

using Strings = std::vector<std::string>;

class StreamsTest : public OpenFileTest {
 protected:
  void SetUp() override { openFile("h264_aac.mp4"); }
  DemuxInstance& inner() { return *fromHandle(instance_); }
  ParserContext& parser(int number) { return *inner().parsers_[number - 1]; }
};

struct AddFailure {
  const char* name;
  bool pull;
  int32_t stream;
  bool nullSettings;
  bool nullBufstream;
  bool addFirst;  // add stream 0 first
  const char* message;
};

TEST_F(StreamsTest, AddStreamFailureRows) {
  const AddFailure rows[] = {
      {"null settings", false, 0, true, false, false, "Invalid mp4dmux_stream_settings parameter"},
      {"negative stream", false, -1, false, false, false, "Invalid stream number, range is 0 .. 2"},
      {"stream past the end", false, 2, false, false, false,
       "Invalid stream number, range is 0 .. 2"},
      {"second pull stream", true, 1, false, false, true,
       "Only one stream is allowed in pull mode"},
      {"no bufstream", false, 1, false, true, false, "Invalid info bufstream field"},
  };
  for (const AddFailure& row : rows) {
    ParserOptions o;
    o.pull = row.pull;
    const int p = newParser(o);
    ASSERT_GT(p, 0);
    CaptureBufstream first, bs;
    if (row.addFirst) {
      ASSERT_EQ(addStream(p, 0, first), 0);
    }
    host_.clearMessages();
    mp4dmux_stream_settings s{};
    s.stream_number = row.stream;
    s.info_bs = row.nullBufstream ? nullptr : bs.bs();
    const int32_t added = parser(p).addedStreams_;
    EXPECT_EQ(mp4DemuxAddStream(instance_, p, row.nullSettings ? nullptr : &s), 1) << row.name;
    EXPECT_EQ(errors(), Strings{row.message}) << row.name;
    EXPECT_EQ(parser(p).addedStreams_, added) << row.name;
    mp4DemuxFreeParser(instance_, p);
  }
  // Removing checks the same way.
  const int p = newParser();
  host_.clearMessages();
  EXPECT_EQ(mp4DemuxRemoveStream(instance_, p, nullptr), 1);
  mp4dmux_stream_settings s{};
  s.stream_number = 2;
  EXPECT_EQ(mp4DemuxRemoveStream(instance_, p, &s), 1);
  EXPECT_EQ(errors(), (Strings{"Invalid mp4dmux_stream_settings parameter",
                               "Invalid stream number, range is 0 .. 2"}));
}

TEST_F(StreamsTest, RemovingAStreamNeverAddedChangesNoCount) {
  ParserOptions o;
  o.pull = true;
  const int p = newParser(o);
  CaptureBufstream a, b;
  ASSERT_EQ(addStream(p, 0, a), 0);
  mp4dmux_stream_settings s{};
  s.stream_number = 1;
  EXPECT_EQ(mp4DemuxRemoveStream(instance_, p, &s), 0);
  EXPECT_EQ(parser(p).addedStreams_, 1);
  EXPECT_EQ(addStream(p, 1, b), 1);
  EXPECT_EQ(errors(), Strings{"Only one stream is allowed in pull mode"});
  // Removing the added one makes room for another.
  s.stream_number = 0;
  EXPECT_EQ(mp4DemuxRemoveStream(instance_, p, &s), 0);
  EXPECT_EQ(parser(p).addedStreams_, 0);
  EXPECT_EQ(parser(p).streams_[0].deliverer_, inner().dummy_);
  EXPECT_EQ(parser(p).streams_[0].bufstream_, nullptr);
  EXPECT_EQ(addStream(p, 1, b), 0);
}

TEST_F(StreamsTest, AddingAnAddedStreamReplacesItsBufstream) {
  const int p = newParser();
  CaptureBufstream first, second;
  ASSERT_EQ(addStream(p, 1, first), 0);
  ASSERT_EQ(addStream(p, 1, second), 0);
  EXPECT_EQ(parser(p).addedStreams_, 1);
  EXPECT_EQ(pushToEnd(p), 0);
  EXPECT_EQ(first.copyCalls, 0u);
  EXPECT_TRUE(second.bytes == rawSamples("h264_aac.mp4", 1));
}

TEST_F(StreamsTest, RemovedStreamIsNoLongerDelivered) {
  const int p = newParser();
  CaptureBufstream bs;
  ASSERT_EQ(addStream(p, 1, bs), 0);
  while (bs.copyCalls < 3) ASSERT_GT(mp4DemuxPush(instance_, p), 0);
  mp4dmux_stream_settings s{};
  s.stream_number = 1;
  ASSERT_EQ(mp4DemuxRemoveStream(instance_, p, &s), 0);
  EXPECT_EQ(pushToEnd(p), 0);
  EXPECT_EQ(bs.copyCalls, 3u);
  EXPECT_EQ(bs.infoCalls, 3u);
}

TEST_F(StreamsTest, OnlyTheAddedStreamIsCalled) {
  const int p = newParser();
  CaptureBufstream video, audio;
  ASSERT_EQ(addStream(p, 0, video), 0);
  // Stream 1 is not added: its bufstream is never handed to the library, and its samples pass.
  EXPECT_EQ(pushToEnd(p), 0);
  EXPECT_EQ(video.copyCalls, packetsOfStream(readPackets("h264_aac.mp4"), 0).size());
  EXPECT_EQ(video.infoCalls, video.copyCalls);
  EXPECT_EQ(video.otherCalls, 0u);
  EXPECT_EQ(audio.copyCalls + audio.infoCalls + audio.otherCalls, 0u);
}

// The pts of every unit is the presentation time in 27 MHz ticks: ffprobe's pts in the media time
// base, up to one shift common to the whole stream (the engine counts presentation times from the
// first sample's). The window position is where the fed window started, so the sample lies at or
// after it.
TEST_F(StreamsTest, UnitDescriptionsCarryTimeAndPosition) {
  const int p = newParser();
  CaptureBufstream video;
  ASSERT_EQ(addStream(p, 0, video), 0);
  EXPECT_EQ(pushToEnd(p), 0);
  const auto packets = packetsOfStream(readPackets("h264_aac.mp4"), 0);
  const double timeBase = readStreams("h264_aac.mp4").streams[0].timeBase.value();
  ASSERT_EQ(video.units.size(), packets.size());
  const double shift = static_cast<double>(*packets[0].pts) * timeBase * 27e6 -
                       static_cast<double>(int64_t{video.units[0].pts});
  for (size_t i = 0; i < packets.size(); ++i) {
    const unit_info_struct u = video.units[i];
    const int64_t pts = u.pts;
    const uint64_t window = u.window_pos;
    const uint32_t length = u.length, flags = u.flags, pcm = u.pcm_length;
    const double want = static_cast<double>(*packets[i].pts) * timeBase * 27e6 - shift;
    EXPECT_NEAR(static_cast<double>(pts), want, 30.0) << i;
    EXPECT_EQ(length, packets[i].size);
    EXPECT_LE(window, *packets[i].pos);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(pcm, 0u);
    EXPECT_EQ(u.end_of_stream, 0);
  }
}

TEST(StreamsPcm, TimedPcmUnitsCarryThePcmFields) {
  enum class Record { kOwn, kOwn96k, kOtherTrackAtThePosition };
  for (const Record record : {Record::kOwn, Record::kOwn96k, Record::kOtherTrackAtThePosition}) {
    SCOPED_TRACE(static_cast<int>(record));
    const bool at96k = record == Record::kOwn96k;
    TestHost host;
    mp4dmux_instance* instance = host.create(fileModeSettings());
    const std::string path = dataPath("pcm_twos.mov");
    ASSERT_EQ(mp4DemuxOpen(instance, nullptr, path.c_str()), 0);
    DemuxInstance& inner = *fromHandle(instance);
    ASSERT_EQ(inner.streamInfo_[1].stream_type, MP4DMUX_STREAM_PCM);
    // The record of the part the parser is in is what the unit reports.
    if (at96k) inner.files_[0].streams_[1].info_.sample_rate = 96000;
    // As a later part of a split list may have it: another track at the stream's position, whose
    // fields are not the stream's (the stream's own record then serves).
    if (record == Record::kOtherTrackAtThePosition) {
      stream_info_struct& other = inner.files_[0].streams_[1].info_;
      other.track_id = 999;
      other.bits_per_sample = 8;
      other.channels = 6;
      other.sample_rate = 96000;
    }
    const mp4dmux_parser_settings ps = parserSettings();
    const int p = mp4DemuxNewParser(instance, &ps);
    CaptureBufstream bs;
    ASSERT_EQ(addCapture(instance, p, 1, bs), 0);
    while (mp4DemuxPush(instance, p) > 0) {
    }
    ASSERT_FALSE(bs.units.empty());
    int timed = 0;
    for (const unit_info_struct& u : bs.units) {
      const int64_t pts = u.pts;
      const uint32_t flags = u.flags, length = u.length, pcm = u.pcm_length;
      if (pts < 0) {
        EXPECT_EQ(flags, 0u);
        EXPECT_EQ(pcm, 0u);
        EXPECT_EQ(u.channels, 0);
        continue;
      }
      ++timed;
      EXPECT_EQ(flags, 0x200001u);
      EXPECT_EQ(u.bits_per_sample, 16);
      EXPECT_EQ(u.channels, 2);
      EXPECT_EQ(u.is_96k, at96k ? 1 : 0);
      EXPECT_EQ(pcm, length);
    }
    EXPECT_GT(timed, 0);
    EXPECT_TRUE(host.errors().empty());
    mp4DemuxFree(instance);
    EXPECT_EQ(host.liveAllocations(), 0u);
  }
}

// A host copy that takes one byte less stops delivery until a seek.
TEST_F(StreamsTest, ShortCopyFailsUntilASeek) {
  const int p = newParser();
  CaptureBufstream bs;
  bs.shortBy = 1;
  ASSERT_EQ(addStream(p, 0, bs), 0);
  int r = 0;
  while ((r = mp4DemuxPush(instance_, p)) > 0) {
  }
  EXPECT_EQ(r, -1);
  const uint32_t first = packetsOfStream(readPackets("h264_aac.mp4"), 0)[0].size;
  EXPECT_EQ(errors(), Strings{"Unable to copy " + std::to_string(first) + " bytes to stream bufstream"});
  EXPECT_EQ(bs.infoCalls, 0u);  // no description for a unit that did not arrive
  EXPECT_EQ(mp4DemuxPush(instance_, p), -1);
  EXPECT_EQ(mp4DemuxPush(instance_, p), -1);
  EXPECT_EQ(errors().size(), 1u);

  bs.shortBy = 0;
  bs.bytes.clear();
  seek_info_struct seek{};
  seek.parser_number = p;
  seek.stream_number = 0;
  ASSERT_EQ(mp4DemuxSeek(instance_, &seek), 0);
  EXPECT_EQ(pushToEnd(p), 0);
  EXPECT_TRUE(bs.bytes == rawSamples("h264_aac.mp4", 0));
}

// With conversions the engine inserts a header before a sample and goes on with the sample when
// the header is refused: the sample must not follow (the host would get it without its header),
// and the failure is reported once. Video: the decoder configuration before the first sync sample;
// audio: the 7-byte ADTS header.
TEST_F(StreamsTest, RefusedHeaderStopsTheSampleBehindIt) {
  struct Row {
    int stream;
    uint32_t header;  // bytes of the inserted header; 0: not checked
  };
  const Row rows[] = {{0, 0}, {1, 7}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stream);
    host_.clearMessages();
    ParserOptions o;
    o.avcStartCodes = true;
    o.adts = true;
    const int p = newParser(o);
    CaptureBufstream bs;
    bs.shortBy = 1;
    ASSERT_EQ(addStream(p, row.stream, bs), 0);
    int r = 0;
    while ((r = mp4DemuxPush(instance_, p)) > 0) {
    }
    EXPECT_EQ(r, -1);
    ASSERT_EQ(errors().size(), 1u) << ::testing::PrintToString(errors());
    EXPECT_EQ(bs.copyCalls, 1u);  // the header's copy only
    EXPECT_EQ(bs.infoCalls, 0u);
    if (row.header != 0) {
      EXPECT_EQ(errors()[0], "Unable to copy " + std::to_string(row.header) + " bytes to stream bufstream");
    }
    mp4DemuxFreeParser(instance_, p);
  }
}

TEST_F(StreamsTest, AttachRefusalLeavesTheStreamUnadded) {
  const int p = newParser();
  CaptureBufstream bs;
  const uint32_t track = inner().streamInfo_[0].track_id;
  inner().streamInfo_[0].track_id = 999;
  EXPECT_EQ(addStream(p, 0, bs), 1);
  EXPECT_EQ(errors(), Strings{"Unable to attach mp4 deliverer to stream 0"});
  inner().streamInfo_[0].track_id = track;
  EXPECT_EQ(parser(p).addedStreams_, 0);
  EXPECT_EQ(parser(p).streams_[0].deliverer_, inner().dummy_);
  EXPECT_EQ(parser(p).streams_[0].bufstream_, nullptr);
  EXPECT_EQ(pushToEnd(p), 0);
  EXPECT_EQ(bs.copyCalls, 0u);
}

}  // namespace
}  // namespace mp4demux::test
