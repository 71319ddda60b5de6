#include "esparse/bit_reader.h"

#include <limits>

namespace mp4demux {

uint8_t BitReader::byteAt(uint64_t offset) const {
  return offset < size_ ? data_[offset] : 0;
}

// Big-endian word at `offset`; bytes beyond the block read as zeros and are never touched.
uint32_t BitReader::loadWord(uint64_t offset) const {
  return (static_cast<uint32_t>(byteAt(offset)) << 24) |
         (static_cast<uint32_t>(byteAt(offset + 1)) << 16) |
         (static_cast<uint32_t>(byteAt(offset + 2)) << 8) | static_cast<uint32_t>(byteAt(offset + 3));
}

void BitReader::attach(const uint8_t* data, uint32_t size) {
  if (size == 0 || !data) return;
  data_ = data;
  size_ = size;
  bitsLeft_ = 8 * static_cast<int64_t>(size);
  // The first word is never stripped: an emulation byte needs two zero bytes before it.
  current_ = loadWord(0);
  if (size > 4) {
    next_ = loadWord(4);
    loadPosition_ = 8;
    hasLoadPosition_ = true;
  } else {
    next_ = 0;
    hasLoadPosition_ = false;
  }
  bitPosition_ = 0;
  if (stripEmulation_ && hasLoadPosition_) stripNextWord();
}

// Removes 0x03 bytes that follow two zero bytes (ISO/IEC 14496-10 7.4.1) from the next word, also
// where the zeros lie at the end of the current word; each removal pulls in the next block byte.
void BitReader::stripNextWord() {
  auto take = [this]() { return static_cast<uint32_t>(byteAt(loadPosition_++)); };
  const uint32_t c2 = (current_ >> 8) & 0xFF;
  const uint32_t c3 = current_ & 0xFF;
  uint32_t w = next_;
  if ((w & 0x00FFFFFFu) == 0x000003u) w = (w & 0xFFFFFF00u) | take();
  if ((w >> 8) == 0x000003u) w = (w & 0xFFFF0000u) | ((w & 0xFFu) << 8) | take();
  if ((w >> 16) == 0x0003u && c3 == 0) w = (w & 0xFF000000u) | ((w & 0xFFFFu) << 8) | take();
  if ((w >> 24) == 0x03u && c2 == 0 && c3 == 0) w = (w << 8) | take();
  next_ = w;
}

uint32_t BitReader::showBits(int n) const {
  if (n < 1 || n > 32 || bitPosition_ >= 64) return 0;
  const uint64_t both = (static_cast<uint64_t>(current_) << 32) | next_;
  return static_cast<uint32_t>((both << bitPosition_) >> (64 - n));
}

void BitReader::skipBits(int n) {
  // Long skips go in steps of at most 32 so that each step refills at most one word.
  while (n > 32) {
    skipBits(32);
    n -= 32;
  }
  if (n <= 0) return;
  if (exhausted_) {
    // No refill after exhaustion; the position only has to stay meaningful for showBits.
    bitPosition_ = bitPosition_ + static_cast<uint32_t>(n) >= 64 ? 64 : bitPosition_ + n;
    return;
  }
  bitPosition_ += static_cast<uint32_t>(n);
  bitsLeft_ -= n;
  if (bitsLeft_ < 0) {
    exhausted_ = true;
    if (bitPosition_ > 64) bitPosition_ = 64;
    return;
  }
  if (bitPosition_ < 32) return;
  current_ = next_;
  if (!hasLoadPosition_) return;
  bitPosition_ -= 32;
  next_ = loadWord(loadPosition_);
  // The last, partial word is not stripped. The load position still moves on, so that any later
  // word is all zeros instead of a second copy of the block's tail.
  const bool partial = loadPosition_ + 4 > size_;
  loadPosition_ += 4;
  if (partial) return;
  if (stripEmulation_) stripNextWord();
}

uint32_t BitReader::readBits(int n) {
  if (n < 1 || n > 32) return 0;
  const uint32_t v = showBits(n);
  skipBits(n);
  return v;
}

uint32_t BitReader::getBits(int n) { return exhausted_ ? 0 : readBits(n); }

uint32_t BitReader::getFlag() { return exhausted_ ? 0 : getBits(1); }

uint32_t BitReader::readUE() {
  if (exhausted_) return 0;
  uint64_t zeros = 0;
  for (;;) {
    const uint32_t bit = readBits(1);
    if (exhausted_) return 0;
    if (bit) break;
    ++zeros;  // bounded by the bit budget of the block
  }
  if (zeros == 0) return 0;
  if (zeros >= 32) {
    // 2^k - 1 + suffix does not fit 32 bits: consume the suffix and saturate.
    for (uint64_t left = zeros; left > 0 && !exhausted_;) {
      const int step = left > 32 ? 32 : static_cast<int>(left);
      skipBits(step);
      left -= static_cast<uint64_t>(step);
    }
    return exhausted_ ? 0 : std::numeric_limits<uint32_t>::max();
  }
  const int k = static_cast<int>(zeros);
  const uint32_t suffix = readBits(k);
  if (exhausted_) return 0;
  return suffix + ((1u << k) - 1u);
}

int32_t BitReader::readSE() {
  const uint32_t k = readUE();
  if (k & 1u) {
    const int64_t v = (static_cast<int64_t>(k) + 1) / 2;
    return v > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                   : static_cast<int32_t>(v);
  }
  return -static_cast<int32_t>(k / 2);
}

}  // namespace mp4demux
