#include "engine/movie_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/file_demuxer.h"
#include "engine/readers_fixture.h"
#include "io/fourcc.h"
#include "mp4demux.h"
#include "support/packed_index.h"
#include "support/test_data.h"

namespace mp4demux {
namespace {

using test::fileFor;
using test::Layout;
using test::MemorySource;
using test::Trak;

// Opens `bytes` in a fresh demuxer; `stopAtMediaData` is the demuxer's option byte 1.
struct Opened {
  explicit Opened(std::vector<uint8_t> bytes, bool stopAtMediaData = false)
      : source(std::move(bytes)) {
    EngineSettings settings;
    settings.stopAtMediaData = stopAtMediaData;
    EXPECT_EQ(demuxer.configure(&settings, nullptr), Result::kOk);
    const OpenOptions openOptions{true, true};
    result = demuxer.open(&source, &openOptions);
  }
  ~Opened() { EXPECT_EQ(demuxer.close(), Result::kOk); }
  int32_t trackCount() {
    int32_t n = -1;
    EXPECT_EQ(demuxer.getTrackCount(&n), Result::kOk);
    return n;
  }
  TrackInfo info(int32_t i) {
    TrackInfo out;
    EXPECT_EQ(demuxer.getTrackInfo(i, &out), Result::kOk);
    std::free(out.config);  // default callbacks: the C library allocator
    out.config = nullptr;
    return out;
  }

