#include "engine/file_demuxer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "engine/readers_fixture.h"
#include "io/fourcc.h"

namespace mp4demux {
namespace {

using test::CaptureSink;
using test::fileFor;
using test::MemorySource;
using test::Trak;

// Host allocator that counts what is still held.
struct CountingHost {
  static void* allocate(void* user, size_t bytes) {
    CountingHost* h = static_cast<CountingHost*>(user);
    if (h->failNext) {
      h->failNext = false;
      return nullptr;
    }
    ++h->live;
    return std::malloc(bytes);
  }
  static void release(void* user, void* p) {
    --static_cast<CountingHost*>(user)->live;
    std::free(p);
  }
  HostCallbacks callbacks() {
    HostCallbacks cb;
    cb.userData = this;
    cb.allocate = allocate;
    cb.free = release;
    return cb;
  }
  int live = 0;
  bool failNext = false;
};

// A video track (id 1, sync samples 1 and 4 of 6) and an AAC track (id 2) behind an 'odsm' trak
// (id 5); the tracks' data follow each other in the media data box.
std::vector<Trak> threeTraks() {
  Trak od;
  od.handler = "odsm";
  od.trackId = 5;
  od.format = "mp4s";
  od.sampleCount = 1;
  Trak v;
  v.trackId = 1;
  v.format = "mp4v";
  v.sampleCount = 6;
  v.syncSamples = {1, 4};
  Trak a;
  a.handler = "soun";
  a.trackId = 2;
  a.format = "mp4a";
  a.sampleRate = 44100;
  a.timescale = 44100;
  a.delta = 1024;
  a.sampleSize = 7;
  a.esds = test::esdsBox(0x40, {0x12, 0x10});
  return {od, v, a};
}

class FileDemuxerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const HostCallbacks cb = host_.callbacks();
    ASSERT_EQ(demuxer_.configure(nullptr, &cb), Result::kOk);
    ASSERT_EQ(demuxer_.open(&source_, nullptr), Result::kOk);
  }
  void TearDown() override {
    EXPECT_EQ(demuxer_.close(), Result::kOk);
    EXPECT_EQ(host_.live, 0);  // the index and every handed-out copy are back
  }
  // Feeds the whole file to parser n in windows of `window` bytes, as the parsers' push loop
  // does, starting at `from`.
  void feedAll(int32_t n, uint64_t from = 0, uint32_t window = 16) {
    std::vector<uint8_t>& file = source_.bytes();
    uint64_t pos = from;
    uint32_t w = window;
    int guard = 0;
    while (pos < file.size() && ++guard < 100000) {
      const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(w, file.size() - pos));
      uint32_t consumed = 0;
      ASSERT_EQ(demuxer_.feedData(n, pos, file.data() + pos, len, &consumed), Result::kOk);
      w = consumed == 0 ? w + window : window;
      pos += consumed;
    }
    ASSERT_EQ(pos, file.size());
  }

  CountingHost host_;
  MemorySource source_{fileFor(threeTraks())};
  FileDemuxer demuxer_;
};

TEST_F(FileDemuxerTest, TracksAndTheirInfo) {
  int32_t count = 0;
  ASSERT_EQ(demuxer_.getTrackCount(&count), Result::kOk);
  ASSERT_EQ(count, 2);  // no track for the 'odsm' trak

  TrackInfo video;
  ASSERT_EQ(demuxer_.getTrackInfo(0, &video), Result::kOk);
  EXPECT_EQ(video.trackId, 1u);
  EXPECT_EQ(video.codec, fourcc("mp4 "));
  EXPECT_EQ(video.config, nullptr);

  const int before = host_.live;
  TrackInfo audio;
  ASSERT_EQ(demuxer_.getTrackInfo(1, &audio), Result::kOk);
  EXPECT_EQ(audio.codec, fourcc("aac "));
  ASSERT_EQ(audio.configSize, 2u);
  EXPECT_EQ(host_.live, before + 1);  // a new block through the host's allocator
  EXPECT_EQ(audio.config[0], 0x12);
  EXPECT_EQ(audio.config[1], 0x10);
  EXPECT_EQ(audio.sampleCount, 3u);
  EXPECT_NEAR(audio.duration, 3 * 1024 / 44100.0, 1e-12);
  CountingHost::release(&host_, audio.config);

  host_.failNext = true;
  EXPECT_EQ(demuxer_.getTrackInfo(1, &audio), Result::kNoMemory);

  EXPECT_EQ(demuxer_.getTrackInfo(2, &audio), Result::kInvalidArgument);
  EXPECT_EQ(demuxer_.getTrackInfo(-1, &audio), Result::kInvalidArgument);
  EXPECT_EQ(demuxer_.getTrackInfo(0, nullptr), Result::kInvalidArgument);
  EXPECT_EQ(demuxer_.getMovieInfo(nullptr), Result::kInvalidArgument);
}

