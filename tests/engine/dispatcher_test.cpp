#include "engine/sample_dispatcher.h"
#include "support/packed_index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/track_context.h"
#include "io/fourcc.h"
#include "readers_fixture.h"

namespace mp4demux {
namespace {

using test::CaptureSink;
using test::Delivery;

// Times in milliseconds: the tracks below run at a timescale of 1000.
constexpr uint32_t kTimescale = 1000;
const ParserOptions kNoOptions{};
const ParserOptions kOptionAvcStartCodes{true, false, false};
const ParserOptions kOptionAdtsHeaders{false, true, false};
const ParserOptions kOptionAmrFileHeader{false, false, true};

SampleEntry entry(uint32_t trackId, uint32_t n, uint64_t offset, uint32_t size,
                  uint8_t isSync = 1, uint32_t duration = 40) {
  SampleEntry e;
  e.trackId = trackId;
  e.decodeIndex = e.displayIndex = n;
  e.offset = offset;
  e.syncOffset = offset;
  e.isSync = isSync;
  e.size = size;
  e.duration = duration;
  e.decodeTime = n * duration;
  return e;
}

// A dispatcher over hand-made entries and tracks, with the file kept in memory.
class DispatcherTest : public ::testing::Test {
 protected:
  TrackContext* addTrack(uint32_t handler, uint32_t codec, uint32_t trackId,
                         std::vector<uint8_t> config = {}, bool attach = true) {
    std::unique_ptr<TrackContext> t = TrackContext::create(handler, 0);
    t->mutableInfo().trackId = trackId;
    t->mutableInfo().handlerType = handler;
    t->mutableInfo().codec = codec;
    t->mutableInfo().timescale = kTimescale;
    EXPECT_EQ(t->setDecoderConfig(config), Result::kOk);
    t->setSampleIndex(&index_);
    if (attach) t->attachSink(&sink_);
    TrackContext* raw = t.get();
    EXPECT_TRUE(tracks_.append(std::move(t)));
    return raw;
  }
  // The dispatcher of a parser with `options`: its track copies take the conversions they ask for.
  SampleDispatcher dispatcher(const ParserOptions& options) {
    for (uint32_t i = 0; i < tracks_.size(); ++i) tracks_.at(i)->useConversionsOf(options);
    return SampleDispatcher(&index_, &tracks_, options);
  }
  void setEntries(std::vector<SampleEntry> entries) {
    entries_ = std::move(entries);
    packed_.assign(entries_);
  }
  // Feeds file_ from `from` to its end the way the parsers do: window by window, offering the
  // remaining bytes again (growing the window) when nothing was taken.
  void feedAll(SampleDispatcher& d, uint64_t from = 0, uint32_t window = 1 << 20) {
    uint64_t pos = from;
    uint32_t w = window;
    int guard = 0;
    while (pos < file_.size() && ++guard < 100000) {
      const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(w, file_.size() - pos));
      uint32_t consumed = 0;
      ASSERT_EQ(d.feedData(pos, file_.data() + pos, len, &consumed), Result::kOk);
      if (consumed == 0) {
        ASSERT_LT(len, file_.size() - pos) << "no progress with the whole rest offered";
        w += 16;
      } else {
        w = window;
      }
      pos += consumed;
    }
    ASSERT_EQ(pos, file_.size());
  }

  PackedIndex packed_;
  SampleIndex& index_ = *packed_;
  std::vector<SampleEntry> entries_;
  TrackList tracks_;
  CaptureSink sink_;
  std::vector<uint8_t> file_;
};

void putBigEndian32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  v[at] = static_cast<uint8_t>(x >> 24);
  v[at + 1] = static_cast<uint8_t>(x >> 16);
  v[at + 2] = static_cast<uint8_t>(x >> 8);
  v[at + 3] = static_cast<uint8_t>(x);
}

