// Opening files through the public interface: name checks, the list-name rule, size and open
// failures, allocation failures at every step, and the catalogue's life across open and close.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mp4demux.h"
#include "parsers/parser_context.h"
#include "support/test_data.h"
#include "support/test_host.h"

namespace mp4demux::test {
namespace {

using Strings = std::vector<std::string>;

class FileOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = fileModeSettings();
    inst_ = host_.create(settings_);
    ASSERT_NE(inst_, nullptr);
    baseline_ = host_.liveAllocations();
  }
  void TearDown() override {
    mp4DemuxFree(inst_);
    EXPECT_EQ(host_.liveAllocations(), 0u);
    EXPECT_EQ(host_.strayFrees(), 0u);
  }
  // After a failed open nothing of it may be left.
  void expectNothingLeft() { EXPECT_EQ(host_.liveAllocations(), baseline_); }

  TestHost host_;
  mp4dmux_settings settings_{};
  mp4dmux_instance* inst_ = nullptr;
  size_t baseline_ = 0;
};

TEST_F(FileOpen, NarrowNameChecks) {
  const std::string tooLong(32768, 'a');
  const std::string longest(32767, 'a');
  struct Case {
    const char* name;
    std::string message;
  } const cases[] = {
      {nullptr, "Invalid filename parameter"},
      {"", "Invalid filename parameter"},
      {tooLong.c_str(), "Unable to handle filename length"},
      // The longest accepted name passes the checks and fails at its size.
      {longest.c_str(), "Unable to get the file size of file " + longest},
  };
  for (const Case& c : cases) {
    host_.clearMessages();
    EXPECT_EQ(mp4DemuxOpen(inst_, nullptr, c.name), 1);
    EXPECT_EQ(host_.errors(), Strings{c.message});
    expectNothingLeft();
  }
}

TEST_F(FileOpen, WideNameChecks) {
  std::vector<uint16_t> tooLong(32768, 'a');
  tooLong.push_back(0);
  std::vector<uint16_t> longest(32767, 'a');
  longest.push_back(0);
  const uint16_t empty[] = {0};
  const uint16_t loneSurrogate[] = {'a', 0xD800, '.', 'm', 'p', '4', 0};
  struct Case {
    const uint16_t* name;
    const char* message;
  } const cases[] = {
      {nullptr, "Invalid filename parameter"},
      {empty, "Invalid filename parameter"},
      {tooLong.data(), "Unable to handle filename length"},
      {longest.data(), "Unable to get the file size of the input file"},
      {loneSurrogate, "Unable to get the file size of the input file"},
  };
  for (const Case& c : cases) {
    host_.clearMessages();
    EXPECT_EQ(mp4DemuxOpenW(inst_, nullptr, c.name), 1);
    EXPECT_EQ(host_.errors(), Strings{c.message});
    expectNothingLeft();
  }
}

TEST_F(FileOpen, OnlyLowerOrUpperMzlMakesASplitList) {
  // Missing files: a list name fails at the list file, every other name at the MP4 file's size.
  struct Case {
    const char* name;
    bool list;
  } const cases[] = {
      {"/nonexistent/parts.mzl", true},  {"/nonexistent/parts.MZL", true},
      {"/nonexistent/parts.Mzl", false}, {"/nonexistent/parts.mzl.mp4", false},
      {"/nonexistent/noext", false},     {"/nonexistent/dir.mzl/file", false},
      {"/nonexistent/parts.mzlx", false},
  };
  for (const Case& c : cases) {
    host_.clearMessages();
    EXPECT_EQ(mp4DemuxOpen(inst_, nullptr, c.name), 1) << c.name;
    const std::string expected =
        c.list ? "MZL file not found" : std::string("Unable to get the file size of file ") + c.name;
    EXPECT_EQ(host_.errors(), Strings{expected}) << c.name;
    expectNothingLeft();
  }
  const std::vector<uint16_t> wideList = toUtf16("/nonexistent/parts.MZL");
  host_.clearMessages();
  EXPECT_EQ(mp4DemuxOpenW(inst_, nullptr, wideList.data()), 1);
  EXPECT_EQ(host_.errors(), Strings{"MZL file not found"});
}

TEST_F(FileOpen, AlreadyOpenKeepsTheFirstFile) {
  const std::string path = dataPath("h264_aac.mp4");
  ASSERT_EQ(mp4DemuxOpen(inst_, nullptr, path.c_str()), 0) << ::testing::PrintToString(host_.errors());
  file_info_struct first{};
  ASSERT_EQ(mp4DemuxGetFileInfo(inst_, &first), 0);
  const std::string other = dataPath("mpeg4.mp4");
  EXPECT_EQ(mp4DemuxOpen(inst_, nullptr, other.c_str()), 1);
  EXPECT_EQ(host_.errors(), Strings{"A file is already open"});
  file_info_struct still{};
  ASSERT_EQ(mp4DemuxGetFileInfo(inst_, &still), 0);
  EXPECT_EQ(std::memcmp(&first, &still, sizeof(first)), 0);
}

