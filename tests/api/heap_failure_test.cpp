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

}  // namespace
}  // namespace mp4demux::test
