// Time stamps. Inside the engine every time is an integer in its track's own units (the media
// timescale, or the sample rate of PCM audio); the host sees 27 MHz ticks. The one conversion
// between them is exact: ticks x 27,000,000 / timescale in 128-bit arithmetic, truncated toward
// zero, so that the same sample gets the same time wherever it is reported.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <numeric>

namespace mp4demux {

// The host's clock.
inline constexpr uint32_t kTicksPerSecond = 27000000;

// No time: given for the later pieces of a sample and wherever the engine has no time.
inline constexpr int64_t kNoTime = std::numeric_limits<int64_t>::max();

namespace detail {
// |units| x 27,000,000 / timescale, truncated; false when it does not fit in 64 bits. Split into
// quotient and remainder so that no product exceeds 64 bits (32-bit targets have no 128-bit type).
constexpr bool scaleMagnitude(uint64_t units, uint32_t timescale, uint64_t* out) {
  const uint64_t q = units / timescale;
  const uint64_t r = units % timescale;  // < 2^32, so r x 27e6 < 2^57
  uint64_t whole = 0;
  if (__builtin_mul_overflow(q, uint64_t{kTicksPerSecond}, &whole)) return false;
  return !__builtin_add_overflow(whole, r * kTicksPerSecond / timescale, out);
}

// A signed count of units through `scale` (a scaling of magnitudes as scaleMagnitude's),
// truncated toward zero and saturating at the ends of 64 bits.
template <typename Scale>
constexpr int64_t signedTicks(int64_t units, Scale scale) {
  const bool negative = units < 0;
  const uint64_t magnitude = negative ? uint64_t{0} - static_cast<uint64_t>(units)
                                      : static_cast<uint64_t>(units);
  uint64_t m = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (!scale(magnitude, &m) || m > limit)
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return negative ? static_cast<int64_t>(uint64_t{0} - m) : static_cast<int64_t>(m);
}

// A span through `scale`, saturating to 32 bits.
template <typename Scale>
constexpr uint32_t spanTicks(uint64_t units, Scale scale) {
  uint64_t m = 0;
  if (!scale(units, &m) || m > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(m);
}
}  // namespace detail

// `units` of a clock running at `timescale` per second, in 27 MHz ticks, truncated toward zero.
// A timescale of 0 has no clock: 0. Results beyond 64 bits saturate.
constexpr int64_t ticksFromUnits(int64_t units, uint32_t timescale) {
  if (timescale == 0) return 0;
  return detail::signedTicks(units, [timescale](uint64_t u, uint64_t* out) {
    return detail::scaleMagnitude(u, timescale, out);
  });
}

// The same for a non-negative span, saturating to 32 bits (sample durations).
constexpr uint32_t ticks32FromUnits(uint64_t units, uint32_t timescale) {
  if (timescale == 0) return 0;
  return detail::spanTicks(units, [timescale](uint64_t u, uint64_t* out) {
    return detail::scaleMagnitude(u, timescale, out);
  });
}

static_assert(ticksFromUnits(1, 30) == 900000);
static_assert(ticksFromUnits(-1, 30) == -900000);
static_assert(ticksFromUnits(1, 7) == 3857142);
static_assert(ticksFromUnits(-1, 7) == -3857142);
static_assert(ticksFromUnits(60, 600) == 2700000);

// The same conversions for one timescale, prepared once: 27,000,000 / timescale is reduced to
// num / den, and the usual timescales (90000, 48000, 30000, 12288, 600 ...) leave a power of two
// for den, so that a conversion is a multiplication and a shift where ticksFromUnits divides
// twice. Every result equals ticksFromUnits' and ticks32FromUnits' for the same timescale.
class TickScale {
 public:
  constexpr TickScale() = default;
  constexpr explicit TickScale(uint32_t timescale) : timescale_(timescale) {
    if (timescale == 0) return;
    const uint32_t common = std::gcd(kTicksPerSecond, timescale);
    num_ = kTicksPerSecond / common;
    den_ = timescale / common;
    if (std::has_single_bit(den_)) shift_ = std::countr_zero(den_);
  }
  constexpr uint32_t timescale() const { return timescale_; }

  constexpr int64_t ticks(int64_t units) const {
    if (den_ == 0) return 0;
    return detail::signedTicks(units, [this](uint64_t u, uint64_t* out) { return scale(u, out); });
  }
  constexpr uint32_t ticks32(uint64_t units) const {
    if (den_ == 0) return 0;
    return detail::spanTicks(units, [this](uint64_t u, uint64_t* out) { return scale(u, out); });
  }

 private:
  // units x num / den, truncated; false when it does not fit in 64 bits. The same split as
  // detail::scaleMagnitude: the remainder is below den < 2^32 and num < 2^25.
  constexpr bool scale(uint64_t units, uint64_t* out) const {
    const uint64_t q = shift_ >= 0 ? units >> shift_ : units / den_;
    const uint64_t r = shift_ >= 0 ? units & (den_ - 1) : units % den_;
    uint64_t whole = 0;
    if (__builtin_mul_overflow(q, uint64_t{num_}, &whole)) return false;
    const uint64_t part = shift_ >= 0 ? (r * num_) >> shift_ : r * num_ / den_;
    return !__builtin_add_overflow(whole, part, out);
  }

  uint32_t timescale_ = 0;
  uint32_t num_ = 0;
  uint32_t den_ = 0;  // 0: no clock
  int32_t shift_ = -1;  // den_ = 2^shift_; -1: den_ is not a power of two
};

static_assert(TickScale(90000).ticks(3003) == ticksFromUnits(3003, 90000));
static_assert(TickScale(44100).ticks(-1) == ticksFromUnits(-1, 44100));
static_assert(TickScale(7).ticks32(1) == ticks32FromUnits(1, 7));

// Seconds as a double, from an exact integer count of units.
constexpr double secondsFromUnits(int64_t units, uint32_t timescale) {
  return timescale == 0 ? 0.0 : static_cast<double>(units) / static_cast<double>(timescale);
}

}  // namespace mp4demux