TEST_F(DispatcherTest, AvcPieceDeliversCompleteUnitsAndLeavesTheRest) {
  // One 132-byte sample at offset 0: NAL units of 10, 50 and 60 bytes behind 4-byte lengths.
  file_.assign(132, 0xAB);
  putBigEndian32(file_, 0, 10);
  putBigEndian32(file_, 14, 50);
  putBigEndian32(file_, 68, 60);
  setEntries({entry(1, 0, 0, 132)});
  addTrack(fourcc("vide"), fourcc("avc "), 1, {0, 0, 0, 1, 0x67});
  SampleDispatcher d = dispatcher(kOptionAvcStartCodes);

  uint32_t consumed = 0;
  ASSERT_EQ(d.feedData(0, file_.data(), 100, &consumed), Result::kOk);
  EXPECT_EQ(consumed, 68u);
  ASSERT_EQ(sink_.got.size(), 2u);
  EXPECT_EQ(sink_.got[0].kind, 1);  // configuration before the sync sample
  EXPECT_EQ(sink_.got[0].bytes, (std::vector<uint8_t>{0, 0, 0, 1, 0x67}));
  const Delivery& piece = sink_.got[1];
  EXPECT_EQ(piece.kind, 0);
  ASSERT_EQ(piece.bytes.size(), 68u);
  EXPECT_EQ(std::vector<uint8_t>(piece.bytes.begin(), piece.bytes.begin() + 4),
            (std::vector<uint8_t>{0, 0, 0, 1}));
  EXPECT_EQ(std::vector<uint8_t>(piece.bytes.begin() + 14, piece.bytes.begin() + 18),
            (std::vector<uint8_t>{0, 0, 0, 1}));
  EXPECT_EQ(piece.start, 0);
  EXPECT_EQ(piece.end, 1080000);
  // The third unit's length is untouched until its unit is complete.
  EXPECT_EQ(file_[71], 60);

  consumed = 0;
  ASSERT_EQ(d.feedData(68, file_.data() + 68, 64, &consumed), Result::kOk);
  EXPECT_EQ(consumed, 64u);
  ASSERT_EQ(sink_.got.size(), 3u);
  EXPECT_EQ(sink_.got[2].bytes.size(), 64u);
  EXPECT_EQ(sink_.got[2].start, kNoTime);
  EXPECT_EQ(sink_.got[2].end, kNoTime);
  EXPECT_EQ(sink_.got[2].bytes[3], 1);
}

TEST_F(DispatcherTest, AvcIncompleteOrBrokenFirstUnit) {
  struct Case {
    const char* name;
    uint32_t firstLength;  // length field at byte 0 of a 40-byte sample
    uint32_t offered;      // bytes offered from the sample start
    uint32_t wantTaken;
    bool wantStartCode;
  };
  const Case cases[] = {
      {"unit ends beyond the piece: wait for more", 30, 20, 0, false},
      {"length larger than the sample: as it is", 1000, 20, 20, false},
      {"length wraps the 32-bit range: as it is", 0xFFFFFFFFu, 40, 40, false},
      {"fewer than 4 bytes inside the sample: wait", 30, 3, 0, false},
      {"unit runs past the sample end: as it is", 38, 40, 40, false},
      {"unit fills the sample exactly", 36, 40, 40, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tracks_.clear();
    sink_.got.clear();
    file_.assign(40, 0x11);
    putBigEndian32(file_, 0, c.firstLength);
    setEntries({entry(1, 0, 0, 40, 0)});
    addTrack(fourcc("vide"), fourcc("avc "), 1);
    SampleDispatcher d = dispatcher(kOptionAvcStartCodes);
    uint32_t consumed = 0;
    ASSERT_EQ(d.feedData(0, file_.data(), c.offered, &consumed), Result::kOk);
    EXPECT_EQ(consumed, c.wantTaken);
    if (c.wantTaken == 0) {
      EXPECT_TRUE(sink_.got.empty());
      continue;
    }
    ASSERT_EQ(sink_.got.size(), 1u);
    EXPECT_EQ(sink_.got[0].bytes.size(), c.wantTaken);
    EXPECT_EQ(sink_.got[0].bytes[3] == 1 && sink_.got[0].bytes[0] == 0, c.wantStartCode);
  }
}

TEST_F(DispatcherTest, AvcZeroLengthUnitsAndShortTailStayInsideTheSample) {
  // Units of 0, 0 and 5 bytes, then 2 stray bytes that cannot hold a length field.
  file_ = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 9, 9, 9, 9, 9, 7, 7};
  setEntries({entry(1, 0, 0, static_cast<uint32_t>(file_.size()), 0)});
  addTrack(fourcc("vide"), fourcc("avc "), 1);
  SampleDispatcher d = dispatcher(kOptionAvcStartCodes);
  feedAll(d);
  ASSERT_EQ(sink_.got.size(), 2u);
  EXPECT_EQ(sink_.got[0].bytes,
            (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 9, 9, 9, 9, 9}));
  EXPECT_EQ(sink_.got[1].bytes, (std::vector<uint8_t>{7, 7}));
  EXPECT_EQ(sink_.got[1].start, kNoTime);
}