TEST_F(FileDemuxerTest, ParserSlots) {
  for (int32_t n = 1; n <= kMaxParsers; ++n) EXPECT_EQ(demuxer_.createParser(nullptr), n);
  EXPECT_EQ(demuxer_.createParser(nullptr), toInt(Result::kNoMemory));
  EXPECT_EQ(demuxer_.deleteParser(5), Result::kOk);
  EXPECT_EQ(demuxer_.deleteParser(5), Result::kOk);  // an empty slot in range
  EXPECT_EQ(demuxer_.createParser(nullptr), 5);      // the lowest free number again
  for (int32_t bad : {0, 33, -1}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(demuxer_.deleteParser(bad), Result::kInvalidArgument);
    EXPECT_EQ(demuxer_.resetParser(bad), Result::kInvalidArgument);
    EXPECT_EQ(demuxer_.attachSink(bad, 1, nullptr), Result::kInvalidArgument);
  }
  ASSERT_EQ(demuxer_.deleteParser(7), Result::kOk);
  EXPECT_EQ(demuxer_.resetParser(7), Result::kInvalidArgument);
  SeekRequest r;
  r.trackId = 1;
  EXPECT_EQ(demuxer_.seek(7, &r), Result::kInvalidArgument);
  uint8_t byte = 0;
  uint32_t consumed = 0;
  EXPECT_EQ(demuxer_.feedData(7, 0, &byte, 1, &consumed), Result::kInvalidArgument);
}

TEST_F(FileDemuxerTest, AttachFeedAndArgumentChecks) {
  const int32_t n = demuxer_.createParser(nullptr);
  ASSERT_EQ(n, 1);
  CaptureSink video, audio;
  EXPECT_EQ(demuxer_.attachSink(n, 5, &video), Result::kInvalidArgument);  // the 'odsm' trak
  EXPECT_EQ(demuxer_.attachSink(n, 77, &video), Result::kInvalidArgument);
  ASSERT_EQ(demuxer_.attachSink(n, 1, &video), Result::kOk);
  ASSERT_EQ(demuxer_.attachSink(n, 2, &audio), Result::kOk);

  uint32_t consumed = 4;
  EXPECT_EQ(demuxer_.feedData(n, 0, nullptr, 10, &consumed), Result::kInvalidArgument);
  EXPECT_EQ(consumed, 4u);

  feedAll(n);
  // Video: 6 samples of 10 bytes; MPEG-4 Visual without a configuration gets none inserted.
  ASSERT_EQ(video.got.size(), 6u);
  for (uint32_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(video.got[i].bytes, std::vector<uint8_t>(10, test::sampleByte(1, i)));
    EXPECT_EQ(video.got[i].start, 1080000 * int64_t{i});  // 40 ms apart
  }
  // Audio: 3 samples of 7 bytes; the last runs to the end of the media data.
  ASSERT_EQ(audio.got.size(), 3u);
  EXPECT_EQ(audio.got[2].bytes, std::vector<uint8_t>(7, test::sampleByte(2, 2)));
}

TEST_F(FileDemuxerTest, ParsersAreIndependentAndOptionsTakeEffect) {
  const ParserOptions adts{false, true, false};
  const int32_t plain = demuxer_.createParser(nullptr);
  const int32_t framed = demuxer_.createParser(&adts);
  CaptureSink a, b;
  ASSERT_EQ(demuxer_.attachSink(plain, 2, &a), Result::kOk);
  ASSERT_EQ(demuxer_.attachSink(framed, 2, &b), Result::kOk);
  feedAll(plain, 0, 4096);  // whole samples: one piece each
  feedAll(framed, 0, 4096);
  EXPECT_EQ(a.got.size(), 3u);
  ASSERT_EQ(b.got.size(), 6u);  // an ADTS header before each frame
  EXPECT_EQ(b.got[0].kind, 1);
  EXPECT_EQ(b.got[0].bytes.size(), 7u);
  EXPECT_EQ(b.got[1].bytes, a.got[0].bytes);
}