TEST_F(FileOpen, CloseThenOpenAgainGivesTheSameCatalogue) {
  const std::string path = dataPath("h264_aac.mp4");
  auto snapshot = [&](file_info_struct& file, std::vector<stream_info_struct>& streams) {
    ASSERT_EQ(mp4DemuxOpen(inst_, nullptr, path.c_str()), 0) << ::testing::PrintToString(host_.errors());
    ASSERT_EQ(mp4DemuxGetFileInfo(inst_, &file), 0);
    streams.resize(static_cast<size_t>(file.num_streams));
    for (int32_t i = 0; i < file.num_streams; ++i)
      ASSERT_EQ(mp4DemuxGetStreamInfo(inst_, &streams[static_cast<size_t>(i)], i), 0);
  };
  file_info_struct a{}, b{};
  std::vector<stream_info_struct> sa, sb;
  snapshot(a, sa);
  mp4DemuxClose(inst_);
  expectNothingLeft();
  file_info_struct afterClose{};
  EXPECT_EQ(mp4DemuxGetFileInfo(inst_, &afterClose), 1);
  EXPECT_EQ(host_.errors(), Strings{"A file is not open"});
  snapshot(b, sb);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0);
  ASSERT_EQ(sa.size(), sb.size());
  for (size_t i = 0; i < sa.size(); ++i) EXPECT_EQ(std::memcmp(&sa[i], &sb[i], sizeof(sa[i])), 0) << i;
}

TEST_F(FileOpen, CloseReleasesParsersWithTheFile) {
  const std::string path = dataPath("h264_aac.mp4");
  ASSERT_EQ(mp4DemuxOpen(inst_, nullptr, path.c_str()), 0);
  mp4dmux_parser_settings ps{};
  ps.buffer_size = 65536;
  EXPECT_EQ(mp4DemuxNewParser(inst_, &ps), 1);
  EXPECT_EQ(mp4DemuxNewParser(inst_, &ps), 2);
  mp4DemuxClose(inst_);
  expectNothingLeft();
  EXPECT_TRUE(host_.errors().empty());
  // The next open starts with an empty set of parsers.
  ASSERT_EQ(mp4DemuxOpen(inst_, nullptr, path.c_str()), 0);
  EXPECT_EQ(mp4DemuxNewParser(inst_, &ps), 1);
}

TEST_F(FileOpen, StreamNumberOutOfRange) {
  const std::string path = dataPath("h264_aac.mp4");
  ASSERT_EQ(mp4DemuxOpen(inst_, nullptr, path.c_str()), 0);
  stream_info_struct s{};
  EXPECT_EQ(mp4DemuxGetStreamInfo(inst_, &s, -1), 1);
  EXPECT_EQ(mp4DemuxGetStreamInfo(inst_, &s, 2), 1);
  EXPECT_EQ(mp4DemuxGetStreamInfo(inst_, &s, 1), 0);
  EXPECT_EQ(host_.errors(), (Strings{"Invalid stream number -1, range is 0 .. 2",
                                     "Invalid stream number 2, range is 0 .. 2"}));
}

TEST_F(FileOpen, FileThatIsNotMp4IsAnUnknownFileType) {
  const std::string path = dataPath("h264_aac.annexb.h264");
  EXPECT_EQ(mp4DemuxOpen(inst_, nullptr, path.c_str()), 1);
  EXPECT_EQ(host_.errors(), Strings{"Unknown file type"});
  expectNothingLeft();
}