TEST_F(DispatcherTest, AvcSampleCutByTheEndOfTheFile) {
  // The sample claims 100 bytes but the file ends after 40; its first unit announces 60. Without
  // the file size the dispatcher would wait for a window that can never come.
  file_.assign(40, 0x22);
  putBigEndian32(file_, 0, 60);
  setEntries({entry(1, 0, 0, 100)});
  addTrack(fourcc("vide"), fourcc("avc "), 1);
  SampleDispatcher d = dispatcher(kOptionAvcStartCodes);
  uint32_t consumed = 0;
  ASSERT_EQ(d.feedData(0, file_.data(), 40, &consumed), Result::kOk);
  EXPECT_EQ(consumed, 0u);  // file size unknown: waits
  d.setFileSize(file_.size());
  ASSERT_EQ(d.feedData(0, file_.data(), 40, &consumed), Result::kOk);
  EXPECT_EQ(consumed, 40u);
  ASSERT_EQ(sink_.got.size(), 1u);
  EXPECT_EQ(sink_.got[0].bytes, file_);  // as it is: the unit cannot be completed
}

TEST_F(DispatcherTest, AvcWithoutConversionOptionIsDeliveredAsStored) {
  file_.assign(20, 0);
  putBigEndian32(file_, 0, 16);
  setEntries({entry(1, 0, 0, 20)});
  addTrack(fourcc("vide"), fourcc("avc "), 1, {1, 2, 3});
  SampleDispatcher d = dispatcher(kNoOptions);
  feedAll(d);
  ASSERT_EQ(sink_.got.size(), 1u);  // no configuration either
  EXPECT_EQ(sink_.got[0].bytes, file_);
}

std::vector<uint8_t> adtsHeaderFor(std::vector<uint8_t> config, uint32_t sampleSize) {
  PackedIndex packed({entry(1, 0, 0, sampleSize)});
  SampleIndex& index = *packed;
  TrackList tracks;
  std::unique_ptr<TrackContext> t = TrackContext::create(fourcc("soun"), 0);
  t->mutableInfo().trackId = 1;
  t->mutableInfo().handlerType = fourcc("soun");
  t->mutableInfo().codec = fourcc("aac ");
  EXPECT_EQ(t->setDecoderConfig(config), Result::kOk);
  t->useConversionsOf(kOptionAdtsHeaders);
  CaptureSink sink;
  t->attachSink(&sink);
  EXPECT_TRUE(tracks.append(std::move(t)));
  std::vector<uint8_t> data(sampleSize, 0x5A);
  SampleDispatcher d(&index, &tracks, kOptionAdtsHeaders);
  uint32_t consumed = 0;
  EXPECT_EQ(d.feedData(0, data.data(), sampleSize, &consumed), Result::kOk);
  EXPECT_EQ(consumed, sampleSize);
  EXPECT_FALSE(sink.got.empty());
  if (sink.got.size() < 2) return {};
  EXPECT_EQ(sink.got[0].kind, 1);
  EXPECT_EQ(sink.got[0].start, sink.got[1].start);
  EXPECT_EQ(sink.got[1].bytes.size(), sampleSize);
  EXPECT_EQ(sink.got[1].kind, 0);
  return sink.got[0].bytes;
}