TEST_F(FileDemuxerTest, SeekThenResetParser) {
  const int32_t n = demuxer_.createParser(nullptr);
  CaptureSink video;
  ASSERT_EQ(demuxer_.attachSink(n, 1, &video), Result::kOk);
  SeekRequest r;
  r.trackId = 1;
  r.sampleNumber = 5;  // display index 5: its sync sample is sample 3 (the 4th)
  ASSERT_EQ(demuxer_.seek(n, &r), Result::kOk);
  EXPECT_EQ(r.syncDisplayIndex, 3u);
  EXPECT_EQ(r.targetDisplayIndex, 5u);
  EXPECT_EQ(r.syncTime, 3240000);    // 0.12 s
  EXPECT_EQ(r.targetTime, 5400000);  // 0.2 s
  EXPECT_EQ(video.resets, 1);
  feedAll(n, r.syncOffset);
  ASSERT_EQ(video.got.size(), 3u);
  EXPECT_EQ(video.got[0].bytes[0], test::sampleByte(1, 3));
  EXPECT_EQ(video.got[0].start, -2160000);  // two samples before the wanted one
  EXPECT_EQ(video.got[2].start, 0);

  SeekRequest missing;
  missing.trackId = 1;
  missing.sampleNumber = 6;
  EXPECT_EQ(demuxer_.seek(n, &missing), Result::kNotFound);
  missing.trackId = 5;
  EXPECT_EQ(demuxer_.seek(n, &missing), Result::kInvalidArgument);
  EXPECT_EQ(demuxer_.seek(n, nullptr), Result::kInvalidArgument);

  video.got.clear();
  ASSERT_EQ(demuxer_.resetParser(n), Result::kOk);
  EXPECT_EQ(video.resets, 2);
  feedAll(n);
  ASSERT_EQ(video.got.size(), 6u);
  EXPECT_EQ(video.got[0].start, 0);
}

TEST_F(FileDemuxerTest, ReleasedTracksReceiveNothing) {
  const int32_t n = demuxer_.createParser(nullptr);
  CaptureSink video;
  ASSERT_EQ(demuxer_.attachSink(n, 1, &video), Result::kOk);
  ASSERT_EQ(demuxer_.releaseParserTracks(), Result::kOk);
  feedAll(n);
  EXPECT_TRUE(video.got.empty());
  EXPECT_EQ(demuxer_.attachSink(n, 1, &video), Result::kInvalidArgument);
}