  MemorySource source;
  FileDemuxer demuxer;
  Result result = Result::kOk;
};

TEST(MovieReaderTest, MovieBoxBeforeOrAfterTheMediaData) {
  const std::vector<Trak> traks = {Trak{}};
  for (Layout layout : {Layout::kMovieFirst, Layout::kMediaDataFirst}) {
    Opened f(fileFor(traks, layout));
    ASSERT_EQ(f.result, Result::kOk);
    ASSERT_EQ(f.trackCount(), 1);
    MovieInfo movie;
    ASSERT_EQ(f.demuxer.getMovieInfo(&movie), Result::kOk);
    EXPECT_EQ(movie.totalSamples, 3u);
    EXPECT_EQ(movie.mediaDataSize, 30u);
    // The payload starts right after the mdat header: the first sample's offset.
    const uint64_t payload = layout == Layout::kMediaDataFirst ? 24 + 8 : movie.mediaDataOffset;  // after the 24-byte ftyp
    EXPECT_EQ(movie.mediaDataOffset, payload);
    EXPECT_EQ(f.source.bytes()[payload], test::sampleByte(0, 0));
  }
  // Stopping at the first media data box never sees a movie box that follows it.
  Opened late(fileFor(traks, Layout::kMediaDataFirst), /*stopAtMediaData=*/true);
  EXPECT_EQ(late.result, Result::kNoMovie);
  Opened early(fileFor(traks, Layout::kMovieFirst), /*stopAtMediaData=*/true);
  EXPECT_EQ(early.result, Result::kOk);
}

TEST(MovieReaderTest, SecondMovieBoxReplacesTheFirst) {
  Trak a;
  a.trackId = 1;
  Trak b;
  b.trackId = 2;
  std::vector<uint8_t> bytes = fileFor({a});
  const std::vector<uint8_t> second = test::moovFor({b}, {bytes.size() - 30});
  bytes.insert(bytes.end(), second.begin(), second.end());
  Opened f(bytes);
  ASSERT_EQ(f.result, Result::kOk);
  ASSERT_EQ(f.trackCount(), 1);
  EXPECT_EQ(f.info(0).trackId, 2u);
}

TEST(MovieReaderTest, FilesThatFailToOpen) {
  Trak jpeg;
  jpeg.format = "jpeg";
  Trak soundAsVideo;
  soundAsVideo.handler = "soun";
  soundAsVideo.format = "avc1";
  test::BoxWriter noMovie;
  noMovie.open("ftyp").type("isom").u32(0).close().open("free").zeros(4).close();
  test::BoxWriter badHeader;
  badHeader.open("ftyp").type("isom").u32(0).close().header(0, "moov");
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    Result want;
  };
  const Case cases[] = {
      {"unlisted video format", fileFor({Trak{}, jpeg}), Result::kInvalidArgument},
      {"video format in a sound trak", fileFor({soundAsVideo}), Result::kInvalidArgument},
      {"no movie box", noMovie.bytes(), Result::kNoMovie},
      {"top-level header of size 0", badHeader.bytes(), Result::kNoMemory},
      {"empty file", {}, Result::kNoMovie},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opened f(c.bytes);
    EXPECT_EQ(f.result, c.want);
  }
}

TEST(MovieReaderTest, TrackInfoOfVideoTracks) {
  Trak v;
  v.format = "s263";
  v.sampleCount = 250;
  v.sampleSize = 1;
  v.timescale = 25;
  v.delta = 1;  // 250 samples of 40 ms: 10 s
  Trak od;
  od.handler = "odsm";
  od.trackId = 9;
  od.format = "mp4s";
  od.sampleCount = 1;
  Opened f(fileFor({od, v}));
  ASSERT_EQ(f.result, Result::kOk);
  ASSERT_EQ(f.trackCount(), 1);  // the 'odsm' trak is indexed but gets no track
  const TrackInfo info = f.info(0);
  EXPECT_EQ(info.trackId, 1u);
  EXPECT_EQ(info.handlerType, fourcc("vide"));
  EXPECT_EQ(info.codec, fourcc("h263"));
  EXPECT_EQ(info.sampleCount, 250u);
  EXPECT_EQ(info.framePeriod, 1080000u);  // 40 ms, exact
  EXPECT_NEAR(info.duration, 10.0, 1e-9);
  EXPECT_EQ(info.configSize, 0u);
  MovieInfo movie;
  ASSERT_EQ(f.demuxer.getMovieInfo(&movie), Result::kOk);
  EXPECT_EQ(movie.trackCount, 2u);
  EXPECT_EQ(movie.totalSamples, 251u);
}

// The average sample duration comes from the exact total: 23.976 fps (1001 at 24000) is 1126125
// ticks, which the sum of 100-ns doubles once made 1126124.
TEST(MovieReaderTest, FramePeriodIsExact) {
  struct Case {
    uint32_t timescale, delta, count, framePeriod;
  } const cases[] = {
      {24000, 1001, 48, 1126125}, {30000, 1001, 30, 900900}, {12800, 512, 25, 1080000},
      {90000, 3003, 7, 900900},   {1000, 33, 3, 891000},     {7, 1, 5, 3857142},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timescale);
    Trak v;
    v.format = "s263";
    v.sampleCount = c.count;
    v.sampleSize = 1;
    v.timescale = c.timescale;
    v.delta = c.delta;
    Opened f(fileFor({v}));
    ASSERT_EQ(f.result, Result::kOk);
    EXPECT_EQ(f.info(0).framePeriod, c.framePeriod);
  }
}

