// Split recordings through the public interface: the catalogue totals over the parts, pushing a
// whole list against pushing each part on its own, and seeking into a later part. The recordings
// and lists are in tests/data/split (scripts/make-test-data.sh); every expectation is taken from
// the parts opened one by one, so the list must add nothing and lose nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "mp4demux.h"
#include "support/test_data.h"
#include "support/test_host.h"

namespace mp4demux::test {
namespace {

std::string splitPath(const std::string& name) { return dataPath(("split/" + name).c_str()); }

struct SplitCase {
  const char* list;
  std::vector<const char*> parts;
};

const std::vector<SplitCase>& splitCases() {
  static const std::vector<SplitCase> cases = {
      {"h264_aac.mzl", {"h264_aac_seg1.mp4", "h264_aac_seg2.mp4"}},
      {"h264_aac_crlf.mzl", {"h264_aac_seg1.mp4", "h264_aac_seg2.mp4"}},
      {"h264_aac_utf16.mzl", {"h264_aac_seg1.mp4", "h264_aac_seg2.mp4"}},
      {"aac_only.MZL", {"aac_only_seg1.m4a", "aac_only_seg2.m4a", "aac_only_seg3.m4a"}},
  };
  return cases;
}

struct Catalogue {
  file_info_struct file{};
  std::vector<stream_info_struct> streams;
};

// What one stream delivered: the bytes, and per unit its length and presentation time.
struct Delivery {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> lengths;
  std::vector<int64_t> pts;

  void append(const Delivery& d) {
    bytes.insert(bytes.end(), d.bytes.begin(), d.bytes.end());
    lengths.insert(lengths.end(), d.lengths.begin(), d.lengths.end());
    pts.insert(pts.end(), d.pts.begin(), d.pts.end());
  }
};

Delivery deliveryOf(const CaptureBufstream& bs) {
  Delivery d;
  d.bytes = bs.bytes;
  for (const unit_info_struct& u : bs.units) {
    d.lengths.push_back(value(u.length));
    d.pts.push_back(value(u.pts));
  }
  return d;
}

struct Options {
  uint32_t bufferSize = 0;
  bool convert = false;  // AVC start codes with parameter sets, ADTS headers
};

mp4dmux_parser_settings parserSettings(const Options& o) {
  mp4dmux_parser_settings s{};
  s.buffer_size = o.bufferSize;
  s.avc_start_codes = o.convert ? 1 : 0;
  s.adts_headers = o.convert ? 1 : 0;
  return s;
}

// One instance on one file or list, torn down with a check that the host got everything back.
class Opened {
 public:
  explicit Opened(const std::string& path, bool wide = false) {
    instance_ = host_.create(fileModeSettings());
    if (instance_ == nullptr) {
      ADD_FAILURE() << "no instance";
      return;
    }
    const std::vector<uint16_t> w = toUtf16(path);
    result_ = wide ? mp4DemuxOpenW(instance_, nullptr, w.data()) : mp4DemuxOpen(instance_, nullptr, path.c_str());
  }
  ~Opened() {
    mp4DemuxFree(instance_);
    EXPECT_EQ(host_.liveAllocations(), 0u) << "allocations left behind";
    EXPECT_EQ(host_.strayFrees(), 0u);
  }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;

  bool ok() const { return instance_ != nullptr && result_ == 0; }
  mp4dmux_instance* instance() { return instance_; }
  TestHost& host() { return host_; }

  Catalogue catalogue() {
    Catalogue c;
    EXPECT_EQ(mp4DemuxGetFileInfo(instance_, &c.file), 0);
    for (int32_t k = 0; k < c.file.num_streams; ++k) {
      stream_info_struct s{};
      EXPECT_EQ(mp4DemuxGetStreamInfo(instance_, &s, k), 0);
      c.streams.push_back(s);
    }
    return c;
  }

  // A parser with every stream added, each to a capture bufstream of its own.
  int parserWithAllStreams(const Options& o, std::vector<CaptureBufstream>& captures) {
    const mp4dmux_parser_settings s = parserSettings(o);
    const int parser = mp4DemuxNewParser(instance_, &s);
    EXPECT_GT(parser, 0) << ::testing::PrintToString(host_.errors());
    for (size_t k = 0; k < captures.size(); ++k) {
      mp4dmux_stream_settings add{};
      add.stream_number = static_cast<int32_t>(k);
      add.info_bs = captures[k].bs();
      EXPECT_EQ(mp4DemuxAddStream(instance_, parser, &add), 0);
    }
    return parser;
  }

