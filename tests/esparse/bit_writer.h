// Test-only writer of bit fields and Exp-Golomb codes, for building codec headers in the tests.
#pragma once

#include <cstdint>
#include <vector>

namespace mp4demux::testing {

class BitWriter {
 public:
  BitWriter& u(int n, uint64_t value) {
    for (int i = n - 1; i >= 0; --i) bit(static_cast<int>((value >> i) & 1u));
    return *this;
  }
  BitWriter& flag(bool b) { return u(1, b ? 1 : 0); }
  // ue(v): k leading zeros, a 1, then the k low bits of value + 1.
  BitWriter& ue(uint64_t value) {
    const uint64_t code = value + 1;
    int k = 0;
    while ((code >> (k + 1)) != 0) ++k;
    u(k, 0);
    return u(k + 1, code);
  }
  BitWriter& se(int64_t value) { return ue(value > 0 ? 2 * static_cast<uint64_t>(value) - 1 : 2 * static_cast<uint64_t>(-value)); }
  // rbsp_trailing_bits(): a 1 and zeros up to the byte boundary.
  BitWriter& trailing() {
    bit(1);
    while (bits_ % 8 != 0) bit(0);
    return *this;
  }
  BitWriter& align() {
    while (bits_ % 8 != 0) bit(0);
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  uint64_t bitCount() const { return bits_; }

 private:
  void bit(int b) {
    if (bits_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<uint8_t>(0x80u >> (bits_ % 8));
    ++bits_;
  }
  std::vector<uint8_t> bytes_;
  uint64_t bits_ = 0;
};

// Inserts emulation-prevention bytes (ISO/IEC 14496-10 7.4.1): 0x03 after two zero bytes when the
// next byte is 0x00..0x03.
inline std::vector<uint8_t> addEmulationPrevention(const std::vector<uint8_t>& rbsp) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

}  // namespace mp4demux::testing
