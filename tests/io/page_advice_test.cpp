#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "io/page_advice.h"

namespace mp4demux {
namespace {

// The advice must never change what a block holds: an advice that drops pages (the kernel then
// hands back zeros) would corrupt the index it is given. Blocks of every kind: large and aligned
// to nothing in particular, exactly at the threshold, smaller, empty.
TEST(PageAdviceTest, BlocksKeepTheirContents) {
  struct Case {
    const char* what;
    size_t bytes;
    size_t misalign;
  };
  const Case cases[] = {
      {"large, 8 bytes past an allocation", kLargeBlockBytes + (size_t{5} << 20) + 123, 8},
      {"at the threshold", kLargeBlockBytes, 0},
      {"below the threshold", size_t{3} << 20, 16},
      {"empty", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<uint8_t, decltype(&std::free)> raw(
        static_cast<uint8_t*>(std::malloc(c.bytes + c.misalign + 1)), &std::free);
    ASSERT_NE(raw, nullptr);
    uint8_t* block = raw.get() + c.misalign;
    for (size_t i = 0; i < c.bytes; ++i) block[i] = static_cast<uint8_t>(i * 131 + (i >> 12) + 1);
    adviseLargeBlock(block, c.bytes);
    size_t wrong = 0;
    for (size_t i = 0; i < c.bytes; ++i) {
      wrong += block[i] != static_cast<uint8_t>(i * 131 + (i >> 12) + 1) ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0u);
    // Still the program's memory: writable after the advice.
    if (c.bytes > 0) {
      block[c.bytes - 1] = 0x5A;
      EXPECT_EQ(block[c.bytes - 1], 0x5A);
    }
  }
  adviseLargeBlock(nullptr, kLargeBlockBytes * 2);  // nothing to advise: no effect, no fault
}

}  // namespace
}  // namespace mp4demux
