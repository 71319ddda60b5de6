#include "engine/track_context.h"
#include "support/packed_index.h"

#include <gtest/gtest.h>

#include <vector>

#include "io/fourcc.h"

namespace mp4demux {
namespace {

class CountingSink : public Sink {
 public:
  Result deliver(const UnitDescription&) override { return Result::kOk; }
  bool isActive() override { return true; }
  void reset() override { ++resets; }
  int resets = 0;
};

class TrackContextTest : public ::testing::Test {
 protected:
  std::unique_ptr<TrackContext> makeTrack(uint32_t handler, uint32_t codec, uint32_t trackId,
                                          uint64_t lowest = 0, uint32_t timescale = 1000) {
    std::unique_ptr<TrackContext> t = TrackContext::create(handler, lowest);
    t->mutableInfo().timescale = timescale;
    t->mutableInfo().trackId = trackId;
    t->mutableInfo().handlerType = handler;
    t->mutableInfo().codec = codec;
    t->setSampleIndex(&index_);
    return t;
  }
  void setEntries(std::vector<SampleEntry> entries) {
    entries_ = std::move(entries);
    packed_.assign(entries_);
  }

  PackedIndex packed_;
  SampleIndex& index_ = *packed_;
  std::vector<SampleEntry> entries_;
};

// Video of 16 samples of 40 ms (times in ms), 100 bytes each from offset 1000, sync samples 0
// and 12, and composition offsets that put sample 10 at 0.48 s (decode time 0.40 s); an audio
// entry of another track sits between video samples 0 and 1.
std::vector<SampleEntry> videoWithSyncZeroAndTwelve() {
  std::vector<SampleEntry> es;
  for (uint32_t n = 0; n < 16; ++n) {
    SampleEntry e;
    e.trackId = 1;
    e.decodeIndex = n;
    e.displayIndex = n;
    e.offset = 1000 + 100 * n;
    e.syncOffset = n < 12 ? 1000 : 1000 + 100 * 12;
    e.isSync = (n == 0 || n == 12) ? 1 : 0;
    e.size = 100;
    e.duration = 40;
    e.decodeTime = 40 * n;
    e.compOffset = 80;
    es.push_back(e);
  }
  SampleEntry audio;
  audio.trackId = 2;
  audio.offset = 1050;
  audio.syncOffset = 1050;
  es.insert(es.begin() + 1, audio);
  return es;
}

TEST_F(TrackContextTest, VideoLocateStartsAtTheSyncSampleBefore) {
  setEntries(videoWithSyncZeroAndTwelve());
  std::unique_ptr<TrackContext> t = makeTrack(fourcc("vide"), fourcc("avc "), 1, 1000);
  SeekRequest r;
  r.trackId = 1;
  r.sampleNumber = 10;
  ASSERT_EQ(t->locate(r), Result::kOk);
  EXPECT_EQ(t->pendingIndex(), 0u);
  EXPECT_EQ(t->pendingStartPosition(), 1000u);
  // Sample 10 is presented at 0.40 + 0.08 s: times go out less that, so that it comes out at 0.
  EXPECT_EQ(t->pendingTimeBase(), -480);
  EXPECT_EQ(r.syncDisplayIndex, 0u);
  EXPECT_EQ(r.syncDecodeIndex, 0u);
  EXPECT_EQ(r.syncTime, 2160000);  // 0.08 s in 27 MHz ticks
  EXPECT_EQ(r.syncOffset, 1000u);
  EXPECT_EQ(r.targetDisplayIndex, 10u);
  EXPECT_EQ(r.targetDecodeIndex, 10u);
  EXPECT_EQ(r.targetTime, 12960000);
  EXPECT_EQ(r.targetOffset, 2000u);

  r.sampleNumber = 13;
  ASSERT_EQ(t->locate(r), Result::kOk);
  EXPECT_EQ(t->pendingIndex(), 13u);  // entry of sample 12 (the audio entry is at index 1)
  EXPECT_EQ(r.syncDisplayIndex, 12u);
  EXPECT_EQ(t->pendingTimeBase(), -600);  // sample 13 at 0.52 + 0.08 s

  // The located position goes live only with commitSeek; the sink hears of the reset.
  CountingSink sink;
  t->attachSink(&sink);
  EXPECT_EQ(t->startPosition(), 1000u);
  t->commitSeek();
  EXPECT_EQ(sink.resets, 1);
  EXPECT_EQ(t->startPosition(), 2200u);
  EXPECT_EQ(t->timeBase(), -600);
  t->reset();
  EXPECT_EQ(t->startPosition(), 0u);
  EXPECT_EQ(t->timeBase(), 0);
  EXPECT_EQ(sink.resets, 2);
}

TEST_F(TrackContextTest, LocateFailures) {
  setEntries(videoWithSyncZeroAndTwelve());
  std::unique_ptr<TrackContext> t = makeTrack(fourcc("vide"), fourcc("avc "), 1, 1000);
  SeekRequest r;
  r.trackId = 1;
  for (uint64_t k : {uint64_t{16}, uint64_t{1} << 32, uint64_t{(1ull << 32) + 3}}) {
    r.sampleNumber = k;
    EXPECT_EQ(t->locate(r), Result::kNotFound) << k;
    EXPECT_EQ(r.targetTime, -1);
    EXPECT_EQ(r.syncTime, -1);
  }
  // A seek point that is no entry of the index: the walk back ends at index 0 without a match.
  entries_[5].syncOffset = 1234;
  packed_.assign(entries_);
  r.sampleNumber = 4;  // entry 5 (after the audio entry)
  EXPECT_EQ(t->locate(r), Result::kNotFound);
  EXPECT_EQ(t->pendingIndex(), 1u);  // as it was
  // No index at all.
  std::unique_ptr<TrackContext> bare = TrackContext::create(fourcc("soun"), 0);
  EXPECT_EQ(bare->locate(r), Result::kNotFound);
}

TEST_F(TrackContextTest, AudioLocateIsTheSampleItself) {
  std::vector<SampleEntry> es;
  for (uint32_t n = 0; n < 4; ++n) {
    SampleEntry e;
    e.trackId = 7;
    e.decodeIndex = e.displayIndex = n;
    e.offset = 500 + 64 * n;
    e.size = 64;
    e.duration = 1024;  // at 44100 Hz
    e.decodeTime = n * e.duration;
    e.compOffset = 500;  // not used for audio
    es.push_back(e);
  }
  setEntries(es);
  std::unique_ptr<TrackContext> t = makeTrack(fourcc("soun"), fourcc("aac "), 7, 500, 44100);
  SeekRequest r;
  r.trackId = 7;
  r.sampleNumber = 2;
  ASSERT_EQ(t->locate(r), Result::kOk);
  EXPECT_EQ(t->pendingIndex(), 2u);
  EXPECT_EQ(t->pendingStartPosition(), 628u);
  // Times run on from the sample sought, which comes out at 0.
  EXPECT_EQ(t->pendingTimeBase(), -2048);
  EXPECT_EQ(r.targetTime, 1253877);  // 2048 x 27000000 / 44100 = 1253877.55, truncated
  EXPECT_EQ(r.syncTime, r.targetTime);
  EXPECT_EQ(r.syncOffset, 628u);
  EXPECT_EQ(r.targetOffset, 628u);
  EXPECT_EQ(r.syncDisplayIndex, 2u);
  EXPECT_EQ(r.targetDecodeIndex, 2u);
}

TEST_F(TrackContextTest, PcmLocateByFrameNumber) {
  // Three chunks of 1024 frames (stereo 16-bit), interleaved with a video entry.
  std::vector<SampleEntry> es;
  for (uint32_t k = 0; k < 3; ++k) {
    SampleEntry e;
    e.trackId = 3;
    e.decodeIndex = e.displayIndex = k;
    e.offset = 10000 * (k + 1);
    e.size = 4096;
    e.duration = 1024;  // frames
    e.decodeTime = k * e.duration;
    es.push_back(e);
    SampleEntry v;
    v.trackId = 1;
    v.offset = 10000 * (k + 1) + 4096;
    es.push_back(v);
  }
  setEntries(es);
  std::unique_ptr<TrackContext> t = makeTrack(fourcc("soun"), fourcc("twos"), 3, 10000, 48000);
  t->mutableInfo().sampleCount = 3;  // chunks
  struct Case {
    uint64_t frame;
    Result want;
    uint32_t syncIndex;
    uint64_t offset;
  };
  const Case cases[] = {
      {0, Result::kOk, 0, 10000},          {1023, Result::kOk, 0, 10000},
      {1024, Result::kOk, 1024, 20000},    {2000, Result::kOk, 1024, 20000},
      {3071, Result::kOk, 2048, 30000},    {3072, Result::kNotFound, 0, 0},
      {1ull << 40, Result::kNotFound, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    SeekRequest r;
    r.trackId = 3;
    r.sampleNumber = c.frame;
    ASSERT_EQ(t->locate(r), c.want);
    if (c.want != Result::kOk) continue;
    EXPECT_EQ(r.syncDisplayIndex, c.syncIndex);
    EXPECT_EQ(r.syncDecodeIndex, c.syncIndex);
    EXPECT_EQ(r.targetDisplayIndex, c.frame);
    EXPECT_EQ(r.targetDecodeIndex, c.frame);
    EXPECT_EQ(r.syncOffset, c.offset);
    EXPECT_EQ(t->pendingStartPosition(), c.offset);
    EXPECT_EQ(t->pendingIndex(), 2 * (c.syncIndex / 1024));
  }
}

TEST_F(TrackContextTest, CloneCopiesEverythingButTheSink) {
  setEntries(videoWithSyncZeroAndTwelve());
  std::unique_ptr<TrackContext> t = makeTrack(fourcc("vide"), fourcc("mp4 "), 1, 1000);
  ASSERT_EQ(t->setDecoderConfig(std::vector<uint8_t>{1, 2, 3}), Result::kOk);
  t->mutableInfo().framePeriod = 1080000;
  CountingSink sink;
  t->attachSink(&sink);
  SeekRequest r;
  r.trackId = 1;
  r.sampleNumber = 13;
  ASSERT_EQ(t->locate(r), Result::kOk);

  std::unique_ptr<TrackContext> copy = t->clone(ParserOptions{});
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->sink(), nullptr);
  EXPECT_EQ(copy->info().framePeriod, 1080000u);
  EXPECT_EQ(copy->pendingIndex(), t->pendingIndex());
  EXPECT_EQ(copy->pendingTimeBase(), t->pendingTimeBase());
  EXPECT_EQ(copy->startPosition(), 1000u);
  EXPECT_EQ(copy->sampleIndex(), &index_);
  ASSERT_EQ(copy->info().configSize, 3u);
  EXPECT_NE(copy->info().config, t->info().config);  // a private copy
  EXPECT_EQ(copy->info().config, copy->decoderConfig().data());
  EXPECT_EQ(copy->decoderConfig()[2], 3);
  // The copy is a video context: it locates like one.
  ASSERT_EQ(copy->locate(r), Result::kOk);
  EXPECT_EQ(r.syncDisplayIndex, 12u);
}

TEST(TrackListTest, CapacityAndLookup) {
  TrackList list;
  for (uint32_t i = 0; i < kMaxTracks; ++i) {
    std::unique_ptr<TrackContext> t = TrackContext::create(fourcc("soun"), 0);
    t->mutableInfo().trackId = 100 + i % 3;
    ASSERT_TRUE(list.append(std::move(t)));
  }
  EXPECT_FALSE(list.append(TrackContext::create(fourcc("soun"), 0)));
  EXPECT_EQ(list.size(), kMaxTracks);
  EXPECT_EQ(list.findById(101), list.at(1));  // the first with that id
  EXPECT_EQ(list.findById(7), nullptr);
  EXPECT_EQ(list.at(kMaxTracks), nullptr);
  list.clear();
  EXPECT_EQ(list.size(), 0u);
}

}  // namespace
}  // namespace mp4demux
