// Big-endian byte and bit stream through which every box is read and small headers (ADTS, the AMR
// storage magic) are written. Reads from an owned memory copy, a ByteSource or a C stdio file;
// writes into an owned zero-filled buffer. The stream owns its buffer; it never owns the source or
// the stdio file, which the caller keeps alive while the stream uses them.
#pragma once

#include <cstdint>
#include <cstdio>

#include "io/byte_source.h"
#include "io/result.h"

namespace mp4demux {

class ByteStream {
 public:
  ByteStream() = default;
  ~ByteStream();
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  // Bytes left to read; the capacity for a write buffer.
  uint64_t bytesLeft() const { return state_.bytesLeft; }

  // Reads from a private copy of `data` (the caller's block may go at once). -30 without data,
  // -29 when the copy cannot be allocated.
  Result openMemory(const uint8_t* data, uint64_t size);
  // Reads through `source`, which must outlive the stream. -30 without a source.
  Result openSource(ByteSource* source);
  // Reads from an open stdio file from its start (64-bit positions). -30 without a handle or when
  // the file cannot be positioned.
  Result openStdio(std::FILE* file);

  // Bytes consumed since the stream was opened.
  uint64_t position() const { return state_.position; }

  // Offset 0: sequential read (30 and nothing consumed when fewer than `count` bytes are left).
  // Any other offset: absolute read that does not move the stream. A null destination skips
  // (sequential) or does nothing (absolute). Absolute reads outside a memory buffer give -30.
  Result readBytes(uint8_t* destination, uint64_t count, uint64_t offset = 0);
  // Passes over `count` bytes without fetching them, in O(1) on every back end.
  Result skip(uint64_t count) { return readBytes(nullptr, count, 0); }

  // Bit reads, most significant bit first; a byte counts as consumed once its eighth bit is taken.
  // 30 (value 0) when no byte is left.
  Result readBit(uint8_t* bit);
  Result readBits(int n, uint32_t* value);  // n from 1 to 32; -30 otherwise

  // Big-endian fields. A field that runs past the end consumes what is left and returns 30; the
  // value is then left as it was. A negative code leaves the value as it was too.
  Result readU8(uint8_t* value);
  Result readFixed8_8(float* value);
  Result readU16(uint16_t* value);
  Result readU24(uint32_t* value);
  Result readFixed16_16(float* value);
  Result readU32(uint32_t* value);
  Result readU64(uint64_t* value);

  // Write side: only on a buffer made by createWriteBuffer (-28 otherwise, and for anything that
  // would not fit the capacity; nothing is written then).
  Result createWriteBuffer(uint64_t capacity);
  uint8_t* buffer() { return buffer_; }
  uint32_t bytesWritten() const;
  Result writeBytes(const uint8_t* data, uint64_t count);  // null data writes zeros
  Result writeBit(int bit);
  Result writeU8(uint8_t value);
  Result writeFixed8_8(float value);
  Result writeU16(uint16_t value);
  Result writeU24(uint32_t value);
  Result writeFixed16_16(float value);
  Result writeU32(uint32_t value);
  Result writeU64(uint64_t value);
  Result writeBits(int n, uint32_t value);  // low n bits (0 to 32), most significant first
  // Pads the current byte with zero bits.
  Result alignWrite();

  // Remember the reading state and return to it later (read-ahead). The buffer contents are not
  // saved; a restore after the buffer was replaced (openMemory, createWriteBuffer) is ignored.
  void saveState();
  void restoreState();

 private:
  // Everything saveState copies. The buffer itself is owned outside it.
  struct State {
    std::FILE* file = nullptr;
    ByteSource* source = nullptr;
    uint64_t cursor = 0;  // offset into buffer_: next byte to read or byte being written
    uint8_t lastByte = 0;
    uint8_t bitByte = 0;  // byte the bit reads work on (loaded when the bit position is 0)
    uint64_t bytesLeft = 0;
    uint64_t position = 0;
    uint64_t bitPosition = 0;
    uint64_t bytesWritten = 0;
    uint64_t bitsWritten = 0;
    uint64_t bufferGeneration = 0;
  };

  Result resetBuffer(uint64_t size, bool zeroFill);
  Result readSequential(uint8_t* destination, uint64_t count);
  Result readAbsolute(uint8_t* destination, uint64_t count, uint64_t offset);
  // Reads `width` bytes into `bytes` as the chain of one-byte reads would: when fewer are left,
  // consumes them and returns 30.
  Result readField(uint8_t* bytes, uint32_t width);
  // A big-endian unsigned field of `Width` bytes into `value` (left as it was unless kOk).
  template <typename T, uint32_t Width>
  Result readUnsigned(T* value);
  Result loadBitByte();

  uint8_t* buffer_ = nullptr;
  uint64_t bufferSize_ = 0;
  bool writable_ = false;
  uint64_t generation_ = 0;
  State state_;
  State saved_;
};

}  // namespace mp4demux