TEST(DispatcherAdts, HeaderBeforeAacFrame) {
  // AAC LC (2), 44100 Hz (index 4), 2 channels; frame length 371 + 7 = 378 = 0x17A.
  // FFF | 0 | 00 | 1 | 01 | 0100 | 0 | 010 | 0000 | 0000101111010 | 11111111111 | 00
  EXPECT_EQ(adtsHeaderFor({0x12, 0x10}, 371),
            (std::vector<uint8_t>{0xFF, 0xF1, 0x50, 0x80, 0x2F, 0x5F, 0xFC}));
  // A one-byte configuration reads as padded with zeros: object type 2, frequency index 0,
  // channel configuration 0; frame length 107 = 0x6B.
  EXPECT_EQ(adtsHeaderFor({0x10}, 100),
            (std::vector<uint8_t>{0xFF, 0xF1, 0x40, 0x00, 0x0D, 0x7F, 0xFC}));
  // The largest frame the 13-bit length can carry: 8184 + 7 = 8191.
  const std::vector<uint8_t> largest = adtsHeaderFor({0x12, 0x10}, 8184);
  ASSERT_EQ(largest.size(), 7u);
  EXPECT_EQ(((largest[3] & 3u) << 11) | (largest[4] << 3) | (largest[5] >> 5), 8191u);
  // SBR and PS signalled first (HE-AAC v1 and v2): the header of the core, as ffmpeg's ADTS muxer
  // writes it. 00101 0110 0010 0011 00010: SBR, core 24 kHz stereo, output 48 kHz, core LC; the
  // same with 11101 (PS) and one channel. The core alone: 00010 0110 0010 and 00010 0110 0001.
  EXPECT_EQ(adtsHeaderFor({0x2B, 0x11, 0x88}, 371), adtsHeaderFor({0x13, 0x10}, 371));
  EXPECT_EQ(adtsHeaderFor({0xEB, 0x09, 0x88}, 371), adtsHeaderFor({0x13, 0x08}, 371));
  // Frequency index 12 (7350 Hz) is the last one ADTS carries: 00010 1100 0001 -> 0x16 0x08.
  const std::vector<uint8_t> lowest = adtsHeaderFor({0x16, 0x08}, 100);
  ASSERT_EQ(lowest.size(), 7u);
  EXPECT_EQ((lowest[2] >> 2) & 0xFu, 12u);
}

TEST(DispatcherAdts, NoHeaderWhenAdtsCannotDescribeTheStream) {
  struct Case {
    const char* name;
    std::vector<uint8_t> config;
    uint32_t size;
  };
  const Case cases[] = {
      {"object type 0", {0x02, 0x10}, 100},
      {"object type 5 (SBR) without its core object type", {0x2A, 0x10}, 100},
      {"SBR whose core is object type 5 again", {0x2B, 0x11, 0x94}, 100},
      {"SBR with an escaped extension frequency", {0x2B, 0x17, 0x88}, 100},
      {"escape object type 31", {0xFA, 0x10}, 100},
      {"reserved frequency index 13", {0x16, 0x88}, 100},
      {"reserved frequency index 14", {0x17, 0x08}, 100},
      {"frequency index 15 (explicit frequency)", {0x17, 0x90}, 100},
      {"frame too long for the 13-bit length", {0x12, 0x10}, 8185},
      {"no configuration", {}, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackedIndex packed({entry(1, 0, 0, c.size)});
    SampleIndex& index = *packed;
    TrackList tracks;
    std::unique_ptr<TrackContext> t = TrackContext::create(fourcc("soun"), 0);
    t->mutableInfo().trackId = 1;
    t->mutableInfo().handlerType = fourcc("soun");
    t->mutableInfo().codec = fourcc("aac ");
    ASSERT_EQ(t->setDecoderConfig(c.config), Result::kOk);
    CaptureSink sink;
    t->attachSink(&sink);
    ASSERT_TRUE(tracks.append(std::move(t)));
    std::vector<uint8_t> data(c.size);
    SampleDispatcher d(&index, &tracks, kOptionAdtsHeaders);
    uint32_t consumed = 0;
    ASSERT_EQ(d.feedData(0, data.data(), c.size, &consumed), Result::kOk);
    ASSERT_EQ(sink.got.size(), 1u);
    EXPECT_EQ(sink.got[0].kind, 0);
    EXPECT_EQ(sink.got[0].bytes.size(), c.size);
  }
}

TEST_F(DispatcherTest, AdtsHeaderOnlyWithTheFirstPiece) {
  file_.assign(300, 0);
  setEntries({entry(1, 0, 0, 300)});
  addTrack(fourcc("soun"), fourcc("aac "), 1, {0x12, 0x10});
  SampleDispatcher d = dispatcher(kOptionAdtsHeaders);
  feedAll(d, 0, 100);
  ASSERT_EQ(sink_.got.size(), 4u);
  EXPECT_EQ(sink_.got[0].kind, 1);
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(sink_.got[i].kind, 0);
    EXPECT_EQ(sink_.got[i].bytes.size(), 100u);
  }
  EXPECT_EQ(sink_.got[2].start, kNoTime);
}