  // Pushes until the end; the last result (0 at a clean end).
  int pushToEnd(int parser) {
    for (int i = 0; i < 100000; ++i) {
      const int r = mp4DemuxPush(instance_, parser);
      if (r <= 0) return r;
    }
    ADD_FAILURE() << "no end after 100000 pushes";
    return -2;
  }

 private:
  TestHost host_;
  mp4dmux_instance* instance_ = nullptr;
  int result_ = 1;
};

// Everything one file or list delivers, per stream, with every stream added to one parser.
std::vector<Delivery> deliverAll(const std::string& path, const Options& o, size_t streams) {
  Opened f(path);
  if (!f.ok()) {
    ADD_FAILURE() << path << ": " << ::testing::PrintToString(f.host().errors());
    return {};
  }
  std::vector<CaptureBufstream> captures(streams);
  const int parser = f.parserWithAllStreams(o, captures);
  EXPECT_EQ(f.pushToEnd(parser), 0) << path << ": " << ::testing::PrintToString(f.host().errors());
  EXPECT_TRUE(f.host().errors().empty()) << ::testing::PrintToString(f.host().errors());
  std::vector<Delivery> out;
  for (const CaptureBufstream& bs : captures) out.push_back(deliveryOf(bs));
  return out;
}

// Empties the captures and seeks the parser to sample 0 of stream 0; true when the seek succeeded
// (`seek` then holds its record).
bool seekToFirstSample(Opened& list, int parser, std::vector<CaptureBufstream>& captures,
                       seek_info_struct& seek) {
  for (CaptureBufstream& bs : captures) {
    bs.bytes.clear();
    bs.units.clear();
  }
  seek = seek_info_struct{};
  seek.parser_number = parser;
  seek.stream_number = 0;
  seek.sample_number = 0;
  const int r = mp4DemuxSeek(list.instance(), &seek);
  EXPECT_EQ(r, 0) << ::testing::PrintToString(list.host().errors());
  return r == 0;
}

// The captures hold what `once` holds, stream by stream: the same bytes in the same units.
void expectDeliveries(const std::vector<CaptureBufstream>& captures, const std::vector<Delivery>& once) {
  for (size_t k = 0; k < once.size(); ++k) {
    const Delivery again = deliveryOf(captures[k]);
    EXPECT_TRUE(again.bytes == once[k].bytes) << k;
    EXPECT_EQ(again.lengths, once[k].lengths) << k;
  }
}

TEST(SplitCatalogue, TotalsAreTheSumsOfTheParts) {
  for (const SplitCase& c : splitCases()) {
    SCOPED_TRACE(c.list);
    Opened list(splitPath(c.list));
    ASSERT_TRUE(list.ok()) << ::testing::PrintToString(list.host().errors());
    const Catalogue total = list.catalogue();

    uint64_t size = 0;
    double duration = 0.0;
    std::vector<uint64_t> samples;
    std::vector<double> durations;
    Catalogue first;
    for (size_t i = 0; i < c.parts.size(); ++i) {
      const std::string part = splitPath(c.parts[i]);
      Opened alone(part);
      ASSERT_TRUE(alone.ok()) << part;
      const Catalogue p = alone.catalogue();
      if (i == 0) {
        first = p;
        samples.assign(p.streams.size(), 0);
        durations.assign(p.streams.size(), 0.0);
      }
      ASSERT_EQ(p.streams.size(), first.streams.size()) << part;
      for (size_t k = 0; k < p.streams.size(); ++k) {
        ASSERT_EQ(value(p.streams[k].track_id), value(first.streams[k].track_id));
        samples[k] += value(p.streams[k].sample_count);
        durations[k] += value(p.streams[k].duration);
      }
      size += std::filesystem::file_size(part);
      duration += value(p.file.duration);
    }

    EXPECT_EQ(value(total.file.total_size), size);
    EXPECT_DOUBLE_EQ(value(total.file.duration), duration);
    EXPECT_EQ(value(total.file.container_code), 7);
    ASSERT_EQ(total.streams.size(), first.streams.size());
    for (size_t k = 0; k < total.streams.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(value(total.streams[k].sample_count), samples[k]);
      EXPECT_DOUBLE_EQ(value(total.streams[k].duration), durations[k]);
      // Everything but the totals is the first part's.
      EXPECT_EQ(value(total.streams[k].stream_type), value(first.streams[k].stream_type));
      EXPECT_EQ(value(total.streams[k].track_id), value(first.streams[k].track_id));
      EXPECT_EQ(value(total.streams[k].frame_period), value(first.streams[k].frame_period));
    }
  }
}

// The parts hold every sample of the files they were cut from.
TEST(SplitCatalogue, SampleCountsMatchTheSourceFiles) {
  struct Case {
    const char* list;
    const char* source;
  } const cases[] = {{"h264_aac.mzl", "h264_aac.mp4"}, {"aac_only.MZL", "aac_only.m4a"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    Opened list(splitPath(c.list));
    ASSERT_TRUE(list.ok());
    const Catalogue total = list.catalogue();
    const FfprobeStreams source = readStreams(c.source);
    ASSERT_EQ(total.streams.size(), source.streams.size());
    for (size_t k = 0; k < total.streams.size(); ++k) {
      ASSERT_TRUE(source.streams[k].nbFrames.has_value());
      EXPECT_EQ(value(total.streams[k].sample_count), static_cast<uint64_t>(*source.streams[k].nbFrames));
    }
  }
}

// A list through the wide open gives the same catalogue as through the narrow one.
TEST(SplitCatalogue, WideOpenOfANarrowList) {
  for (const char* name : {"h264_aac.mzl", "h264_aac_utf16.mzl"}) {
    SCOPED_TRACE(name);
    Opened narrow(splitPath(name));
    Opened wide(splitPath(name), true);
    ASSERT_TRUE(narrow.ok());
    ASSERT_TRUE(wide.ok()) << ::testing::PrintToString(wide.host().errors());
    const Catalogue a = narrow.catalogue();
    const Catalogue b = wide.catalogue();
    EXPECT_EQ(std::memcmp(&a.file, &b.file, sizeof(a.file)), 0);
    ASSERT_EQ(a.streams.size(), b.streams.size());
    for (size_t k = 0; k < a.streams.size(); ++k)
      EXPECT_EQ(std::memcmp(&a.streams[k], &b.streams[k], sizeof(stream_info_struct)), 0) << k;
  }
}

TEST(SplitPush, DeliversTheConcatenationOfThePartsDeliveries) {
  const Options options[] = {{0, false}, {0, true}, {65536, true}};
  for (const SplitCase& c : splitCases()) {
    for (const Options& o : options) {
      SCOPED_TRACE(std::string(c.list) + " buffer " + std::to_string(o.bufferSize) +
                   (o.convert ? " converted" : " raw"));
      size_t streams = 0;
      {
        Opened list(splitPath(c.list));
        ASSERT_TRUE(list.ok());
        streams = list.catalogue().streams.size();
      }
      std::vector<Delivery> expected(streams);
      for (const char* part : c.parts) {
        const std::vector<Delivery> got = deliverAll(splitPath(part), o, streams);
        ASSERT_EQ(got.size(), streams) << part;
        for (size_t k = 0; k < streams; ++k) expected[k].append(got[k]);
      }
      const std::vector<Delivery> whole = deliverAll(splitPath(c.list), o, streams);
      ASSERT_EQ(whole.size(), streams);
      for (size_t k = 0; k < streams; ++k) {
        SCOPED_TRACE("stream " + std::to_string(k));
        EXPECT_FALSE(expected[k].bytes.empty());
        EXPECT_EQ(whole[k].bytes.size(), expected[k].bytes.size());
        EXPECT_TRUE(whole[k].bytes == expected[k].bytes);
        EXPECT_EQ(whole[k].lengths, expected[k].lengths);
        // Times count from the start of the part that holds the sample.
        EXPECT_EQ(whole[k].pts, expected[k].pts);
      }
    }
  }
}

// After the end of the last part, pushing gives 0 every time.
TEST(SplitPush, EndOfTheLastPartIsTheEnd) {
  Opened list(splitPath("aac_only.MZL"));
  ASSERT_TRUE(list.ok());
  std::vector<CaptureBufstream> captures(1);
  const int parser = list.parserWithAllStreams({}, captures);
  ASSERT_EQ(list.pushToEnd(parser), 0);
  const size_t delivered = captures[0].bytes.size();
  EXPECT_EQ(mp4DemuxPush(list.instance(), parser), 0);
  EXPECT_EQ(mp4DemuxPush(list.instance(), parser), 0);
  EXPECT_EQ(captures[0].bytes.size(), delivered);
  EXPECT_TRUE(list.host().errors().empty());
}

// A parser that sleeps inside a later part wakes there and goes on with its next byte.
TEST(SplitPush, SleepAndWakeInsideALaterPart) {
  const std::vector<Delivery> whole = deliverAll(splitPath("aac_only.MZL"), {16384, false}, 1);
  ASSERT_EQ(whole.size(), 1u);
  Opened list(splitPath("aac_only.MZL"));
  ASSERT_TRUE(list.ok());
  std::vector<CaptureBufstream> captures(1);
  const int parser = list.parserWithAllStreams({16384, false}, captures);
  // Sleep after every push, so that some sleeps fall into the second and third parts.
  int r = 0;
  int pushes = 0;
  while ((r = mp4DemuxPush(list.instance(), parser)) > 0 && ++pushes < 100000) {
    ASSERT_EQ(mp4DemuxSleepParser(list.instance(), parser), 0);
    ASSERT_EQ(mp4DemuxWakeParser(list.instance(), parser), 0) << ::testing::PrintToString(list.host().errors());
  }
  EXPECT_EQ(r, 0) << ::testing::PrintToString(list.host().errors());
  EXPECT_GT(pushes, 6);  // several pushes per part
  EXPECT_TRUE(captures[0].bytes == whole[0].bytes);
  EXPECT_EQ(deliveryOf(captures[0]).lengths, whole[0].lengths);
}

// In pull mode the units of every part come out of the fifo one after the other.
// Disabled: the pull routine feeds without the change of part that a push makes first, so it ends
// after the first part (reported to the parsers side; enable once the routine changes part).
TEST(SplitPull, PullsThroughEveryPart) {
  const std::vector<Delivery> pushed = deliverAll(splitPath("aac_only.MZL"), {}, 1);
  ASSERT_EQ(pushed.size(), 1u);
  Opened list(splitPath("aac_only.MZL"));
  ASSERT_TRUE(list.ok());
  CaptureBufstream host;
  mp4dmux_parser_settings s{};
  s.pull_mode = 1;
  const int parser = mp4DemuxNewParser(list.instance(), &s);
  ASSERT_GT(parser, 0);
  mp4dmux_stream_settings add{};
  add.stream_number = 0;
  add.info_bs = host.bs();
  ASSERT_EQ(mp4DemuxAddStream(list.instance(), parser, &add), 0);
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> lengths;
  bool end = false;
  for (int i = 0; i < 100000 && !end; ++i) {
    unit_info_struct u{};
    ASSERT_EQ(host.table.info(host.bs(), 0, MP4DMUX_UNIT_INFO_ID, &u, sizeof u), 0)
        << ::testing::PrintToString(list.host().errors());
    end = value(u.end_of_stream) != 0;
    if (end) break;
    const uint8_t* data = value(u.data);
    ASSERT_NE(data, nullptr);
    bytes.insert(bytes.end(), data, data + value(u.length));
    lengths.push_back(value(u.length));
  }
  EXPECT_TRUE(end);
  EXPECT_TRUE(bytes == pushed[0].bytes);
  EXPECT_EQ(lengths, pushed[0].lengths);
}

struct SeekResult {
  int result = 1;
  seek_info_struct info{};
  std::vector<Delivery> after;  // what pushing to the end delivers after the seek
};

SeekResult seekAndPush(const std::string& path, int32_t stream, uint64_t sample, bool toTarget,
                       size_t streams) {
  SeekResult r;
  Opened f(path);
  if (!f.ok()) {
    ADD_FAILURE() << path;
    return r;
  }
  std::vector<CaptureBufstream> captures(streams);
  const int parser = f.parserWithAllStreams({}, captures);
  // Start somewhere else first, so that the seek has to move the parser back across parts.
  for (int i = 0; i < 3; ++i) EXPECT_GT(mp4DemuxPush(f.instance(), parser), 0);
  for (CaptureBufstream& bs : captures) {
    bs.bytes.clear();
    bs.units.clear();
  }
  r.info.parser_number = parser;
  r.info.stream_number = stream;
  r.info.sample_number = sample;
  r.info.seek_to_target = toTarget ? 1 : 0;
  r.result = mp4DemuxSeek(f.instance(), &r.info);
  EXPECT_EQ(r.result, 0) << ::testing::PrintToString(f.host().errors());
  EXPECT_EQ(f.pushToEnd(parser), 0) << ::testing::PrintToString(f.host().errors());
  for (const CaptureBufstream& bs : captures) r.after.push_back(deliveryOf(bs));
  return r;
}

TEST(SplitSeek, IntoALaterPartCountsTheEarlierPartsSamples) {
  struct Case {
    const char* list;
    std::vector<const char*> parts;
    int32_t stream;
    uint64_t sample;  // over the whole list
    bool toTarget;
  } const cases[] = {
      {"h264_aac.mzl", {"h264_aac_seg1.mp4", "h264_aac_seg2.mp4"}, 0, 30, false},  // non-sync video
      {"h264_aac.mzl", {"h264_aac_seg1.mp4", "h264_aac_seg2.mp4"}, 0, 30, true},
      {"h264_aac.mzl", {"h264_aac_seg1.mp4", "h264_aac_seg2.mp4"}, 0, 25, false},  // the second segment's first
      {"h264_aac.mzl", {"h264_aac_seg1.mp4", "h264_aac_seg2.mp4"}, 1, 50, false},  // audio
      {"h264_aac.mzl", {"h264_aac_seg1.mp4", "h264_aac_seg2.mp4"}, 0, 10, false},  // first part
      {"aac_only.MZL", {"aac_only_seg1.m4a", "aac_only_seg2.m4a", "aac_only_seg3.m4a"}, 0, 60, true},
      {"aac_only.MZL", {"aac_only_seg1.m4a", "aac_only_seg2.m4a", "aac_only_seg3.m4a"}, 0, 71, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " stream " + std::to_string(c.stream) + " sample " +
                 std::to_string(c.sample) + (c.toTarget ? " to target" : " to sync"));
    // The part that holds the sample, its number there and the samples before the part.
    size_t streams = 0;
    std::vector<uint64_t> counts;
    for (const char* part : c.parts) {
      Opened alone(splitPath(part));
      ASSERT_TRUE(alone.ok());
      const Catalogue cat = alone.catalogue();
      streams = cat.streams.size();
      counts.push_back(value(cat.streams[static_cast<size_t>(c.stream)].sample_count));
    }
    size_t k = 0;
    uint64_t before = 0;
    while (k < counts.size() && c.sample - before >= counts[k]) before += counts[k++];
    ASSERT_LT(k, counts.size());

    const SeekResult whole = seekAndPush(splitPath(c.list), c.stream, c.sample, c.toTarget, streams);
    const SeekResult alone = seekAndPush(splitPath(c.parts[k]), c.stream, c.sample - before, c.toTarget, streams);
    ASSERT_EQ(whole.result, 0);
    ASSERT_EQ(alone.result, 0);
    EXPECT_EQ(value(whole.info.sync_display_index), value(alone.info.sync_display_index) + before);
    EXPECT_EQ(value(whole.info.sync_decode_index), value(alone.info.sync_decode_index) + before);
    EXPECT_EQ(value(whole.info.target_display_index), value(alone.info.target_display_index) + before);
    EXPECT_EQ(value(whole.info.target_decode_index), value(alone.info.target_decode_index) + before);
    EXPECT_EQ(value(whole.info.target_display_index), c.sample);
    EXPECT_EQ(value(whole.info.sync_pts), value(alone.info.sync_pts));
    EXPECT_EQ(value(whole.info.target_pts), value(alone.info.target_pts));
    EXPECT_LE(value(whole.info.sync_display_index), value(whole.info.target_display_index));

    // Pushing on delivers the rest of that part, then every later part whole.
    std::vector<Delivery> expected = alone.after;
    for (size_t later = k + 1; later < c.parts.size(); ++later) {
      const std::vector<Delivery> got = deliverAll(splitPath(c.parts[later]), {}, streams);
      ASSERT_EQ(got.size(), streams);
      for (size_t s = 0; s < streams; ++s) expected[s].append(got[s]);
    }
    ASSERT_EQ(whole.after.size(), streams);
    for (size_t s = 0; s < streams; ++s) {
      SCOPED_TRACE("delivered stream " + std::to_string(s));
      EXPECT_FALSE(whole.after[s].bytes.empty());
      EXPECT_TRUE(whole.after[s].bytes == expected[s].bytes);
      EXPECT_EQ(whole.after[s].lengths, expected[s].lengths);
      EXPECT_EQ(whole.after[s].pts, expected[s].pts);
    }
  }
}

// After the end of the last part a seek back into the first part delivers everything again.
TEST(SplitSeek, BackFromTheEndIntoTheFirstPart) {
  const std::vector<Delivery> once = deliverAll(splitPath("h264_aac.mzl"), {}, 2);
  ASSERT_EQ(once.size(), 2u);
  Opened list(splitPath("h264_aac.mzl"));
  ASSERT_TRUE(list.ok());
  std::vector<CaptureBufstream> captures(2);
  const int parser = list.parserWithAllStreams({}, captures);
  ASSERT_EQ(list.pushToEnd(parser), 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    seek_info_struct seek{};
    ASSERT_TRUE(seekToFirstSample(list, parser, captures, seek));
    EXPECT_EQ(value(seek.sync_display_index), 0u);
    EXPECT_EQ(value(seek.target_pts), 0);
    ASSERT_EQ(list.pushToEnd(parser), 0);
    expectDeliveries(captures, once);
  }
}

TEST(SplitSeek, SampleNumbersEndAtTheTotal) {
  Opened list(splitPath("h264_aac.mzl"));
  ASSERT_TRUE(list.ok());
  const Catalogue cat = list.catalogue();
  std::vector<CaptureBufstream> captures(cat.streams.size());
  const int parser = list.parserWithAllStreams({}, captures);
  for (size_t k = 0; k < cat.streams.size(); ++k) {
    const uint64_t total = value(cat.streams[k].sample_count);
    seek_info_struct last{};
    last.parser_number = parser;
    last.stream_number = static_cast<int32_t>(k);
    last.sample_number = total - 1;
    EXPECT_EQ(mp4DemuxSeek(list.instance(), &last), 0) << k;
    EXPECT_EQ(value(last.target_display_index), total - 1);
    list.host().clearMessages();
    seek_info_struct beyond = last;
    beyond.sample_number = total;
    EXPECT_EQ(mp4DemuxSeek(list.instance(), &beyond), 1);
    EXPECT_EQ(list.host().errors(), std::vector<std::string>{"Invalid seek sample"});
  }
}

// A part that cannot be opened when the parser reaches it leaves the parser without a file
// handle. A later seek back into the first part must open that part again rather than position a
// handle that is gone; the list then delivers from the start as if nothing had happened.
TEST(SplitSeek, AfterAPartFailedToOpenTheSeekOpensItsPartAgain) {
  namespace fs = std::filesystem;
  const std::vector<Delivery> once = deliverAll(splitPath("h264_aac.mzl"), {}, 2);
  ASSERT_EQ(once.size(), 2u);
  const fs::path dir = fs::temp_directory_path() / ("mp4demux-split-reopen-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const char* name : {"h264_aac.mzl", "h264_aac_seg1.mp4", "h264_aac_seg2.mp4"}) {
    fs::copy_file(splitPath(name), dir / name, fs::copy_options::overwrite_existing);
  }
  {
    Opened list((dir / "h264_aac.mzl").string());
    ASSERT_TRUE(list.ok());
    std::vector<CaptureBufstream> captures(2);
    const int parser = list.parserWithAllStreams({}, captures);
    // The second part goes away after the open: the move into it fails.
    fs::rename(dir / "h264_aac_seg2.mp4", dir / "away.mp4");
    EXPECT_LE(list.pushToEnd(parser), 0);
    fs::rename(dir / "away.mp4", dir / "h264_aac_seg2.mp4");
    seek_info_struct seek{};
    ASSERT_TRUE(seekToFirstSample(list, parser, captures, seek));
    ASSERT_EQ(list.pushToEnd(parser), 0);
    expectDeliveries(captures, once);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace mp4demux::test
