// Failures of the library's own heap objects (engines, the dummy deliverer, the open-time reader
// and source), injected by replacing the nothrow operator new of this test program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "mp4demux.h"
#include "support/test_data.h"
#include "support/test_host.h"

namespace {

// 0: no failure; n > 0: the n-th nothrow allocation from now fails.
int g_nothrowCountdown = 0;

bool nothrowShouldFail() {
  if (g_nothrowCountdown <= 0) return false;
  return --g_nothrowCountdown == 0;
}

void* nothrowAllocate(std::size_t n) noexcept {
  if (nothrowShouldFail()) return nullptr;
  try {
    return ::operator new(n);
  } catch (...) {
    return nullptr;
  }
}

void* nothrowAllocateArray(std::size_t n) noexcept {
  if (nothrowShouldFail()) return nullptr;
  try {
    return ::operator new[](n);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return nothrowAllocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return nothrowAllocateArray(n);
}

namespace mp4demux::test {
namespace {

using Strings = std::vector<std::string>;

TEST(HeapFailure, DummyDelivererThatCannotBeMadeFailsNew) {
  TestHost host;
  const mp4dmux_settings settings = fileModeSettings();
  g_nothrowCountdown = 1;
  EXPECT_EQ(host.create(settings), nullptr);
  g_nothrowCountdown = 0;
  EXPECT_EQ(host.errors(), Strings{"Unable to create a dummy deliverer"});
  EXPECT_EQ(host.liveAllocations(), 0u);
}

TEST(HeapFailure, EveryObjectOfTheOpenThatCannotBeMadeFailsItCleanly) {
  TestHost host;
  const mp4dmux_settings settings = fileModeSettings();
  mp4dmux_instance* inst = host.create(settings);
  ASSERT_NE(inst, nullptr);
  const size_t baseline = host.liveAllocations();
  const std::string path = dataPath("h264_aac.mp4");
  int n = 1;
  for (;; ++n) {
    ASSERT_LT(n, 100000);
    host.clearMessages();
    g_nothrowCountdown = n;
    const int result = mp4DemuxOpen(inst, nullptr, path.c_str());
    const bool injected = g_nothrowCountdown == 0;
    g_nothrowCountdown = 0;
    if (result == 0) {
      EXPECT_FALSE(injected);  // an open that succeeds must not have swallowed a failure
      break;
    }
    EXPECT_EQ(host.liveAllocations(), baseline) << n;
    ASSERT_FALSE(host.errors().empty()) << n;
    EXPECT_EQ(host.errors().back(), "Unknown file type") << n;
    if (n == 1) {
      EXPECT_EQ(host.errors(), (Strings{"Unable to create a mp4 demuxer instance", "Unknown file type"}));
    }
  }
  EXPECT_GT(n, 2);
  mp4DemuxFree(inst);
  EXPECT_EQ(host.liveAllocations(), 0u);
}

// A stream's deliverer that cannot be made fails mp4DemuxAddStream with its message and leaves the
// stream as it was: not delivered (in pull mode the host's table keeps its own info entry). Adding
// it again works.
TEST(HeapFailure, DelivererThatCannotBeMadeFailsAddStream) {
  for (const uint8_t pull : {0, 1}) {
    SCOPED_TRACE(pull ? "pull mode" : "push mode");
    TestHost host;
    mp4dmux_instance* inst = host.create(fileModeSettings());
    ASSERT_NE(inst, nullptr);
    const std::string path = dataPath("h264_aac.mp4");
    ASSERT_EQ(mp4DemuxOpen(inst, nullptr, path.c_str()), 0);
    mp4dmux_parser_settings ps{};
    ps.pull_mode = pull;
    const int p = mp4DemuxNewParser(inst, &ps);
    ASSERT_GT(p, 0);
    CaptureBufstream bs;
    const auto hostInfo = bs.table.info;
    g_nothrowCountdown = 1;
    EXPECT_EQ(addCapture(inst, p, 1, bs), 1);
    EXPECT_EQ(g_nothrowCountdown, 0) << "the deliverer is the stream's only heap object";
    g_nothrowCountdown = 0;
    EXPECT_EQ(host.errors(), Strings{"Unable to create mp4 deliverer"});
    EXPECT_EQ(bs.table.info, hostInfo);
    if (!pull) {
      while (mp4DemuxPush(inst, p) > 0) {
      }
      EXPECT_EQ(bs.copyCalls, 0u);
      seek_info_struct s{};
      s.parser_number = p;
      s.stream_number = 1;
      ASSERT_EQ(mp4DemuxSeek(inst, &s), 0);
    }
    host.clearMessages();
    ASSERT_EQ(addCapture(inst, p, 1, bs), 0);
    if (pull) {
      unit_info_struct u;
      ASSERT_EQ(bs.table.info(bs.bs(), 0, MP4DMUX_UNIT_INFO_ID, &u, sizeof u), 0);
      EXPECT_GT(u.length, 0u);
    } else {
      while (mp4DemuxPush(inst, p) > 0) {
      }
      EXPECT_EQ(bs.units.size(), 88u);  // every AAC sample of the file
    }
    EXPECT_TRUE(host.errors().empty());
    mp4DemuxFree(inst);
    EXPECT_EQ(host.liveAllocations(), 0u);
  }
}

}  // namespace
}  // namespace mp4demux::test