TEST_F(DispatcherTest, AmrMagicOnlyAtTimeZeroAndAgainAfterReset) {
  file_.assign(60, 0x3C);
  setEntries({entry(1, 0, 0, 20, 1, 20), entry(1, 1, 20, 20, 1, 20),
              entry(1, 2, 40, 20, 1, 20)});
  TrackContext* t = addTrack(fourcc("soun"), fourcc("amr "), 1);
  t->mutableInfo().sampleRate = 16000.0;
  SampleDispatcher d = dispatcher(kOptionAmrFileHeader);
  feedAll(d);
  const std::vector<uint8_t> wb = {'#', '!', 'A', 'M', 'R', '-', 'W', 'B', '\n'};
  ASSERT_EQ(sink_.got.size(), 4u);
  EXPECT_EQ(sink_.got[0].bytes, wb);
  EXPECT_EQ(sink_.got[0].kind, 1);
  EXPECT_EQ(sink_.got[0].start, 0);
  EXPECT_EQ(sink_.got[0].end, 540000);
  EXPECT_EQ(sink_.got[2].start, 540000);
  EXPECT_EQ(sink_.got[3].start, 1080000);

  // Back to the start: time 0 again, so the magic again.
  sink_.got.clear();
  d.rewind();
  t->reset();
  EXPECT_EQ(sink_.resets, 1);
  feedAll(d);
  ASSERT_EQ(sink_.got.size(), 4u);
  EXPECT_EQ(sink_.got[0].bytes, wb);

  // A seek to the second sample: audio samples are their own seek points, time restarts at 0.
  sink_.got.clear();
  SeekRequest r;
  r.trackId = 1;
  r.sampleNumber = 1;
  ASSERT_EQ(t->locate(r), Result::kOk);
  t->commitSeek();
  d.setCurrentEntry(t->pendingIndex());
  feedAll(d, r.syncOffset);
  ASSERT_EQ(sink_.got.size(), 3u);
  EXPECT_EQ(sink_.got[0].bytes, wb);
  EXPECT_EQ(sink_.got[1].bytes, std::vector<uint8_t>(20, 0x3C));
  EXPECT_EQ(sink_.got[1].start, 0);
}

TEST_F(DispatcherTest, AmrNarrowBandMagic) {
  file_.assign(10, 0);
  setEntries({entry(1, 0, 0, 10)});
  TrackContext* t = addTrack(fourcc("soun"), fourcc("amr "), 1);
  t->mutableInfo().sampleRate = 8000.0;
  SampleDispatcher d = dispatcher(kOptionAmrFileHeader);
  feedAll(d);
  ASSERT_EQ(sink_.got.size(), 2u);
  EXPECT_EQ(sink_.got[0].bytes, (std::vector<uint8_t>{'#', '!', 'A', 'M', 'R', '\n'}));
}

TEST_F(DispatcherTest, Mpeg4VisualConfigurationBeforeEverySyncSample) {
  file_.assign(30, 0);
  setEntries({entry(1, 0, 0, 10, 1), entry(1, 1, 10, 10, 0), entry(1, 2, 20, 10, 1)});
  addTrack(fourcc("vide"), fourcc("mp4 "), 1, {0, 0, 1, 0xB0});
  SampleDispatcher d = dispatcher(kNoOptions);  // whatever the options
  feedAll(d);
  std::vector<int32_t> kinds;
  for (const Delivery& g : sink_.got) kinds.push_back(g.kind);
  EXPECT_EQ(kinds, (std::vector<int32_t>{1, 0, 0, 1, 0}));
  EXPECT_EQ(sink_.got[3].start, 2160000);
  EXPECT_EQ(sink_.got[3].end, 3240000);
}

