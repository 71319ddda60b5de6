// Bit-field reader over a block in memory (most significant bit first) for codec headers, with
// optional removal of emulation-prevention bytes (ISO/IEC 14496-10 7.4.1). Never allocates and never
// fails: reading past the block sets exhausted(). The block belongs to the caller and must outlive
// the reader; no byte outside it is ever read (bits beyond the block read as zeros).
#pragma once

#include <cstdint>

namespace mp4demux {

class BitReader {
 public:
  explicit BitReader(bool stripEmulation = false) : stripEmulation_(stripEmulation) {}

  // Starts at the first bit of the block. A size of 0 changes nothing.
  void attach(const uint8_t* data, uint32_t size);

  // showBits, readBits and getBits take n from 1 to 32; other n give 0 and consume nothing.
  uint32_t showBits(int n) const;
  void skipBits(int n);  // any n >= 0, also more than 32
  uint32_t readBits(int n);
  uint32_t getBits(int n);  // 0 once exhausted
  uint32_t getFlag();       // 0 once exhausted
  // ue(v), ISO/IEC 14496-10 9.1. 0 when exhausted or when the code runs past the block; a code
  // too long for 32 bits (32 or more leading zeros) is consumed whole and gives 0xFFFFFFFF.
  uint32_t readUE();
  // se(v); values beyond the signed 32-bit range saturate.
  int32_t readSE();

  bool exhausted() const { return exhausted_; }

 private:
  uint32_t loadWord(uint64_t offset) const;
  uint8_t byteAt(uint64_t offset) const;
  void stripNextWord();

  const uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
  bool hasLoadPosition_ = false;
  uint64_t loadPosition_ = 0;  // offset of the next 4 bytes to load
  uint32_t current_ = 0;
  uint32_t next_ = 0;
  uint32_t bitPosition_ = 0;  // bits of current_ consumed; stays below 64 even after exhaustion
  int64_t bitsLeft_ = 0;
  bool exhausted_ = false;
  bool stripEmulation_ = false;
};

}  // namespace mp4demux
