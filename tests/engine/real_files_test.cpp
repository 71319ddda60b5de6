// Files made by ffmpeg (scripts/make-test-data.sh) fed whole through the engine, every track to a
// capturing sink, checked against ffprobe's packet lists and ffmpeg's reference elementary streams.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "engine/file_demuxer.h"
#include "engine/readers_fixture.h"
#include "io/fourcc.h"

namespace mp4demux {
namespace {

using test::Delivery;
using test::MemorySource;

std::string dataPath(const std::string& name) { return std::string(MD_TEST_DATA_DIR) + "/" + name; }

std::vector<uint8_t> readFile(const std::string& name) {
  std::ifstream in(dataPath(name), std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Packet {
  int64_t pts;
  uint32_t size;
  bool key;
};

// ffprobe's packet list (stream_index,pts,dts,duration,size,pos,flags), per stream in file order.
std::vector<std::vector<Packet>> readPackets(const std::string& name) {
  std::vector<std::vector<Packet>> streams;
  std::ifstream in(dataPath(name + ".packets.csv"));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, ',')) f.push_back(field);
    if (f.size() < 7) continue;
    const size_t stream = std::stoul(f[0]);
    if (streams.size() <= stream) streams.resize(stream + 1);
    streams[stream].push_back({std::stoll(f[1]), static_cast<uint32_t>(std::stoul(f[4])),
                               f[6].find('K') != std::string::npos});
  }
  return streams;
}

// The denominators of the streams' time bases, from ffprobe's stream listing.
std::vector<int64_t> readTimeBases(const std::string& name) {
  std::vector<int64_t> bases;
  std::ifstream in(dataPath(name + ".streams.txt"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("time_base=1/", 0) == 0) bases.push_back(std::stoll(line.substr(12)));
  }
  return bases;
}

struct Sample {
  std::vector<uint8_t> bytes;
  int64_t start;
};

// Everything one track received: the samples (kind 0 pieces joined, a new sample at every piece
// with a time) and the whole delivered stream with the inserted deliveries in place.
struct TrackCapture {
  std::vector<Sample> samples;
  std::vector<uint8_t> stream;
  size_t inserted = 0;

  explicit TrackCapture(const std::vector<Delivery>& got) {
    for (const Delivery& d : got) {
      stream.insert(stream.end(), d.bytes.begin(), d.bytes.end());
      if (d.kind != 0) {
        ++inserted;
        continue;
      }
      if (d.start != kNoTime || samples.empty()) samples.push_back({{}, d.start});
      samples.back().bytes.insert(samples.back().bytes.end(), d.bytes.begin(), d.bytes.end());
    }
  }
};

// Opens `name` and attaches a sink to every track of one parser with `options`; feedAll() feeds
// the file the way the push loop does: windows of 16384 bytes at the parser's position, growing by 16384
// while nothing is taken.
struct Demuxed {
  Demuxed(const std::string& name, uint32_t optionsWord) : source(readFile(name)) {
    // Bytes of the word, low to high: unused, AVC start codes, ADTS headers, AMR magic.
    ParserOptions options;
    options.avcStartCodes = (optionsWord & 0x0000FF00u) != 0;
    options.adtsHeaders = (optionsWord & 0x00FF0000u) != 0;
    options.amrFileHeader = (optionsWord & 0xFF000000u) != 0;
    const OpenOptions openOptions{true, true};  // unhalved AVC frame rate, start-code configurations
    EXPECT_FALSE(source.bytes().empty()) << name;
    result = demuxer.open(&source, &openOptions);
    if (result != Result::kOk) return;
    int32_t count = 0;
    EXPECT_EQ(demuxer.getTrackCount(&count), Result::kOk);
    parser = demuxer.createParser(&options);
    EXPECT_EQ(parser, 1);
    sinks.resize(count);
    for (int32_t i = 0; i < count; ++i) {
      TrackInfo info;
      EXPECT_EQ(demuxer.getTrackInfo(i, &info), Result::kOk);
      std::free(info.config);
      infos.push_back(info);
      EXPECT_EQ(demuxer.attachSink(parser, info.trackId, &sinks[i]), Result::kOk);
    }
  }
  ~Demuxed() { EXPECT_EQ(demuxer.close(), Result::kOk); }

  void feedAll(uint32_t step = 16384) {
    std::vector<uint8_t> file = source.bytes();  // the engine writes start codes in place
    uint64_t pos = 0;
    uint32_t window = step;
    while (pos < file.size()) {
      const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(window, file.size() - pos));
      uint32_t consumed = 0;
      ASSERT_EQ(demuxer.feedData(parser, pos, file.data() + pos, len, &consumed), Result::kOk);
      if (consumed == 0) {
        ASSERT_LT(len, file.size() - pos) << "nothing taken with the whole rest offered";
        window += step;
        continue;
      }
      window = step;
      pos += consumed;
    }
  }