TEST(MovieReaderTest, AudioCodecsAndParameters) {
  struct Case {
    const char* name;
    std::string format;
    std::vector<uint8_t> esds;
    uint32_t wantCodec;
    double wantRate;
    uint8_t wantChannels;
    uint32_t wantConfigSize;
  };
  const Case cases[] = {
      {"AAC, objectTypeIndication 0x40", "mp4a", test::esdsBox(0x40, {0x12, 0x10}),
       fourcc("aac "), 44100.0, 2, 2},
      {"MP3, objectTypeIndication 0x6B", "mp4a", test::esdsBox(0x6B, {}), fourcc("mp3 "), 44100.0,
       2, 0},
      {"MPEG-2 audio, objectTypeIndication 0x69", "mp4a", test::esdsBox(0x69, {}),
       fourcc("mp3 "), 44100.0, 2, 0},
      {"AMR wide-band: 16 kHz mono whatever the entry says", "sawb", {}, fourcc("amr "), 16000.0,
       1, 0},
      {"AMR narrow-band", "samr", {}, fourcc("amr "), 8000.0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trak a;
    a.handler = "soun";
    a.format = c.format;
    a.sampleRate = 44100;
    a.timescale = 44100;
    a.delta = 1024;
    a.esds = c.esds;
    Opened f(fileFor({a}));
    ASSERT_EQ(f.result, Result::kOk);
    ASSERT_EQ(f.trackCount(), 1);
    const TrackInfo info = f.info(0);
    EXPECT_EQ(info.codec, c.wantCodec);
    EXPECT_EQ(info.handlerType, fourcc("soun"));
    EXPECT_DOUBLE_EQ(info.sampleRate, c.wantRate);
    EXPECT_EQ(info.channels, c.wantChannels);
    EXPECT_EQ(info.sampleBits, 16u);
    EXPECT_EQ(info.sampleCount, 3u);
    EXPECT_EQ(info.configSize, c.wantConfigSize);
  }
}

TEST(MovieReaderTest, PcmTrackCountsChunks) {
  Trak pcm;
  pcm.handler = "soun";
  pcm.format = "twos";
  pcm.sampleRate = 8000;
  pcm.timescale = 8000;
  pcm.delta = 1;
  pcm.sampleCount = 100;  // 100 frames of 2 × 16 bits in one chunk
  pcm.sampleSize = 4;
  Opened f(fileFor({pcm}));
  ASSERT_EQ(f.result, Result::kOk);
  TrackInfo info;
  ASSERT_EQ(f.demuxer.getTrackInfo(0, &info), Result::kOk);
  EXPECT_EQ(info.codec, fourcc("twos"));
  MovieInfo movie;
  ASSERT_EQ(f.demuxer.getMovieInfo(&movie), Result::kOk);
  EXPECT_EQ(movie.totalSamples, 1u);  // one entry per chunk
  EXPECT_EQ(info.sampleCount, 100u);  // the summary's sample count replaces the chunk count
}

TEST(MovieReaderTest, InitialiseChecksItsArguments) {
  FileDemuxer owner;
  MemorySource source({});
  SampleIndex index;
  MovieReader reader;
  EXPECT_EQ(reader.initialise(nullptr, &source, &index, nullptr, nullptr),
            Result::kInvalidArgument);
  EXPECT_EQ(reader.initialise(&owner, nullptr, &index, nullptr, nullptr),
            Result::kInvalidArgument);
  EXPECT_EQ(reader.initialise(&owner, &source, nullptr, nullptr, nullptr),
            Result::kInvalidArgument);
  ASSERT_EQ(reader.initialise(&owner, &source, &index, nullptr, nullptr), Result::kOk);
  EXPECT_EQ(reader.readTopLevelBox(), Result::kEndOfData);
  MovieInfo info;
  EXPECT_EQ(reader.readMovie(info), Result::kNoMovie);
}

// One read of a file by a movie reader, building the index at once or later, as an open does.
struct Read {
  Read(const std::vector<uint8_t>& bytes, uint8_t extensions, bool deferred) : source(bytes) {
    owner.setExtensions(extensions);
    const OpenOptions openOptions{true, true};
    EXPECT_EQ(reader.initialise(&owner, &source, &index, &openOptions, nullptr), Result::kOk);
    if (deferred) reader.deferIndex();
    info = std::make_unique<MovieInfo>();
    result = reader.readMovie(*info);
    if (deferred && !isError(result)) {
      reader.finishReading();
      EXPECT_EQ(reader.buildIndex(HostCallbacks{}.withDefaults()), Result::kOk);
    }
  }
  ~Read() {
    EXPECT_EQ(owner.close(), Result::kOk);
    releaseSampleIndex(index, HostCallbacks{}.withDefaults());
  }
  MemorySource source;
  FileDemuxer owner;  // takes the reader's tracks
  SampleIndex index;
  MovieReader reader;
  std::unique_ptr<MovieInfo> info;
  Result result = Result::kOk;
};

// An open that surveys the tables and builds the index later gives what an open that builds it at
// once gives: the result, the movie's summaries, the tracks with their start positions and
// details, and then the same index, entry by entry. Over every file of the test data (fragmented
// ones included) and the seeds of the fragment and API fuzz targets, with the extensions off and
// on; a seed's control bytes, left on, make a file's end of no consequence here.
TEST(MovieReaderTest, AnIndexBuiltLaterIsTheOneBuiltAtOnce) {
  const std::filesystem::path data(MD_TEST_DATA_DIR);
  std::vector<std::filesystem::path> inputs;
  for (const auto& e : std::filesystem::recursive_directory_iterator(data)) {
    const std::string ext = e.path().extension().string();
    if (e.is_regular_file() && ext != ".txt" && ext != ".md" && ext != ".json" && ext != ".csv" && ext != ".mzl")
      inputs.push_back(e.path());
  }
  for (const char* folder : {"corpus/fragments", "corpus/api", "corpus/index"})
    for (const auto& e : std::filesystem::directory_iterator(data / ".." / ".." / "fuzz" / folder))
      if (e.is_regular_file()) inputs.push_back(e.path());
  ASSERT_GE(inputs.size(), 200u);
  size_t opened = 0, fragmented = 0;
  for (const std::filesystem::path& path : inputs) {
    SCOPED_TRACE(path.string());
    const std::vector<uint8_t> bytes = test::readFile(path.string());
    uint32_t samplesWithout = 0;  // with the extensions off
    for (const uint8_t extensions : {uint8_t{0}, uint8_t{MP4DMUX_EXT_ALL}}) {
      SCOPED_TRACE(extensions);
      Read now(bytes, extensions, false);
      Read later(bytes, extensions, true);
      ASSERT_EQ(now.result, later.result);
      if (isError(now.result)) continue;
      ++opened;
      const MovieInfo& a = *now.info;
      const MovieInfo& b = *later.info;
      EXPECT_TRUE(a.totalSamples == b.totalSamples && a.duration == b.duration && a.dataEnd == b.dataEnd &&
                  a.trackCount == b.trackCount && a.movieOffset == b.movieOffset && a.movieSize == b.movieSize &&
                  a.mediaDataOffset == b.mediaDataOffset && a.mediaDataSize == b.mediaDataSize);
      for (uint32_t t = 0; t < a.trackCount && t < kMaxTracks; ++t) {
        const TrackSummary& x = a.summaries[t];
        const TrackSummary& y = b.summaries[t];
        EXPECT_TRUE(x.trackId == y.trackId && x.sampleCount == y.sampleCount && x.totalBytes == y.totalBytes &&
                    x.timescale == y.timescale && x.durationUnits == y.durationUnits &&
                    x.initialDelay == y.initialDelay && x.duration == y.duration)
            << "trak " << t;
      }
      int32_t tracks = 0, tracksLater = 0;
      ASSERT_EQ(now.owner.getTrackCount(&tracks), Result::kOk);
      ASSERT_EQ(later.owner.getTrackCount(&tracksLater), Result::kOk);
      ASSERT_EQ(tracks, tracksLater);
      for (int32_t i = 0; i < tracks; ++i) {
        TrackInfo x, y;
        ASSERT_EQ(now.owner.getTrackInfo(i, &x), Result::kOk);
        ASSERT_EQ(later.owner.getTrackInfo(i, &y), Result::kOk);
        EXPECT_TRUE(x.trackId == y.trackId && x.sampleCount == y.sampleCount && x.framePeriod == y.framePeriod &&
                    x.totalBytes == y.totalBytes && x.timescale == y.timescale && x.configSize == y.configSize)
            << "track " << i;
        std::free(x.config);  // the default callbacks: the C library allocator
        std::free(y.config);
      }
      const std::vector<SampleEntry> made = unpacked(now.index);
      const std::vector<SampleEntry> madeLater = unpacked(later.index);
      ASSERT_EQ(made.size(), madeLater.size());
      for (size_t i = 0; i < made.size(); ++i) ASSERT_TRUE(made[i] == madeLater[i]) << "entry " << i;
      if (extensions == 0) samplesWithout = a.totalSamples;
      if (extensions != 0 && a.totalSamples > samplesWithout) ++fragmented;  // the fragments were read
    }
  }
  EXPECT_GE(opened, 150u);  // the comparison is mostly of opens, not of failures
  EXPECT_GE(fragmented, 20u);
}

}  // namespace
}  // namespace mp4demux
