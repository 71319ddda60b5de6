// Settings and limits whose effect only shows on particular files or counts: the option to stop
// reading at the media data on a file whose movie box comes after it, a size update of the part a
// parser is reading in a split list whose part sizes come from the host, and the number of parsers
// that can exist at a time.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mp4demux.h"
#include "support/test_data.h"
#include "support/test_host.h"

namespace mp4demux::test {
namespace {

using Strings = std::vector<std::string>;

// ---- stop_at_media_data ----

// With the option set the top-level boxes after the first media data box are not read, so a file
// whose movie box follows its media data has no movie and fails to open; without the option it
// opens, and files with the movie in front open either way.
struct StopCase {
  const char* file;
  uint8_t stop;
  int open;
  Strings errors;
};

void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.file << " stop=" << int{c.stop};
}

class StopAtMediaDataTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopAtMediaDataTest, MovieAfterTheMediaData) {
  const StopCase& c = GetParam();
  TestHost host;
  mp4dmux_settings settings = fileModeSettings();
  settings.stop_at_media_data = c.stop;
  mp4dmux_instance* inst = host.create(settings);
  ASSERT_NE(inst, nullptr);
  const std::string path = dataPath(c.file);
  EXPECT_EQ(mp4DemuxOpen(inst, nullptr, path.c_str()), c.open);
  EXPECT_EQ(host.errors(), c.errors);
  if (c.open == 0) {
    file_info_struct info{};
    ASSERT_EQ(mp4DemuxGetFileInfo(inst, &info), 0);
    EXPECT_EQ(info.num_streams, 2);  // both files: H.264 and AAC
  }
  mp4DemuxFree(inst);
  EXPECT_EQ(host.liveAllocations(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Files, StopAtMediaDataTest,
                         ::testing::Values(StopCase{"h264_moovlast.mp4", 1, 1, {"Unknown file type"}},
                                           StopCase{"h264_moovlast.mp4", 0, 0, {}},
                                           StopCase{"h264_aac.mp4", 1, 0, {}},
                                           StopCase{"h264_aac.mp4", 0, 0, {}}));

// ---- mp4DemuxUpdateFilesize in a split list ----

// aac_only.MZL lists three parts of 6949, 6777 and 7143 bytes. With host file callbacks every part
// is first taken to have the size of settings.file_size, here 6000 bytes, which hides the end of
// every part's media data. The host tells the library each part's real size while the parser reads
// in it (the size of the part being read grows), and the stream comes out whole; a part that kept
// 6000 bytes would end the stream early.
TEST(UpdateFilesize, GrowsThePartBeingRead) {
  const std::string list = dataPath("split/aac_only.MZL");
  std::vector<uint8_t> whole;  // the stream, part by part
  std::vector<uint64_t> sizes;
  std::vector<size_t> samples;  // samples of the parts so far
  for (const char* part : {"split/aac_only_seg1.m4a", "split/aac_only_seg2.m4a", "split/aac_only_seg3.m4a"}) {
    const std::string path = dataPath(part);
    sizes.push_back(readFile(path).size());
    TestHost host;
    mp4dmux_instance* inst = host.create(fileModeSettings());
    ASSERT_EQ(mp4DemuxOpen(inst, nullptr, path.c_str()), 0);
    stream_info_struct info{};
    ASSERT_EQ(mp4DemuxGetStreamInfo(inst, &info, 0), 0);
    samples.push_back((samples.empty() ? 0 : samples.back()) + info.sample_count);
    const mp4dmux_parser_settings ps{};
    const int p = mp4DemuxNewParser(inst, &ps);
    CaptureBufstream bs;
    EXPECT_EQ(addCapture(inst, p, 0, bs), 0);
    while (mp4DemuxPush(inst, p) > 0) {
    }
    mp4DemuxFree(inst);
    whole.insert(whole.end(), bs.bytes.begin(), bs.bytes.end());
  }
  ASSERT_EQ(sizes, (std::vector<uint64_t>{6949, 6777, 7143}));
  constexpr uint64_t kFirstSize = 6000;

  TestHost host;
  HostFiles files;
  mp4dmux_settings settings = fileModeSettings();
  files.install(settings, kFirstSize);
  mp4dmux_instance* inst = host.create(settings);
  ASSERT_EQ(mp4DemuxOpen(inst, nullptr, list.c_str()), 0) << ::testing::PrintToString(host.errors());
  const mp4dmux_parser_settings ps{};
  const int p = mp4DemuxNewParser(inst, &ps);
  CaptureBufstream bs;
  ASSERT_EQ(addCapture(inst, p, 0, bs), 0);
  // Timed units are samples (a sample cut at a window comes in pieces, the later ones untimed).
  auto samplesDelivered = [&bs] {
    size_t n = 0;
    for (const unit_info_struct& u : bs.units) n += u.pts >= 0 ? 1 : 0;
    return n;
  };
  uint64_t total = 3 * kFirstSize;
  int r = 1;
  for (size_t part = 0; part < 3; ++part) {
    SCOPED_TRACE(part);
    // Into the part: until it has delivered a sample (the first part: before any push).
    for (int i = 0; i < 1000 && part > 0 && samplesDelivered() <= samples[part - 1]; ++i)
      ASSERT_GT(r = mp4DemuxPush(inst, p), 0);
    ASSERT_EQ(mp4DemuxUpdateFilesize(inst, p, sizes[part]), 0);
    total += sizes[part] - kFirstSize;
    file_info_struct info{};
    ASSERT_EQ(mp4DemuxGetFileInfo(inst, &info), 0);
    EXPECT_EQ(info.total_size, total);
  }
  for (int i = 0; i < 1000 && r > 0; ++i) r = mp4DemuxPush(inst, p);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(samplesDelivered(), samples.back());
  EXPECT_TRUE(bs.bytes == whole);
  EXPECT_EQ(host.errors(), Strings{});
  mp4DemuxFree(inst);
  EXPECT_EQ(host.liveAllocations(), 0u);
}

// ---- Parsers at a time ----

// Parser numbers run from 1 to 64, but every parser takes one of the 32 parsers of each part's
// engine: the 33rd parser at a time fails, and freeing one makes room for one more.
TEST(ParserCount, ThirtyTwoAtATime) {
  TestHost host;
  mp4dmux_instance* inst = host.create(fileModeSettings());
  ASSERT_NE(inst, nullptr);
  const std::string path = dataPath("split/h264_aac.mzl");
  ASSERT_EQ(mp4DemuxOpen(inst, nullptr, path.c_str()), 0);
  const mp4dmux_parser_settings ps{};
  for (int n = 1; n <= 32; ++n) ASSERT_EQ(mp4DemuxNewParser(inst, &ps), n);
  EXPECT_TRUE(host.errors().empty());
  EXPECT_EQ(mp4DemuxNewParser(inst, &ps), 0);
  EXPECT_EQ(host.errors(), Strings{"Unable to create an mp4 parser"});
  mp4DemuxFreeParser(inst, 7);
  EXPECT_EQ(mp4DemuxNewParser(inst, &ps), 7);
  mp4DemuxFree(inst);
  EXPECT_EQ(host.liveAllocations(), 0u);
}

}  // namespace
}  // namespace mp4demux::test
