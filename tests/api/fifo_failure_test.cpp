// Pull-mode fifos that cannot be made. The fifos are plain memory from the C library's allocator,
// so this test program replaces malloc and calloc (forwarding to the C library's own functions) to
// refuse one chosen request. Sanitizer builds keep their own allocator: there the tests are skipped.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mp4demux.h"
#include "parsers/pull_fifo.h"
#include "support/test_data.h"
#include "support/test_host.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MD_REPLACED_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define MD_REPLACED_MALLOC 0
#endif
#endif
#ifndef MD_REPLACED_MALLOC
#define MD_REPLACED_MALLOC 1
#endif

namespace {

enum class CFunction { kMalloc, kCalloc };

// The request to refuse: the function, the byte count, and how many such requests pass first.
struct Refusal {
  bool armed = false;
  CFunction function = CFunction::kMalloc;
  size_t bytes = 0;
  int passFirst = 0;
  bool refused = false;
};
Refusal g_refusal;

}  // namespace

#if MD_REPLACED_MALLOC
namespace {

bool refuse(CFunction function, size_t bytes) {
  Refusal& r = g_refusal;
  if (!r.armed || r.function != function || r.bytes != bytes) return false;
  if (r.passFirst-- > 0) return false;
  r.armed = false;
  r.refused = true;
  return true;
}

}  // namespace

extern "C" void* __libc_malloc(size_t bytes);
extern "C" void* __libc_calloc(size_t count, size_t size);

extern "C" void* malloc(size_t bytes) {
  return refuse(CFunction::kMalloc, bytes) ? nullptr : __libc_malloc(bytes);
}
extern "C" void* calloc(size_t count, size_t size) {
  // count x size cannot wrap for the requests refused here; others go through unchanged.
  return refuse(CFunction::kCalloc, count * size) ? nullptr : __libc_calloc(count, size);
}
#endif

namespace mp4demux::test {
namespace {

using Strings = std::vector<std::string>;

struct FifoCase {
  const char* name;
  CFunction function;
  size_t bytes;
  int passFirst;
  const char* message;
};

void PrintTo(const FifoCase& c, std::ostream* os) {
  *os << c.name;
}

class FifoFailureTest : public ::testing::TestWithParam<FifoCase> {};

// The parser is not made and nothing of it stays (its engine parsers are deleted again, so the
// next parser is made as if the failed one had never been asked for).
TEST_P(FifoFailureTest, NewParserFailsCleanly) {
  if (!MD_REPLACED_MALLOC) GTEST_SKIP() << "the sanitizer's allocator cannot be replaced";
  const FifoCase& c = GetParam();
  TestHost host;
  mp4dmux_instance* inst = host.create(fileModeSettings());
  ASSERT_NE(inst, nullptr);
  const std::string path = dataPath("h264_aac.mp4");
  ASSERT_EQ(mp4DemuxOpen(inst, nullptr, path.c_str()), 0);
  const size_t baseline = host.liveAllocations();
  mp4dmux_parser_settings ps{};
  ps.pull_mode = 1;
  g_refusal = Refusal{true, c.function, c.bytes, c.passFirst, false};
  EXPECT_EQ(mp4DemuxNewParser(inst, &ps), 0);
  const bool refused = g_refusal.refused;
  g_refusal = Refusal{};
  EXPECT_TRUE(refused) << "the request was never made";
  EXPECT_EQ(host.errors(), Strings{c.message});
  EXPECT_EQ(host.liveAllocations(), baseline);

  host.clearMessages();
  const int p = mp4DemuxNewParser(inst, &ps);
  EXPECT_EQ(p, 1);
  CaptureBufstream bs;
  ASSERT_EQ(addCapture(inst, p, 1, bs), 0);
  unit_info_struct u;
  EXPECT_EQ(bs.table.info(bs.bs(), 0, MP4DMUX_UNIT_INFO_ID, &u, sizeof u), 0);
  EXPECT_GT(u.length, 0u);
  EXPECT_TRUE(host.errors().empty());
  mp4DemuxFree(inst);
  EXPECT_EQ(host.liveAllocations(), 0u);
}

constexpr char kStream[] = "Unable to create pull stream fifo";
constexpr char kUnits[] = "Unable to create pull units fifo";

// Each fifo is an object, a ring record and the ring block; the stream fifo is made first.
INSTANTIATE_TEST_SUITE_P(
    EveryBlock, FifoFailureTest,
    ::testing::Values(FifoCase{"stream_object", CFunction::kCalloc, sizeof(PullFifoObject), 0, kStream},
                      FifoCase{"stream_ring_record", CFunction::kCalloc, sizeof(PullFifo), 0, kStream},
                      FifoCase{"stream_ring", CFunction::kMalloc, kStreamFifoRing + kStreamFifoPad, 0,
                               kStream},
                      FifoCase{"units_object", CFunction::kCalloc, sizeof(PullFifoObject), 1, kUnits},
                      FifoCase{"units_ring_record", CFunction::kCalloc, sizeof(PullFifo), 1, kUnits},
                      FifoCase{"units_ring", CFunction::kMalloc, kUnitsFifoRing + kUnitsFifoPad, 0, kUnits}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mp4demux::test