  MemorySource source;
  FileDemuxer demuxer;
  Result result = Result::kOk;
  int32_t parser = 0;
  std::vector<TrackInfo> infos;
  std::vector<test::CaptureSink> sinks;
};

struct FileCase {
  const char* name;
  std::vector<uint32_t> codecs;  // per track, in track order (= ffprobe's stream order)
};

const FileCase kFiles[] = {
    {"h264_aac.mp4", {fourcc("avc "), fourcc("aac ")}},
    {"h264_90k.mp4", {fourcc("avc ")}},
    {"h264_30000.mov", {fourcc("avc "), fourcc("aac ")}},
    {"h264_moovlast.mp4", {fourcc("avc "), fourcc("aac ")}},
    {"mpeg4.mp4", {fourcc("mp4 ")}},
    {"mpeg2.mp4", {fourcc("mpg2")}},
    {"mpeg1.mp4", {fourcc("mpg2")}},          // 'mp4v' with object type 0x6A
    {"jpeg2000_mp4v.mp4", {fourcc("jp2c")}},  // 'mp4v' with object type 0x6E
    {"h263.3gp", {fourcc("h263")}},
    {"mjpeg2000.mov", {fourcc("jp2c")}},
    {"mp3.mp4", {fourcc("mp3 ")}},
    {"mp3_22k.mp4", {fourcc("mp3 ")}},
    {"aac_only.m4a", {fourcc("aac ")}},
    {"amr_nb.3gp", {fourcc("amr ")}},
    {"amr_wb.3gp", {fourcc("amr ")}},
    {"pcm_twos.mov", {fourcc("mp4 "), fourcc("twos")}},
};

class RealFiles : public ::testing::TestWithParam<FileCase> {};