TEST(FileDemuxerTruncated, AvcSampleCutByTheEndOfTheFileIsStillDelivered) {
  // Two 10-byte AVC samples, the media data last, the file cut 3 bytes short. A unit that fits its
  // sample keeps its start code for the bytes the file holds (they begin the unit, they do not
  // belong to the unit before); one that announces more than its sample holds goes out as stored.
  struct Case {
    const char* name;
    uint8_t length;  // the second sample's first length field
    bool startCode;
  };
  const Case cases[] = {{"unit fits the sample", 6, true}, {"unit runs past the sample", 8, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trak v;
    v.format = "avc1";
    v.sampleCount = 2;
    std::vector<uint8_t> bytes = fileFor({v});
    const size_t second = bytes.size() - 10;
    bytes[second] = 0;
    bytes[second + 1] = 0;
    bytes[second + 2] = 0;
    bytes[second + 3] = c.length;
    bytes.resize(bytes.size() - 3);
    MemorySource source(bytes);
    FileDemuxer d;
    const OpenOptions openOptions{true, true};
    ASSERT_EQ(d.open(&source, &openOptions), Result::kOk);
    const ParserOptions avc{true, false, false};
    const int32_t n = d.createParser(&avc);
    CaptureSink sink;
    ASSERT_EQ(d.attachSink(n, 1, &sink), Result::kOk);
    uint64_t pos = 0;
    for (int guard = 0; pos < bytes.size() && guard < 10; ++guard) {
      uint32_t consumed = 0;
      ASSERT_EQ(d.feedData(n, pos, bytes.data() + pos, static_cast<uint32_t>(bytes.size() - pos),
                           &consumed),
                Result::kOk);
      pos += consumed;
    }
    EXPECT_EQ(pos, bytes.size());
    ASSERT_EQ(sink.got.size(), 2u);
    ASSERT_EQ(sink.got[1].bytes.size(), 7u);
    EXPECT_EQ(sink.got[1].bytes[3], c.startCode ? 1 : c.length);
    EXPECT_TRUE(std::equal(sink.got[1].bytes.begin() + 4, sink.got[1].bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(second + 4)));
    EXPECT_EQ(d.close(), Result::kOk);
  }
}

TEST(FileDemuxerLifecycle, CloseTwiceAndOpenWithoutSource) {
  FileDemuxer d;
  EXPECT_EQ(d.open(nullptr, nullptr), Result::kInvalidArgument);
  EXPECT_EQ(d.close(), Result::kOk);
  EXPECT_EQ(d.close(), Result::kOk);
  MovieInfo info;
  info.trackCount = 9;
  ASSERT_EQ(d.getMovieInfo(&info), Result::kOk);
  EXPECT_EQ(info.trackCount, 0u);  // all zero before an open
  int32_t count = -1;
  ASSERT_EQ(d.getTrackCount(&count), Result::kOk);
  EXPECT_EQ(count, 0);
}

TEST(FileDemuxerLifecycle, FailedOpenIsReleasedByClose) {
  CountingHost host;
  const HostCallbacks cb = host.callbacks();
  Trak v;
  Trak jpeg;
  jpeg.trackId = 2;
  jpeg.format = "jpeg";
  MemorySource source(fileFor({v, jpeg}));
  FileDemuxer d;
  ASSERT_EQ(d.configure(nullptr, &cb), Result::kOk);
  EXPECT_EQ(d.open(&source, nullptr), Result::kInvalidArgument);
  int32_t count = 0;
  ASSERT_EQ(d.getTrackCount(&count), Result::kOk);
  EXPECT_EQ(count, 1);  // the track before the failing one stays until close
  EXPECT_EQ(host.live, 0);  // a failed open makes no index
  EXPECT_EQ(d.close(), Result::kOk);
  ASSERT_EQ(d.getTrackCount(&count), Result::kOk);
  EXPECT_EQ(count, 0);
}

TEST(FileDemuxerLifecycle, SecondOpenReplacesTheFirst) {
  CountingHost host;
  const HostCallbacks cb = host.callbacks();
  MemorySource first(fileFor(threeTraks()));
  MemorySource second(fileFor({Trak{}}));
  FileDemuxer d;
  ASSERT_EQ(d.configure(nullptr, &cb), Result::kOk);
  ASSERT_EQ(d.open(&first, nullptr), Result::kOk);
  ASSERT_EQ(d.ensureIndex(), Result::kOk);
  EXPECT_EQ(host.live, 2);  // the first file's index: its blocks and their data
  ASSERT_EQ(d.open(&second, nullptr), Result::kOk);
  int32_t count = 0;
  ASSERT_EQ(d.getTrackCount(&count), Result::kOk);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(host.live, 0);  // the first index is gone, the second not made yet
  ASSERT_EQ(d.ensureIndex(), Result::kOk);
  EXPECT_EQ(host.live, 2);
  EXPECT_EQ(d.close(), Result::kOk);
  EXPECT_EQ(host.live, 0);
}

// The open reads the catalogue and checks the tables but makes no index: the first delivery or
// seek does, once. An index that cannot be allocated then fails that call, and the next call tries
// again and delivers everything.
TEST_F(FileDemuxerTest, TheIndexIsMadeAtTheFirstDeliveryOrSeek) {
  EXPECT_EQ(host_.live, 0);
  MovieInfo info;
  ASSERT_EQ(demuxer_.getMovieInfo(&info), Result::kOk);
  EXPECT_EQ(info.totalSamples, 10u);  // 6 video, 3 audio and the one of the 'odsm' trak
  TrackInfo track;
  ASSERT_EQ(demuxer_.getTrackInfo(0, &track), Result::kOk);
  EXPECT_EQ(track.sampleCount, 6u);
  const int32_t n = demuxer_.createParser(nullptr);
  CaptureSink video;
  ASSERT_EQ(demuxer_.attachSink(n, 1, &video), Result::kOk);
  EXPECT_EQ(host_.live, 0);

  host_.failNext = true;
  uint32_t consumed = 0;
  std::vector<uint8_t>& file = source_.bytes();
  EXPECT_EQ(demuxer_.feedData(n, 0, file.data(), 16, &consumed), Result::kNoMemory);
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(host_.live, 0);  // what the failed build had taken is back
  SeekRequest request;
  request.trackId = 1;
  request.sampleNumber = 3;
  host_.failNext = true;
  EXPECT_EQ(demuxer_.seek(n, &request), Result::kNoMemory);

  feedAll(n);
  EXPECT_EQ(host_.live, 2);  // the index: its blocks and their data
  ASSERT_EQ(video.got.size(), 6u);
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(video.got[i].bytes, std::vector<uint8_t>(10, test::sampleByte(1, i)));
}

}  // namespace
}  // namespace mp4demux