TEST_F(DispatcherTest, UntakenTracksArePassedOverAndConsumed) {
  // Track 1 taken, track 2 has a copy but no sink, track 3 (an 'odsm' track) has no copy, track 4
  // has a sink that is not active.
  file_.resize(80);
  for (size_t i = 0; i < file_.size(); ++i) file_[i] = static_cast<uint8_t>(i);
  setEntries({entry(3, 0, 0, 10), entry(1, 0, 10, 10), entry(2, 0, 20, 10), entry(4, 0, 30, 10),
              entry(1, 1, 40, 10), entry(2, 1, 50, 30)});
  addTrack(fourcc("vide"), fourcc("h263"), 1);
  addTrack(fourcc("soun"), fourcc("aac "), 2, {}, false);
  CaptureSink idle;
  idle.active = false;
  TrackContext* t4 = addTrack(fourcc("soun"), fourcc("mp3 "), 4, {}, false);
  t4->attachSink(&idle);
  SampleDispatcher d = dispatcher(kNoOptions);
  uint32_t consumed = 0;
  ASSERT_EQ(d.feedData(0, file_.data(), 80, &consumed), Result::kOk);
  EXPECT_EQ(consumed, 20u);  // up to and including the first taken sample
  ASSERT_EQ(sink_.got.size(), 1u);
  EXPECT_EQ(sink_.got[0].bytes[0], 10);
  consumed = 0;
  ASSERT_EQ(d.feedData(20, file_.data() + 20, 60, &consumed), Result::kOk);
  EXPECT_EQ(consumed, 30u);
  ASSERT_EQ(sink_.got.size(), 2u);
  EXPECT_EQ(sink_.got[1].bytes[0], 40);
  consumed = 0;
  ASSERT_EQ(d.feedData(50, file_.data() + 50, 30, &consumed), Result::kOk);
  EXPECT_EQ(consumed, 30u);
  EXPECT_EQ(sink_.got.size(), 2u);
  EXPECT_TRUE(idle.got.empty());
  // Past the last entry everything offered is consumed.
  consumed = 0;
  ASSERT_EQ(d.feedData(80, file_.data(), 7, &consumed), Result::kOk);
  EXPECT_EQ(consumed, 7u);
}

TEST_F(DispatcherTest, BytesBetweenSamplesAreNotSampleData) {
  file_.resize(40);
  for (size_t i = 0; i < file_.size(); ++i) file_[i] = static_cast<uint8_t>(i);
  // Samples at 4 (6 bytes, then a 6-byte gap) and 16 (24 bytes); 0..3 lie before any sample.
  setEntries({entry(1, 0, 4, 6), entry(1, 1, 16, 24)});
  addTrack(fourcc("vide"), fourcc("h263"), 1);
  SampleDispatcher d = dispatcher(kNoOptions);
  feedAll(d, 0, 7);
  // Pieces grouped by sample: a piece with a time starts the next sample.
  std::vector<std::vector<uint8_t>> samples;
  for (const Delivery& g : sink_.got) {
    if (g.start != kNoTime) samples.emplace_back();
    ASSERT_FALSE(samples.empty());
    samples.back().insert(samples.back().end(), g.bytes.begin(), g.bytes.end());
  }
  ASSERT_EQ(samples.size(), 2u);
  const std::vector<uint8_t>& first = samples[0];
  const std::vector<uint8_t>& second = samples[1];
  EXPECT_EQ(first, std::vector<uint8_t>(file_.begin() + 4, file_.begin() + 10));
  EXPECT_EQ(second, std::vector<uint8_t>(file_.begin() + 16, file_.end()));
  EXPECT_EQ(entries_[0].size, 6u);  // the shared index is never written
}

TEST_F(DispatcherTest, EqualOffsetsAndHugeEntriesNeverStallOrGoBack) {
  file_.assign(64, 0x77);
  // Two entries at the same offset (the first goes out; the second lies wholly behind it and is
  // passed over) and a last entry whose end does not fit in 64 bits.
  setEntries({entry(1, 0, 8, 8), entry(1, 1, 8, 8), entry(1, 2, UINT64_MAX - 4, 100)});
  addTrack(fourcc("vide"), fourcc("h263"), 1);
  SampleDispatcher d = dispatcher(kNoOptions);
  feedAll(d, 0, 16);
  ASSERT_EQ(sink_.got.size(), 1u);
  EXPECT_EQ(sink_.got[0].bytes.size(), 8u);
  EXPECT_EQ(sink_.got[0].start, 0);
  EXPECT_EQ(sink_.got[0].unit.sampleNumber, 0u);
}

