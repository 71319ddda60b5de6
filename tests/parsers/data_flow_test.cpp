// The push loop: its growing window, the end and error states, sleep and wake, size updates and
// the first-read seek mark.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "api/instance.h"
#include "avc_fixture.h"
#include "parser_fixture.h"
#include "parsers/parser_context.h"

namespace mp4demux::test {
namespace {

using Strings = std::vector<std::string>;

class DataFlowTest : public OpenFileTest {
 protected:
  DemuxInstance& inner() { return *fromHandle(instance_); }
  ParserContext& parser(int number) { return *inner().parsers_[number - 1]; }
  // Writes `bytes` to the temporary file `name` and opens it on a new instance made with
  // `settings`.
  void openBytes(const char* name, const std::vector<uint8_t>& bytes,
                 const mp4dmux_settings& settings = fileModeSettings()) {
    fixturePath_ = writeTempFile(name, bytes);
    instance_ = host_.create(settings);
    ASSERT_NE(instance_, nullptr);
    ASSERT_EQ(mp4DemuxOpen(instance_, nullptr, fixturePath_.c_str()), 0)
        << ::testing::PrintToString(errors());
  }
  void openFixture(const std::vector<uint32_t>& sizes) {
    openBytes("parsers_avc_fixture.mp4", avcFile(sizes));
    host_.clearMessages();
  }
  std::string fixturePath_;
  HostFiles files;  // outlives the instance, which TearDown frees
};

// With start codes requested, a NAL unit must be whole in the fed window; one larger than the
// read buffer can never be, and every push fails without a message.
TEST_F(DataFlowTest, NalUnitLargerThanTheBufferFailsEveryPush) {
  openFixture({100000, 30});
  ParserOptions o;
  o.bufferSize = 65536;
  o.avcStartCodes = true;
  const int p = newParser(o);
  CaptureBufstream bs;
  ASSERT_EQ(addStream(p, 0, bs), 0);
  EXPECT_EQ(pushToEnd(p), -1);
  EXPECT_EQ(mp4DemuxPush(instance_, p), -1);
  EXPECT_EQ(mp4DemuxPush(instance_, p), -1);
  EXPECT_TRUE(errors().empty()) << ::testing::PrintToString(errors());
  const uint64_t position = parser(p).position_;
  EXPECT_EQ(mp4DemuxPush(instance_, p), -1);
  EXPECT_EQ(parser(p).position_, position);  // nothing consumed
}

// The file's last sample is declared `missing` bytes longer than the media data holds (a 'free'
// box follows the 'mdat'), and its NAL unit needs `missing / 2` of those bytes: the bytes up to the
// media data end, the read limit of a host parser, never hold the whole unit.
std::vector<uint8_t> lastNalPastTheMediaData(const std::vector<uint32_t>& sizes, uint32_t missing) {
  std::vector<uint8_t> file = avcFile(sizes);
  auto put32 = [&file](size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  const uint8_t stsz[] = {'s', 't', 's', 'z'};
  const auto type = std::search(file.begin(), file.end(), std::begin(stsz), std::end(stsz));
  // type, version and flags, constant size, count, then the entries
  const size_t lastEntry = static_cast<size_t>(type - file.begin()) + 16 + 4 * (sizes.size() - 1);
  put32(lastEntry, sizes.back() + missing);
  put32(file.size() - sizes.back(), sizes.back() - 4 + missing / 2);  // the NAL length field
  BoxWriter free;
  free.open("free").zeros(missing + 20).close();
  file.insert(file.end(), free.data(), free.data() + free.size());
  return file;
}

// The engine can never cut that unit, and no refill brings more: the push fails (as for a unit
// larger than the buffer) instead of offering the same bytes for ever, and a seek lets it go on.
TEST_F(DataFlowTest, NalUnitPastTheMediaDataEndFailsThePush) {
  openBytes("parsers_nal_past_mdat.mp4", lastNalPastTheMediaData({40, 50, 60}, 100));
  ParserOptions o;
  o.avcStartCodes = true;
  const int p = newParser(o);
  CaptureBufstream bs;
  ASSERT_EQ(addStream(p, 0, bs), 0);
  EXPECT_EQ(pushToEnd(p, 1000), -1);
  const size_t units = bs.units.size();
  EXPECT_GE(units, 2u);  // the samples before it were delivered
  EXPECT_EQ(mp4DemuxPush(instance_, p), -1);
  EXPECT_EQ(bs.units.size(), units);
  EXPECT_TRUE(errors().empty()) << ::testing::PrintToString(errors());

  seek_info_struct seek{};
  seek.parser_number = p;
  seek.stream_number = 0;
  seek.sample_number = 0;
  ASSERT_EQ(mp4DemuxSeek(instance_, &seek), 0) << ::testing::PrintToString(errors());
  EXPECT_GT(mp4DemuxPush(instance_, p), 0);
  EXPECT_GT(bs.units.size(), units);
}

// The read limit is the part's size when that is smaller than the media data end: a size that ends
// inside the last NAL unit fails the push the same way, and since no mark is set, a size update
// that raises the limit again lets pushing go on to the end.
TEST_F(DataFlowTest, RaisedReadLimitLetsAFailedPushGoOn) {
  const std::vector<uint32_t> sizes = {40, 50, 6000};
  const std::vector<uint8_t> bytes = avcFile(sizes);
  mp4dmux_settings settings = fileModeSettings();
  files.install(settings, bytes.size());
  openBytes("parsers_growing.mp4", bytes, settings);
  ParserOptions o;
  o.avcStartCodes = true;
  const int p = newParser(o);
  CaptureBufstream bs;
  ASSERT_EQ(addStream(p, 0, bs), 0);
  ASSERT_EQ(mp4DemuxUpdateFilesize(instance_, p, bytes.size() - 3000), 0);
  EXPECT_EQ(pushToEnd(p, 1000), -1);
  EXPECT_EQ(mp4DemuxPush(instance_, p), -1);
  ASSERT_EQ(mp4DemuxUpdateFilesize(instance_, p, bytes.size()), 0);
  EXPECT_EQ(pushToEnd(p, 1000), 0);
  EXPECT_TRUE(errors().empty()) << ::testing::PrintToString(errors());
  const auto units = annexBUnits(bs.bytes);
  const std::vector<uint8_t> last = avcSample(2, sizes[2]);
  ASSERT_FALSE(units.empty());
  EXPECT_TRUE(units.back() == std::vector<uint8_t>(last.begin() + 4, last.end()));
}

// The file with its 'mdat' header in the 64-bit form, declaring `declared` bytes: a box that
// claims more than the file holds, as a file cut while it was written does.
std::vector<uint8_t> withLargeMediaData(const std::vector<uint8_t>& file, uint64_t declared) {
  const uint8_t mdat[] = {'m', 'd', 'a', 't'};
  const uint8_t stco[] = {'s', 't', 'c', 'o'};
  const size_t type = static_cast<size_t>(std::search(file.begin(), file.end(), std::begin(mdat), std::end(mdat)) - file.begin());
  std::vector<uint8_t> out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(type - 4));
  BoxWriter header;
  header.u32(1).type("mdat").u32(static_cast<uint32_t>(declared >> 32)).u32(static_cast<uint32_t>(declared));
  out.insert(out.end(), header.data(), header.data() + header.size());
  out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(type + 4), file.end());
  // the chunk offset moves with the 8 bytes the header grew by
  const size_t entry = static_cast<size_t>(std::search(out.begin(), out.end(), std::begin(stco), std::end(stco)) - out.begin()) + 12;
  uint32_t offset = 0;
  for (size_t i = 0; i < 4; ++i) offset = offset << 8 | out[entry + i];
  offset += 8;
  for (size_t i = 0; i < 4; ++i) out[entry + i] = static_cast<uint8_t>(offset >> (24 - 8 * i));
  return out;
}

// Declared sizes beyond the file all demux the same, whether or not offset + size passes 2^64.
TEST_F(DataFlowTest, OverstatedMediaDataSizeReadsUpToTheFileEnd) {
  const std::vector<uint32_t> sizes = {40, 50, 60};
  for (const uint64_t declared : {uint64_t{1} << 32, uint64_t{1} << 63, uint64_t{0xFFFFFFFFFFFFFFF0u}}) {
    SCOPED_TRACE(declared);
    const std::string path = writeTempFile("parsers_large_mdat.mp4", withLargeMediaData(avcFile(sizes), declared));
    TestHost host;
    mp4dmux_instance* instance = host.create(fileModeSettings());
    ASSERT_NE(instance, nullptr);
    ASSERT_EQ(mp4DemuxOpen(instance, nullptr, path.c_str()), 0) << ::testing::PrintToString(host.errors());
    const mp4dmux_parser_settings ps = parserSettings();
    const int p = mp4DemuxNewParser(instance, &ps);
    CaptureBufstream bs;
    ASSERT_EQ(addCapture(instance, p, 0, bs), 0);
    int r = 0;
    for (int i = 0; i < 1000 && (r = mp4DemuxPush(instance, p)) > 0; ++i) {
    }
    EXPECT_EQ(r, 0);
    std::vector<uint8_t> want;
    for (size_t k = 0; k < sizes.size(); ++k) {
      const std::vector<uint8_t> sample = avcSample(k, sizes[k]);
      want.insert(want.end(), sample.begin(), sample.end());
    }
    EXPECT_TRUE(bs.bytes == want);
    mp4DemuxFree(instance);
  }
}

// The same in pull mode, whose routine runs the same feeding step: the pull fails.
TEST_F(DataFlowTest, NalUnitPastTheMediaDataEndFailsThePull) {
  openBytes("parsers_nal_past_mdat.mp4", lastNalPastTheMediaData({40, 50, 60}, 100));
  ParserOptions o;
  o.avcStartCodes = true;
  o.pull = true;
  const int p = newParser(o);
  CaptureBufstream bs;
  ASSERT_EQ(addStream(p, 0, bs), 0);
  unit_info_struct unit{};
  int r = 0;
  int pulls = 0;
  while (pulls < 100 && (r = bs.table.info(bs.bs(), 0, MP4DMUX_UNIT_INFO_ID, &unit, sizeof unit)) == 0) {
    ASSERT_EQ(unit.end_of_stream, 0) << "the end record before the last sample";
    ++pulls;
  }
  EXPECT_EQ(r, -1);
  EXPECT_GE(pulls, 2);
}

// The same file with a 2 MiB buffer: the window grows until the unit fits.
TEST_F(DataFlowTest, WindowGrowsUntilTheNalUnitFits) {
  openFixture({100000, 30});
  ParserOptions o;
  o.avcStartCodes = true;
  const int p = newParser(o);
  CaptureBufstream bs;
  ASSERT_EQ(addStream(p, 0, bs), 0);
  EXPECT_EQ(pushToEnd(p), 0);
  EXPECT_TRUE(errors().empty());
  const auto units = annexBUnits(bs.bytes);
  const std::vector<uint8_t> s0 = avcSample(0, 100000), s1 = avcSample(1, 30);
  const std::vector<uint8_t> nal0(s0.begin() + 4, s0.end()), nal1(s1.begin() + 4, s1.end());
  ASSERT_GE(units.size(), 2u);
  EXPECT_TRUE(units[units.size() - 1] == nal1);
  bool found = false;
  for (const auto& u : units) found = found || u == nal0;
  EXPECT_TRUE(found);
}

// Without the conversion a sample larger than the window goes out in pieces; only the first
// carries the sample's time.
TEST_F(DataFlowTest, LargeSampleIsDeliveredInPieces) {
  openFixture({100000, 30});
  ParserOptions o;
  o.bufferSize = 65536;
  const int p = newParser(o);
  CaptureBufstream bs;
  ASSERT_EQ(addStream(p, 0, bs), 0);
  EXPECT_EQ(pushToEnd(p), 0);
  std::vector<uint8_t> want = avcSample(0, 100000);
  const std::vector<uint8_t> s1 = avcSample(1, 30);
  want.insert(want.end(), s1.begin(), s1.end());
  EXPECT_TRUE(bs.bytes == want);
  ASSERT_GE(bs.units.size(), 3u);
  uint64_t first = 0;
  size_t k = 0;
  for (; first < 100000; ++k) {
    ASSERT_LT(k, bs.units.size());
    const int64_t pts = bs.units[k].pts;
    EXPECT_EQ(pts >= 0, k == 0) << k;
    first += uint32_t{bs.units[k].length};
  }
  EXPECT_EQ(first, 100000u);
  EXPECT_GT(k, 1u);
  EXPECT_GE(int64_t{bs.units[k].pts}, 0);  // the next sample has its time again
}

TEST_F(DataFlowTest, PushAfterTheEndKeepsReturningZero) {
  openFile("aac_only.m4a");
  const int p = newParser();
  CaptureBufstream bs;
  ASSERT_EQ(addStream(p, 0, bs), 0);
  EXPECT_EQ(pushToEnd(p), 0);
  const uint64_t calls = bs.copyCalls;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(mp4DemuxPush(instance_, p), 0);
  EXPECT_EQ(bs.copyCalls, calls);
  EXPECT_TRUE(errors().empty());
}

// Sleeping gives back the file and the data area; after waking, pushing continues with the next
// unconsumed byte, so the delivered stream is the same as without the pause.
TEST_F(DataFlowTest, SleepAndWakeInTheMiddleLoseNothing) {
  openFile("h264_aac.mp4");
  for (const int pushesBeforeSleep : {1, 5, 37, 120}) {
    SCOPED_TRACE(pushesBeforeSleep);
    ParserOptions o;
    o.bufferSize = 16384;  // smaller than the file: waking has to read the window again
    const int p = newParser(o);
    CaptureBufstream video, audio;
    ASSERT_EQ(addStream(p, 0, video), 0);
    ASSERT_EQ(addStream(p, 1, audio), 0);
    for (int i = 0; i < pushesBeforeSleep; ++i) ASSERT_GT(mp4DemuxPush(instance_, p), 0);
    const size_t bytesAwake = host_.liveBytes();
    ASSERT_EQ(mp4DemuxSleepParser(instance_, p), 0);
    EXPECT_EQ(host_.liveBytes(), bytesAwake - 16384);
    EXPECT_EQ(parser(p).fileHandle_, 0);
    EXPECT_EQ(mp4DemuxSleepParser(instance_, p), 0);  // already asleep: unchanged
    host_.clearMessages();
    EXPECT_EQ(mp4DemuxPush(instance_, p), -1);
    EXPECT_EQ(errors(), Strings{"Sleep mode is active"});
    ASSERT_EQ(mp4DemuxWakeParser(instance_, p), 0);
    EXPECT_EQ(host_.liveBytes(), bytesAwake);
    EXPECT_EQ(pushToEnd(p), 0);
    EXPECT_TRUE(video.bytes == rawSamples("h264_aac.mp4", 0));
    EXPECT_TRUE(audio.bytes == rawSamples("h264_aac.mp4", 1));
    mp4DemuxFreeParser(instance_, p);
  }
  EXPECT_EQ(errors(), Strings{"Sleep mode is active"});
}

TEST_F(DataFlowTest, WakeWithoutMemoryStaysAsleep) {
  openFile("h264_aac.mp4");
  ParserOptions o;
  o.bufferSize = 65536;
  const int p = newParser(o);
  CaptureBufstream audio;
  ASSERT_EQ(addStream(p, 1, audio), 0);
  for (int i = 0; i < 10; ++i) ASSERT_GT(mp4DemuxPush(instance_, p), 0);
  ASSERT_EQ(mp4DemuxSleepParser(instance_, p), 0);
  const size_t live = host_.liveAllocations();
  host_.failAllocation(1);
  EXPECT_EQ(mp4DemuxWakeParser(instance_, p), 1);
  EXPECT_EQ(errors(), Strings{"Unable to allocate 65536 bytes for file buffer"});
  EXPECT_EQ(host_.liveAllocations(), live);
  EXPECT_EQ(parser(p).fileHandle_, 0);
  EXPECT_EQ(mp4DemuxPush(instance_, p), -1);
  ASSERT_EQ(mp4DemuxWakeParser(instance_, p), 0);
  EXPECT_EQ(pushToEnd(p), 0);
  EXPECT_TRUE(audio.bytes == rawSamples("h264_aac.mp4", 1));
}

TEST_F(DataFlowTest, WakingAnAwakeParserChangesNothing) {
  openFile("h264_aac.mp4");
  const int p = newParser();
  ASSERT_GT(mp4DemuxPush(instance_, p), 0);
  const uint64_t position = parser(p).position_;
  const uint8_t* read = parser(p).readPtr_;
  EXPECT_EQ(mp4DemuxWakeParser(instance_, p), 0);
  EXPECT_EQ(parser(p).position_, position);
  EXPECT_EQ(parser(p).readPtr_, read);
  EXPECT_TRUE(errors().empty());
}

TEST_F(DataFlowTest, SleepingFreshParserWakesAtTheStart) {
  openFile("h264_aac.mp4");
  const int p = newParser();
  CaptureBufstream video;
  ASSERT_EQ(addStream(p, 0, video), 0);
  ASSERT_EQ(mp4DemuxSleepParser(instance_, p), 0);
  ASSERT_EQ(mp4DemuxWakeParser(instance_, p), 0);
  EXPECT_EQ(pushToEnd(p), 0);
  EXPECT_TRUE(video.bytes == rawSamples("h264_aac.mp4", 0));
}

TEST_F(DataFlowTest, UpdateFilesizeMeasuresTheFileItself) {
  openFile("h264_aac.mp4");
  const int p = newParser();
  const uint64_t size = readFile(path_).size();
  EXPECT_EQ(mp4DemuxUpdateFilesize(instance_, p, 0), 0);  // the given size is not used
  EXPECT_EQ(mp4DemuxUpdateFilesize(instance_, p, 5), 0);
  file_info_struct info{};
  ASSERT_EQ(mp4DemuxGetFileInfo(instance_, &info), 0);
  EXPECT_EQ(uint64_t{info.total_size}, size);
  EXPECT_DOUBLE_EQ(double{info.duration}, double{fileInfo_.duration});
  EXPECT_TRUE(errors().empty());
}

TEST_F(DataFlowTest, UpdateFilesizeOfAVanishedFileFails) {
  const std::string copy = writeTempFile("parsers_vanishing.mp4", readFile(dataPath("aac_only.m4a")));
  instance_ = host_.create(fileModeSettings());
  ASSERT_EQ(mp4DemuxOpen(instance_, nullptr, copy.c_str()), 0);
  const int p = newParser();
  ASSERT_GT(p, 0);
  ASSERT_EQ(std::remove(copy.c_str()), 0);
  host_.clearMessages();
  EXPECT_EQ(mp4DemuxUpdateFilesize(instance_, p, 100), 1);
  EXPECT_EQ(errors(), Strings{"Unable to get the size of the input file"});
}

TEST_F(DataFlowTest, UpdateFilesizeWithHostSizes) {
  mp4dmux_settings settings = fileModeSettings();
  const uint64_t size = readFile(dataPath("h264_aac.mp4")).size();
  files.install(settings, size);
  openFile("h264_aac.mp4", settings);
  const int p = newParser();
  EXPECT_EQ(mp4DemuxUpdateFilesize(instance_, p, 0), 1);
  EXPECT_EQ(errors(), Strings{"Invalid 0 file size"});
  EXPECT_EQ(mp4DemuxUpdateFilesize(instance_, p, size + 100), 0);
  file_info_struct info{};
  ASSERT_EQ(mp4DemuxGetFileInfo(instance_, &info), 0);
  EXPECT_EQ(uint64_t{info.total_size}, size + 100);
  // A larger size does not move the media data end: delivery is unchanged.
  CaptureBufstream audio;
  ASSERT_EQ(addStream(p, 1, audio), 0);
  EXPECT_EQ(pushToEnd(p), 0);
  EXPECT_TRUE(audio.bytes == rawSamples("h264_aac.mp4", 1));
}

TEST_F(DataFlowTest, FirstSplitReadPositionsTheFileBeforeTheNextRead) {
  mp4dmux_settings settings = fileModeSettings();
  files.install(settings, readFile(dataPath("h264_aac.mp4")).size());
  openFile("h264_aac.mp4", settings);
  const int p = newParser();
  CaptureBufstream video;
  ASSERT_EQ(addStream(p, 0, video), 0);
  int marker = 0;
  ASSERT_EQ(mp4DemuxSetFirstSplitRead(instance_, p, &marker), 0);
  EXPECT_EQ(inner().settings_.stream_context, &marker);
  EXPECT_EQ(parser(p).buffer_->firstReadSeek_, 1u);
  const uint64_t seeks = files.seekCalls;
  ASSERT_GT(mp4DemuxPush(instance_, p), 0);
  EXPECT_EQ(files.seekCalls, seeks + 1);
  EXPECT_EQ(parser(p).buffer_->firstReadSeek_, 0u);
  // A null value keeps the context.
  ASSERT_EQ(mp4DemuxSetFirstSplitRead(instance_, p, nullptr), 0);
  EXPECT_EQ(inner().settings_.stream_context, &marker);
  EXPECT_EQ(pushToEnd(p), 0);
  EXPECT_TRUE(video.bytes == rawSamples("h264_aac.mp4", 0));
  EXPECT_TRUE(errors().empty());
}

// A read that fails sets the error mark: the push fails, and so does every later one.
TEST_F(DataFlowTest, FailedReadFailsUntilASeek) {
  mp4dmux_settings settings = fileModeSettings();
  files.install(settings, readFile(dataPath("h264_aac.mp4")).size());
  openFile("h264_aac.mp4", settings);
  ParserOptions o;
  o.bufferSize = 16384;  // smaller than the file: reading goes on during the pushes
  const int p = newParser(o);
  CaptureBufstream audio;
  ASSERT_EQ(addStream(p, 1, audio), 0);
  ASSERT_GT(mp4DemuxPush(instance_, p), 0);
  files.failRead = true;
  EXPECT_EQ(pushToEnd(p), -1);
  EXPECT_EQ(mp4DemuxPush(instance_, p), -1);
  files.failRead = false;
  EXPECT_EQ(mp4DemuxPush(instance_, p), -1);
  seek_info_struct seek{};
  seek.parser_number = p;
  seek.stream_number = 1;
  ASSERT_EQ(mp4DemuxSeek(instance_, &seek), 0);
  audio.bytes.clear();
  EXPECT_EQ(pushToEnd(p), 0);
  EXPECT_TRUE(audio.bytes == rawSamples("h264_aac.mp4", 1));
}

}  // namespace
}  // namespace mp4demux::test