// Sample count, exact sizes and times of every track against ffprobe. Times: ffprobe's pts shifted
// so that the first sample starts at 0 (the engine removes the initial composition delay and
// applies no edit list), converted exactly to 27 MHz ticks: the engine's must equal them.
TEST_P(RealFiles, SamplesMatchFfprobe) {
  const FileCase& c = GetParam();
  Demuxed d(c.name, 0);
  ASSERT_EQ(d.result, Result::kOk);
  ASSERT_NO_FATAL_FAILURE(d.feedAll());
  const std::vector<std::vector<Packet>> packets = readPackets(c.name);
  const std::vector<int64_t> bases = readTimeBases(c.name);
  ASSERT_EQ(d.infos.size(), c.codecs.size());
  ASSERT_EQ(packets.size(), c.codecs.size());
  ASSERT_EQ(bases.size(), c.codecs.size());
  for (size_t k = 0; k < c.codecs.size(); ++k) {
    SCOPED_TRACE("track " + std::to_string(k));
    EXPECT_EQ(d.infos[k].codec, c.codecs[k]);
    const TrackCapture got(d.sinks[k].got);
    const std::vector<Packet>& want = packets[k];
    ASSERT_EQ(got.samples.size(), want.size());
    int64_t firstPts = want[0].pts;
    for (const Packet& p : want) firstPts = std::min(firstPts, p.pts);
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE("sample " + std::to_string(i));
      ASSERT_EQ(got.samples[i].bytes.size(), want[i].size);
      const int64_t wantStart = (want[i].pts - firstPts) * kTicksPerSecond / bases[k];
      EXPECT_EQ(got.samples[i].start, wantStart);
    }
    if (c.codecs[k] == fourcc("twos")) {
      // PCM is delivered per chunk, but its sample count is the sample table's: audio frames.
      uint64_t bytes = 0;
      for (const Packet& p : want) bytes += p.size;
      EXPECT_EQ(d.infos[k].sampleCount, bytes / (d.infos[k].channels * 2u));
    } else {
      EXPECT_EQ(d.infos[k].sampleCount, want.size());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, RealFiles, ::testing::ValuesIn(kFiles),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// The NAL units of an Annex B stream, each without its start code (3 or 4 bytes).
std::vector<std::vector<uint8_t>> nalUnits(const std::vector<uint8_t>& s) {
  std::vector<size_t> starts;  // first byte after each start code
  for (size_t i = 0; i + 3 <= s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  std::vector<std::vector<uint8_t>> units;
  for (size_t u = 0; u < starts.size(); ++u) {
    size_t end = u + 1 < starts.size() ? starts[u + 1] - 3 : s.size();
    if (u + 1 < starts.size() && end > starts[u] && s[end - 1] == 0) --end;  // 4-byte start code
    units.emplace_back(s.begin() + starts[u], s.begin() + end);
  }
  return units;
}

TEST(RealFilesConverted, AvcInStartCodeFormMatchesTheBitstreamFilter) {
  Demuxed d("h264_aac.mp4", 0x00000100);
  ASSERT_EQ(d.result, Result::kOk);
  ASSERT_NO_FATAL_FAILURE(d.feedAll());
  const TrackCapture video(d.sinks[0].got);
  // ffmpeg writes 3-byte start codes before the second and later NAL units of a sample where the
  // engine writes 4-byte ones (the length fields are replaced in place), so the streams are
  // compared unit by unit.
  const std::vector<std::vector<uint8_t>> got = nalUnits(video.stream);
  const std::vector<std::vector<uint8_t>> want = nalUnits(readFile("h264_aac.annexb.h264"));
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "unit " << i;
  EXPECT_EQ(video.inserted, 2u);  // SPS and PPS before each of the two sync samples
  EXPECT_EQ(video.stream[0], 0);
  EXPECT_EQ(video.stream[3], 1);
}

TEST(RealFilesConverted, AdtsFramingMatchesTheMuxer) {
  for (const auto& [file, track] : {std::pair<const char*, size_t>{"h264_aac.mp4", 1},
                                    std::pair<const char*, size_t>{"aac_only.m4a", 0}}) {
    SCOPED_TRACE(file);
    Demuxed d(file, 0x00010000);
    ASSERT_EQ(d.result, Result::kOk);
    ASSERT_NO_FATAL_FAILURE(d.feedAll());
    const TrackCapture audio(d.sinks[track].got);
    const std::string base = std::string(file).substr(0, std::string(file).find('.'));
    EXPECT_EQ(audio.stream, readFile(base + ".adts.aac"));
  }
}

TEST(RealFilesConverted, StreamsThatNeedNoConversion) {
  // The delivered stream is the reference stream byte for byte: AMR with its storage magic,
  // MPEG-4 Visual with its configuration before every sync sample, and the samples as stored.
  struct Case {
    const char* file;
    size_t track;
    uint32_t options;
    const char* reference;
  };
  const Case cases[] = {
      {"amr_nb.3gp", 0, 0x01000000, "amr_nb.amr"}, {"amr_wb.3gp", 0, 0x01000000, "amr_wb.amr"},
      {"mpeg4.mp4", 0, 0, "mpeg4.m4v"},            {"mpeg2.mp4", 0, 0, "mpeg2.m2v"},
      {"h263.3gp", 0, 0, "h263.h263"},             {"mp3.mp4", 0, 0, "mp3.mp3"},
      {"mpeg1.mp4", 0, 0, "mpeg1.m1v"},
      {"pcm_twos.mov", 1, 0, "pcm_twos.s16be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Demuxed d(c.file, c.options);
    ASSERT_EQ(d.result, Result::kOk);
    ASSERT_NO_FATAL_FAILURE(d.feedAll());
    const TrackCapture track(d.sinks[c.track].got);
    const std::vector<uint8_t> want = readFile(c.reference);
    ASSERT_EQ(track.stream.size(), want.size());
    EXPECT_TRUE(track.stream == want);
  }
}

TEST(RealFilesConverted, WindowSizeDoesNotChangeWhatIsDelivered) {
  // All conversions on; small windows cut samples into many pieces and make AVC units wait for
  // larger windows, yet every track must receive the same samples and stream.
  const uint32_t all = 0x01010100;
  Demuxed reference("h264_aac.mp4", all);
  ASSERT_EQ(reference.result, Result::kOk);
  ASSERT_NO_FATAL_FAILURE(reference.feedAll());
  for (uint32_t step : {1u, 7u, 1000u}) {
    SCOPED_TRACE(step);
    Demuxed d("h264_aac.mp4", all);
    ASSERT_EQ(d.result, Result::kOk);
    ASSERT_NO_FATAL_FAILURE(d.feedAll(step));
    for (size_t k = 0; k < d.sinks.size(); ++k) {
      const TrackCapture want(reference.sinks[k].got);
      const TrackCapture got(d.sinks[k].got);
      EXPECT_TRUE(got.stream == want.stream) << "track " << k;
      ASSERT_EQ(got.samples.size(), want.samples.size());
      for (size_t i = 0; i < got.samples.size(); ++i)
        EXPECT_EQ(got.samples[i].start, want.samples[i].start);
    }
  }
}

TEST(RealFilesSeek, SeekToANonSyncVideoSampleStartsAtItsSyncSample) {
  Demuxed d("h264_aac.mp4", 0);
  ASSERT_EQ(d.result, Result::kOk);
  test::CaptureSink video;
  const int32_t parser = d.demuxer.createParser(nullptr);
  ASSERT_EQ(d.demuxer.attachSink(parser, d.infos[0].trackId, &video), Result::kOk);
  SeekRequest r;
  r.trackId = d.infos[0].trackId;
  r.sampleNumber = 30;  // the GOPs start at display indexes 0 and 25
  ASSERT_EQ(d.demuxer.seek(parser, &r), Result::kOk);
  EXPECT_EQ(r.syncDisplayIndex, 25u);
  EXPECT_EQ(r.targetDisplayIndex, 30u);
  EXPECT_EQ(r.syncTime, 27000000);    // 1.0 s
  EXPECT_EQ(r.targetTime, 32400000);  // 1.2 s
}

}  // namespace
}  // namespace mp4demux
