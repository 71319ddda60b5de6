// Checked arithmetic for values that come from a file. Never multiply or add two file values inline:
// use these, and treat an empty result as a malformed or oversized file.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

namespace mp4demux {

template <typename T>
constexpr std::optional<T> checkedAdd(T a, T b) {
  static_assert(std::is_unsigned_v<T>);
  T r{};
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <typename T>
constexpr std::optional<T> checkedMul(T a, T b) {
  static_assert(std::is_unsigned_v<T>);
  T r{};
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Narrowing that refuses values the target type cannot hold.
template <typename To, typename From>
constexpr std::optional<To> checkedNarrow(From v) {
  To r{};
  if (__builtin_add_overflow(v, From{0}, &r)) return std::nullopt;
  return r;
}

// A double converted to int64 without undefined behaviour: NaN gives `nan`, values beyond the
// range saturate. Truncates toward zero like a C cast.
constexpr int64_t saturatingToInt64(double v, int64_t nan = 0) {
  if (v != v) return nan;
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

constexpr uint32_t saturatingToUint32(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

// The few places where 32-bit wrap-around is the intended behaviour (taking the low 32 bits of a
// wider value the way the file format or the host interface defines it) say so with this name.
constexpr uint32_t wrapToUint32(uint64_t v) { return static_cast<uint32_t>(v & 0xFFFFFFFFu); }

}  // namespace mp4demux
