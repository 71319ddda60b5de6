// Readers of configuration records held in memory: byte fields (ByteCursor) and bit fields
// (FieldReader, most significant bit first, over BitReader). Both never read outside their span and
// never fail loudly: a read past the end gives 0 and sets ok() to false for good. The span belongs to
// the caller and must outlive the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "esparse/bit_reader.h"

namespace mp4demux {

class ByteCursor {
 public:
  explicit ByteCursor(std::span<const uint8_t> data) : data_(data) {}

  uint8_t u8() { return static_cast<uint8_t>(take(1)); }
  uint16_t u16() { return static_cast<uint16_t>(take(2)); }
  uint32_t u24() { return static_cast<uint32_t>(take(3)); }
  uint32_t u32() { return static_cast<uint32_t>(take(4)); }
  // The next n bytes, or an empty span (and ok() false) when fewer are left.
  std::span<const uint8_t> bytes(size_t n) {
    if (!ok_ || n > remaining()) {
      ok_ = false;
      return {};
    }
    const std::span<const uint8_t> out = data_.subspan(position_, n);
    position_ += n;
    return out;
  }
  size_t remaining() const { return ok_ ? data_.size() - position_ : 0; }
  size_t position() const { return position_; }
  std::span<const uint8_t> rest() const { return ok_ ? data_.subspan(position_) : std::span<const uint8_t>{}; }
  bool ok() const { return ok_; }

 private:
  uint64_t take(size_t n) {
    if (!ok_ || n > remaining()) {
      ok_ = false;
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | data_[position_ + i];
    position_ += n;
    return v;
  }

  std::span<const uint8_t> data_;
  size_t position_ = 0;
  bool ok_ = true;
};

// Bit fields with the count of bits consumed, which the records need for their alignment rules and
// for "bits left" tests (ISO/IEC 14496-3 bits_to_decode()). Blocks beyond 2^32 - 1 bytes are read as
// their first 2^32 - 1 bytes.
class FieldReader {
 public:
  explicit FieldReader(std::span<const uint8_t> data) {
    const size_t size = data.size() < kMaxBytes ? data.size() : kMaxBytes;
    sizeBits_ = 8 * static_cast<uint64_t>(size);
    reader_.attach(data.data(), static_cast<uint32_t>(size));
  }

  // n from 0 to 32; 0 once exhausted.
  uint32_t bits(int n) {
    if (n <= 0) return 0;
    if (!ok() || static_cast<uint64_t>(n) > bitsLeft()) {
      exhausted_ = true;
      return 0;
    }
    position_ += static_cast<uint64_t>(n);
    return reader_.readBits(n);
  }
  // n from 0 to 64.
  uint64_t bits64(int n) {
    if (n <= 32) return bits(n);
    const uint64_t high = bits(n - 32);
    return (high << 32) | bits(32);
  }
  bool flag() { return bits(1) != 0; }
  // ue(v), ISO/IEC 23008-2 9.2. A code of more than 31 leading zeros gives 0xFFFFFFFF (its suffix is
  // not read: no field of these records can hold such a value, so the caller refuses it anyway).
  uint32_t ue() {
    int zeros = 0;
    for (;;) {
      const uint32_t bit = bits(1);
      if (!ok()) return 0;
      if (bit != 0) break;
      if (++zeros > 31) return std::numeric_limits<uint32_t>::max();
    }
    if (zeros == 0) return 0;
    const uint32_t suffix = bits(zeros);
    return suffix + ((1u << zeros) - 1u);
  }
  // uvlc(), AV1 4.10.3: 32 or more leading zeros give 2^32 - 1 without a suffix.
  uint32_t uvlc() {
    int zeros = 0;
    for (;;) {
      const uint32_t bit = bits(1);
      if (!ok()) return 0;
      if (bit != 0) break;
      if (++zeros >= 32) return std::numeric_limits<uint32_t>::max();
    }
    if (zeros == 0) return 0;
    const uint32_t suffix = bits(zeros);
    return suffix + ((1u << zeros) - 1u);
  }
  void skip(uint64_t n) {
    if (!ok() || n > bitsLeft()) {
      exhausted_ = true;
      return;
    }
    for (uint64_t left = n; left > 0;) {
      const int step = left > 32 ? 32 : static_cast<int>(left);
      reader_.skipBits(step);
      left -= static_cast<uint64_t>(step);
    }
    position_ += n;
  }
  // To the next byte boundary of the block.
  void byteAlign() { skip((8 - position_ % 8) % 8); }

  uint64_t position() const { return position_; }
  uint64_t bitsLeft() const { return ok() ? sizeBits_ - position_ : 0; }
  bool ok() const { return !exhausted_ && !reader_.exhausted(); }

 private:
  static constexpr size_t kMaxBytes = std::numeric_limits<uint32_t>::max();
  BitReader reader_;
  uint64_t sizeBits_ = 0;
  uint64_t position_ = 0;
  bool exhausted_ = false;
};

}  // namespace mp4demux