TEST_F(FileOpen, EveryAllocationFailureFailsTheOpenCleanly) {
  // Fail the n-th allocation of the open for every n until the open succeeds. The first four are
  // the list, the name copy and the header reader's buffer record and data area; later ones belong
  // to the engine and the decoder configuration copies.
  const std::string path = dataPath("h264_aac.mp4");
  const std::string record = std::to_string(sizeof(BitstreamBuffer));
  const Strings firstSteps[] = {
      {"Unable to allocate memory for file list"},
      {"Unable to allocate memory for file name"},
      {"Unable to allocate " + record + " bytes for parser buffer", "Unable to create a bitstream buffer",
       "Unknown file type"},
      {"Unable to allocate 2097152 bytes for file buffer", "Unable to create a bitstream buffer",
       "Unknown file type"},
  };
  bool configCopyFailed = false;
  uint64_t n = 1;
  for (;; ++n) {
    ASSERT_LT(n, 10000u);
    host_.clearMessages();
    const uint64_t before = host_.mallocCalls();
    host_.failAllocation(n);
    const int result = mp4DemuxOpen(inst_, nullptr, path.c_str());
    host_.failAllocation(0);
    if (result == 0) break;
    expectNothingLeft();
    if (n <= 4) {
      EXPECT_EQ(host_.errors(), firstSteps[n - 1]) << n;
      continue;
    }
    ASSERT_FALSE(host_.errors().empty()) << n;
    EXPECT_EQ(host_.errors().back(), "Unknown file type") << n;
    const size_t requested = host_.requestedSizes()[before + n - 1];
    if (host_.errors().size() == 2) {
      EXPECT_EQ(host_.errors()[0],
                "Unable to allocate " + std::to_string(requested) + " bytes for decoder config info")
          << n;
      configCopyFailed = true;
    }
  }
  EXPECT_GT(n, 5u);
  EXPECT_TRUE(configCopyFailed);
  // After all those failures the instance opens normally.
  EXPECT_TRUE(host_.errors().empty());
  file_info_struct info{};
  EXPECT_EQ(mp4DemuxGetFileInfo(inst_, &info), 0);
  EXPECT_EQ(value(info.num_streams), 2);
}

TEST_F(FileOpen, EveryAllocationFailureFailsAListCleanlyWithFragmentsOn) {
  // With fragments on, each later part of a list is offered the first part's movie box (the media
  // segments after an initialisation segment have none of their own), read through a reader of
  // its own: an allocation that fails on the way fails the open with a message, and an open that
  // succeeds reports nothing.
  mp4DemuxFree(inst_);
  settings_.extensions = MP4DMUX_EXT_ALL;
  inst_ = host_.create(settings_);
  ASSERT_NE(inst_, nullptr);
  baseline_ = host_.liveAllocations();
  for (const char* name : {"split/h264_aac.mzl", "frag/dash/dash.mzl"}) {
    SCOPED_TRACE(name);
    const std::string path = dataPath(name);
    uint64_t n = 1;
    for (;; ++n) {
      ASSERT_LT(n, 10000u);
      host_.clearMessages();
      host_.failAllocation(n);
      const int result = mp4DemuxOpen(inst_, nullptr, path.c_str());
      host_.failAllocation(0);
      if (result == 0) {
        // The open got past every allocation it makes.
        EXPECT_TRUE(host_.errors().empty()) << n << ": " << ::testing::PrintToString(host_.errors());
        break;
      }
      expectNothingLeft();
      EXPECT_FALSE(host_.errors().empty()) << n;
    }
    file_info_struct info{};
    EXPECT_EQ(mp4DemuxGetFileInfo(inst_, &info), 0);
    EXPECT_GT(value(info.num_streams), 0);
    mp4DemuxClose(inst_);
  }
}

TEST_F(FileOpen, NonAsciiWideNameOpensTheFile) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("md_api_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path copy =
      dir / "t\xC3\xABst_\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.mp4";  // tëst_файл.mp4
  std::filesystem::copy_file(dataPath("h264_aac.mp4"), copy,
                             std::filesystem::copy_options::overwrite_existing);
  const std::vector<uint16_t> wide = toUtf16(copy.string());
  ASSERT_EQ(mp4DemuxOpenW(inst_, nullptr, wide.data()), 0) << ::testing::PrintToString(host_.errors());
  file_info_struct viaWide{};
  ASSERT_EQ(mp4DemuxGetFileInfo(inst_, &viaWide), 0);
  mp4DemuxClose(inst_);
  ASSERT_EQ(mp4DemuxOpen(inst_, nullptr, dataPath("h264_aac.mp4").c_str()), 0);
  file_info_struct viaNarrow{};
  ASSERT_EQ(mp4DemuxGetFileInfo(inst_, &viaNarrow), 0);
  EXPECT_EQ(std::memcmp(&viaWide, &viaNarrow, sizeof(viaWide)), 0);
  mp4DemuxClose(inst_);
  std::filesystem::remove_all(dir);
}

// ---- host file callbacks ----

class HostFileOpen : public ::testing::Test {
 protected:
  void open(const char* name, uint64_t size) {
    settings_ = fileModeSettings();
    files_.install(settings_, size);
    inst_ = host_.create(settings_);
    ASSERT_NE(inst_, nullptr);
    result_ = mp4DemuxOpen(inst_, nullptr, name);
  }
  void TearDown() override {
    mp4DemuxFree(inst_);
    EXPECT_EQ(host_.liveAllocations(), 0u);
    EXPECT_EQ(files_.openHandles(), 0u);
  }
  TestHost host_;
  HostFiles files_;
  mp4dmux_settings settings_{};
  mp4dmux_instance* inst_ = nullptr;
  int result_ = -1;
};