TEST_F(DispatcherTest, EmptySamplesGoOutWhereverTheWindowsAreCut) {
  // Empty samples at the start of a sample's bytes, right after a sample, in a gap and at the end
  // of the file: each is delivered once, with its time, whether a window starts at its offset or
  // runs across it (the one at the end, where no window can start, with the file's last bytes).
  file_.resize(24);
  for (size_t i = 0; i < file_.size(); ++i) file_[i] = static_cast<uint8_t>(i);
  for (uint32_t window = 1; window <= file_.size(); ++window) {
    SCOPED_TRACE(window);
    sink_.got.clear();
    tracks_.clear();
    setEntries({entry(1, 0, 4, 0), entry(1, 1, 4, 6), entry(1, 2, 10, 0), entry(1, 3, 13, 0),
                entry(1, 4, 16, 4), entry(1, 5, 24, 0)});
    addTrack(fourcc("vide"), fourcc("h263"), 1);
    SampleDispatcher d = dispatcher(kNoOptions);
    d.setFileSize(file_.size());
    feedAll(d, 0, window);
    std::vector<uint32_t> numbers;
    std::vector<size_t> sizes;
    for (const Delivery& g : sink_.got) {
      if (g.start == kNoTime) {
        ASSERT_FALSE(sizes.empty());
        sizes.back() += g.bytes.size();
        continue;
      }
      numbers.push_back(g.unit.sampleNumber);
      sizes.push_back(g.bytes.size());
    }
    EXPECT_EQ(numbers, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(sizes, (std::vector<size_t>{0, 6, 0, 0, 4, 0}));
  }
}

TEST_F(DispatcherTest, LargeSampleGoesOutInPiecesWithTimesOnlyOnTheFirst) {
  file_.assign(1000, 0x42);
  setEntries({entry(1, 0, 0, 1000)});
  addTrack(fourcc("vide"), fourcc("h263"), 1);
  SampleDispatcher d = dispatcher(kNoOptions);
  feedAll(d, 0, 256);
  ASSERT_EQ(sink_.got.size(), 4u);
  EXPECT_EQ(sink_.got[0].start, 0);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(sink_.got[i].start, kNoTime);
  EXPECT_EQ(sink_.got[3].bytes.size(), 1000u - 3 * 256);
}

TEST_F(DispatcherTest, SinkResultIsPassedOutAfterTheBytesAreTaken) {
  file_.assign(20, 0);
  setEntries({entry(1, 0, 0, 10), entry(1, 1, 10, 10)});
  addTrack(fourcc("vide"), fourcc("h263"), 1);
  sink_.result = Result::kRefused;
  SampleDispatcher d = dispatcher(kNoOptions);
  uint32_t consumed = 0;
  EXPECT_EQ(d.feedData(0, file_.data(), 20, &consumed), Result::kRefused);
  EXPECT_EQ(consumed, 10u);
  EXPECT_EQ(d.currentEntry(), 1u);
}

TEST_F(DispatcherTest, EmptyIndexConsumesEverything) {
  std::vector<uint8_t> data(5);
  SampleDispatcher d = dispatcher(kNoOptions);
  uint32_t consumed = 3;
  EXPECT_EQ(d.feedData(0, data.data(), 5, &consumed), Result::kOk);
  EXPECT_EQ(consumed, 8u);
}

TEST_F(DispatcherTest, AfterSeekDeliveryStartsFromTheOffsetFed) {
  file_.assign(50, 0);
  for (size_t i = 0; i < file_.size(); ++i) file_[i] = static_cast<uint8_t>(i);
  std::vector<SampleEntry> es;
  for (uint32_t n = 0; n < 5; ++n) {
    es.push_back(entry(1, n, n * 10, 10, n == 0 ? 1 : 0));
    es.back().syncOffset = 0;
  }
  es[0].syncOffset = 0;
  setEntries(es);
  TrackContext* t = addTrack(fourcc("vide"), fourcc("h263"), 1);
  SampleDispatcher d = dispatcher(kNoOptions);
  SeekRequest r;
  r.trackId = 1;
  r.sampleNumber = 3;
  ASSERT_EQ(t->locate(r), Result::kOk);
  EXPECT_EQ(r.syncOffset, 0u);
  EXPECT_EQ(r.targetOffset, 30u);
  t->commitSeek();
  d.setCurrentEntry(t->pendingIndex());
  // The host asks to start at the wanted sample itself.
  feedAll(d, r.targetOffset);
  ASSERT_EQ(sink_.got.size(), 2u);
  EXPECT_EQ(sink_.got[0].bytes[0], 30);
  EXPECT_NE(sink_.got[0].start, kNoTime);
  EXPECT_EQ(sink_.got[1].bytes[0], 40);
}

}  // namespace
}  // namespace mp4demux
