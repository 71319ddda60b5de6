// Creation and release of the instance, its callback look-up and the catalogue queries' checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mp4demux.h"
#include "parsers/parser_context.h"
#include "support/test_host.h"

namespace mp4demux::test {
namespace {

using Strings = std::vector<std::string>;

TEST(Instance, NewAndFreeReleaseEverythingThroughTheHost) {
  TestHost host;
  const mp4dmux_settings settings = fileModeSettings();
  mp4dmux_instance* inst = host.create(settings);
  ASSERT_NE(inst, nullptr);
  EXPECT_GE(host.mallocCalls(), 1u);
  mp4DemuxFree(inst);
  EXPECT_EQ(host.liveAllocations(), 0u);
  EXPECT_EQ(host.strayFrees(), 0u);
  EXPECT_TRUE(host.errors().empty());
}

TEST(Instance, NullGetCallbackUsesTheCLibraryAndStaysSilent) {
  TestHost host;  // must never be called
  const mp4dmux_settings settings = fileModeSettings();
  mp4dmux_instance* inst = mp4DemuxNew(nullptr, &host, &settings);
  ASSERT_NE(inst, nullptr);
  file_info_struct info;
  EXPECT_EQ(mp4DemuxGetFileInfo(inst, &info), 1);  // a failure whose message goes nowhere
  EXPECT_EQ(mp4DemuxOpen(inst, nullptr, "/nonexistent/file.mp4"), 1);
  mp4DemuxFree(inst);
  EXPECT_EQ(host.callbackCalls(), 0u);
}

TEST(Instance, GetCallbackKnowingOnlyMallocGetsDefaultsForTheRest) {
  TestHost host;
  host.serveOnly({"malloc_ex"});
  const mp4dmux_settings settings = fileModeSettings();
  mp4dmux_instance* inst = host.create(settings);
  ASSERT_NE(inst, nullptr);
  EXPECT_EQ(host.mallocCalls(), 1u);  // the instance itself
  file_info_struct info;
  EXPECT_EQ(mp4DemuxGetFileInfo(inst, &info), 1);
  EXPECT_TRUE(host.errors().empty());  // messages are discarded
  mp4DemuxFree(inst);
  EXPECT_EQ(host.freeCalls(), 0u);  // released by the C library
  host.forgetAllocations();
}

TEST(Instance, NullSettingsAreReportedAndTheInstanceReleased) {
  TestHost host;
  EXPECT_EQ(host.create(nullptr), nullptr);
  EXPECT_EQ(host.errors(), Strings{"Invalid settings parameter"});
  EXPECT_EQ(host.mallocCalls(), 1u);
  EXPECT_EQ(host.freeCalls(), 1u);
  EXPECT_EQ(host.liveAllocations(), 0u);
}

TEST(Instance, FailedInstanceAllocationGivesNullWithoutMessage) {
  TestHost host;
  host.failAllocation(1);
  const mp4dmux_settings settings = fileModeSettings();
  EXPECT_EQ(host.create(settings), nullptr);
  EXPECT_TRUE(host.errors().empty());
  EXPECT_EQ(host.liveAllocations(), 0u);
}

TEST(Instance, StreamModeMakesTheSplitterBufferAndReleasesItOnFree) {
  TestHost host;
  mp4dmux_settings settings = fileModeSettings();
  settings.stream_mode = 1;
  mp4dmux_instance* inst = host.create(settings);
  ASSERT_NE(inst, nullptr);
  EXPECT_GE(host.liveBytes(), 2097152u);  // the buffer's default data area
  // Opening always fails in stream mode, silently, and leaves nothing behind.
  const size_t live = host.liveAllocations();
  EXPECT_EQ(mp4DemuxOpen(inst, nullptr, nullptr), 1);
  EXPECT_TRUE(host.errors().empty());
  EXPECT_EQ(host.liveAllocations(), live);
  mp4DemuxFree(inst);
  EXPECT_EQ(host.liveAllocations(), 0u);
}

TEST(Instance, SplitterBufferAllocationFailuresAreReportedInOrder) {
  struct Case {
    uint64_t failing;  // malloc_ex call that fails
    Strings messages;
  };
  const Case cases[] = {
      {2,
       {"Unable to allocate " + std::to_string(sizeof(BitstreamBuffer)) + " bytes for parser buffer",
        "Unable to create a splitter buffer"}},
      {3, {"Unable to allocate 2097152 bytes for file buffer", "Unable to create a splitter buffer"}},
  };
  for (const Case& c : cases) {
    TestHost host;
    mp4dmux_settings settings = fileModeSettings();
    settings.stream_mode = 1;
    host.failAllocation(c.failing);
    EXPECT_EQ(host.create(settings), nullptr) << c.failing;
    EXPECT_EQ(host.errors(), c.messages) << c.failing;
    EXPECT_EQ(host.liveAllocations(), 0u) << c.failing;
  }
}

TEST(Instance, EveryExportWithANullInstanceFailsWithoutCallingTheHost) {
  TestHost host;
  file_info_struct fileInfo{};
  stream_info_struct streamInfo{};
  mp4dmux_parser_settings parserSettings{};
  mp4dmux_stream_settings streamSettings{};
  seek_info_struct seek{};
  const uint16_t wide[] = {'a', 0};
  mp4DemuxFree(nullptr);
  mp4DemuxClose(nullptr);
  EXPECT_EQ(mp4DemuxOpen(nullptr, nullptr, "a.mp4"), 1);
  EXPECT_EQ(mp4DemuxOpenW(nullptr, nullptr, wide), 1);
  EXPECT_EQ(mp4DemuxGetFileInfo(nullptr, &fileInfo), 1);
  EXPECT_EQ(mp4DemuxGetStreamInfo(nullptr, &streamInfo, 0), 1);
  EXPECT_EQ(mp4DemuxNewParser(nullptr, &parserSettings), 0);
  mp4DemuxFreeParser(nullptr, 1);
  EXPECT_EQ(mp4DemuxAddStream(nullptr, 1, &streamSettings), 1);
  EXPECT_EQ(mp4DemuxRemoveStream(nullptr, 1, &streamSettings), 1);
  EXPECT_EQ(mp4DemuxSeek(nullptr, &seek), 1);
  EXPECT_EQ(mp4DemuxPush(nullptr, 1), -1);
  EXPECT_EQ(mp4DemuxWakeParser(nullptr, 1), 1);
  EXPECT_EQ(mp4DemuxSleepParser(nullptr, 1), 1);
  EXPECT_EQ(mp4DemuxUpdateFilesize(nullptr, 1, 100), 1);
  EXPECT_EQ(mp4DemuxSetFirstSplitRead(nullptr, 1, &host), 1);
  EXPECT_EQ(host.callbackCalls(), 0u);
}

TEST(Instance, QueriesCheckTheRecordBeforeTheOpenFile) {
  TestHost host;
  const mp4dmux_settings settings = fileModeSettings();
  mp4dmux_instance* inst = host.create(settings);
  ASSERT_NE(inst, nullptr);
  file_info_struct fileInfo;
  stream_info_struct streamInfo;
  EXPECT_EQ(mp4DemuxGetFileInfo(inst, nullptr), 1);
  EXPECT_EQ(mp4DemuxGetFileInfo(inst, &fileInfo), 1);
  EXPECT_EQ(mp4DemuxGetStreamInfo(inst, nullptr, 0), 1);
  EXPECT_EQ(mp4DemuxGetStreamInfo(inst, &streamInfo, 0), 1);
  EXPECT_EQ(host.errors(), (Strings{"Invalid file_info_struct paramater", "A file is not open",
                                    "Invalid stream_info_struct paramater", "A file is not open"}));
  mp4DemuxFree(inst);
  EXPECT_EQ(host.liveAllocations(), 0u);
}

}  // namespace
}  // namespace mp4demux::test