TEST_F(HostFileOpen, SizeComesFromTheSettingsAndTheFileFromTheCallbacks) {
  const std::string path = dataPath("h264_aac.mp4");
  open(path.c_str(), std::filesystem::file_size(path));
  ASSERT_EQ(result_, 0) << ::testing::PrintToString(host_.errors());
  EXPECT_EQ(files_.openedNames, Strings{path});
  EXPECT_EQ(files_.closeCalls, 1u);  // the header reader gave its handle back
  file_info_struct info{};
  ASSERT_EQ(mp4DemuxGetFileInfo(inst_, &info), 0);
  EXPECT_EQ(value(info.total_size), std::filesystem::file_size(path));
}

TEST_F(HostFileOpen, MissingFilePassesTheSizeStepAndFailsAtTheOpenCallback) {
  open("/nonexistent/file.mp4", 1000);
  EXPECT_EQ(result_, 1);
  EXPECT_EQ(host_.errors(), (Strings{"Unable to open input file", "Unknown file type"}));
}

TEST_F(HostFileOpen, WideNamesGoToTheWideOpenCallback) {
  settings_ = fileModeSettings();
  const std::string path = dataPath("mpeg4.mp4");
  files_.install(settings_, std::filesystem::file_size(path));
  inst_ = host_.create(settings_);
  ASSERT_NE(inst_, nullptr);
  const std::vector<uint16_t> wide = toUtf16(path);
  ASSERT_EQ(mp4DemuxOpenW(inst_, nullptr, wide.data()), 0) << ::testing::PrintToString(host_.errors());
  EXPECT_EQ(files_.openWCalls, 1u);
  EXPECT_EQ(files_.openCalls, 0u);
}

TEST_F(HostFileOpen, ReadFailureIsAnUnknownFileType) {
  files_.failRead = true;
  const std::string path = dataPath("h264_aac.mp4");
  open(path.c_str(), std::filesystem::file_size(path));
  EXPECT_EQ(result_, 1);
  EXPECT_EQ(host_.errors(), Strings{"Unknown file type"});
}

}  // namespace
// The open makes no sample index: the first push (or seek) of a parser does. An index that cannot
// be allocated there fails that push with its message and leaves everything as it was; a seek then
// tries again and delivery goes on from the sample sought, as it does on a file opened afresh.
TEST_F(FileOpen, TheSampleIndexIsMadeAtTheFirstPushOrSeek) {
  const std::string path = dataPath("h264_aac.mp4");
  ASSERT_EQ(mp4DemuxOpen(inst_, nullptr, path.c_str()), 0);
  auto deliverFrom = [&](uint64_t sample, bool failFirst, CaptureBufstream& video) {
    mp4dmux_parser_settings ps{};
    const int parser = mp4DemuxNewParser(inst_, &ps);
    EXPECT_EQ(parser, 1);
    mp4dmux_stream_settings add{};
    add.stream_number = 0;
    add.info_bs = video.bs();
    EXPECT_EQ(mp4DemuxAddStream(inst_, parser, &add), 0);
    host_.clearMessages();
    if (failFirst) {
      host_.failAllocation(1);
      EXPECT_EQ(mp4DemuxPush(inst_, parser), -1);
      host_.failAllocation(0);
      EXPECT_EQ(host_.errors(), std::vector<std::string>{"Unable to allocate memory for the sample index"});
      EXPECT_TRUE(video.bytes.empty());
      host_.clearMessages();
      host_.failAllocation(1);
      seek_info_struct refused{};
      refused.parser_number = parser;
      refused.stream_number = 0;
      refused.sample_number = sample;
      EXPECT_EQ(mp4DemuxSeek(inst_, &refused), 1);
      host_.failAllocation(0);
      EXPECT_EQ(host_.errors(), std::vector<std::string>{"Unable to allocate memory for the sample index"});
      host_.clearMessages();
    }
    seek_info_struct seek{};
    seek.parser_number = parser;
    seek.stream_number = 0;
    seek.sample_number = sample;
    EXPECT_EQ(mp4DemuxSeek(inst_, &seek), 0);
    int r = 0;
    for (int i = 0; i < 100000 && (r = mp4DemuxPush(inst_, parser)) > 0; ++i) {
    }
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(host_.errors().empty());
    mp4DemuxFreeParser(inst_, parser);
  };
  CaptureBufstream failed, fresh;
  deliverFrom(30, true, failed);
  mp4DemuxClose(inst_);
  ASSERT_EQ(mp4DemuxOpen(inst_, nullptr, path.c_str()), 0);
  deliverFrom(30, false, fresh);
  EXPECT_FALSE(fresh.bytes.empty());
  EXPECT_EQ(failed.bytes, fresh.bytes);
  EXPECT_EQ(failed.units.size(), fresh.units.size());
}

}  // namespace mp4demux::test
