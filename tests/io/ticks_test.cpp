#include "io/ticks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace mp4demux {
namespace {

// The prepared conversion must give ticksFromUnits' result for every value: the timescales cover
// a reduced denominator of 1, of a power of two and of neither, a clock faster than the ticks and
// the ends of 32 bits; the values cover both signs, the ends of 64 bits, the points where the
// result stops fitting (it saturates) and random ones.
TEST(TickScaleTest, EveryTimescaleGivesTheDividingConversionsResults) {
  const uint32_t timescales[] = {0,     1,     7,     25,    600,   1000,     12288,    15360,     22050, 30000,
                                 44100, 48000, 90000, 96000, 27000000, 54000000, 2147483648u, 4294967295u};
  std::mt19937_64 random(19);
  for (const uint32_t ts : timescales) {
    SCOPED_TRACE(ts);
    const TickScale scale(ts);
    EXPECT_EQ(scale.timescale(), ts);
    std::vector<int64_t> values = {0, 1, -1, ts, -int64_t{ts}, int64_t{ts} - 1, int64_t{ts} + 1,
                                   std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
                                   std::numeric_limits<int64_t>::min() + 1};
    if (ts != 0) {
      // Around the largest magnitude whose ticks still fit in 63 bits.
      // Clocks faster than the ticks have no such point below 2^63: the largest values stand in.
      const double exact = static_cast<double>(INT64_MAX) / kTicksPerSecond * ts;
      const int64_t span = 3 * static_cast<int64_t>(ts);
      const int64_t edge = exact >= static_cast<double>(INT64_MAX - span) ? INT64_MAX - span : static_cast<int64_t>(exact);
      for (int64_t d = -3; d <= 3; ++d) {
        values.push_back(edge + d * static_cast<int64_t>(ts));
        values.push_back(-(edge + d * static_cast<int64_t>(ts)));
      }
    }
    for (int i = 0; i < 2000; ++i) {
      const uint64_t v = random();
      values.push_back(static_cast<int64_t>(v >> (v % 64)));  // every magnitude
      values.push_back(-static_cast<int64_t>(v >> (v % 63 + 1)));
    }
    for (const int64_t v : values) {
      ASSERT_EQ(scale.ticks(v), ticksFromUnits(v, ts)) << v;
      if (v >= 0) {
        ASSERT_EQ(scale.ticks32(static_cast<uint64_t>(v)), ticks32FromUnits(static_cast<uint64_t>(v), ts)) << v;
      }
    }
    // Durations past 32 bits of ticks saturate, and so does the largest.
    for (const uint64_t v : {uint64_t{UINT32_MAX}, uint64_t{UINT32_MAX} + 1, uint64_t{1} << 40, UINT64_MAX})
      ASSERT_EQ(scale.ticks32(v), ticks32FromUnits(v, ts)) << v;
  }
}

}  // namespace
}  // namespace mp4demux
