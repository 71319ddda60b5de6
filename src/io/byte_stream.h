// Big-endian byte and bit stream through which every box is read. Reads from an owned memory copy
// or a ByteSource. The stream owns its buffer; it never owns the source, which the caller keeps
// alive while the stream uses them.
//
// Reads can be confined to a window (ByteStream::Window): inside it the stream behaves as if the
// data ended at the window's end, which is how each box is kept to its declared size.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "io/byte_source.h"
#include "io/read_options.h"
#include "io/result.h"

namespace mp4demux {

class ByteStream {
 public:
  ByteStream() = default;
  ~ByteStream();
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  // Bytes that can still be read: up to the end of the data, or of the current window when that
  // comes first.
  uint64_t bytesLeft() const { return std::min(state_.bytesLeft, windowEnd_ - state_.position); }

  // Reads from a private copy of `data` (the caller's block may go at once). -30 without data,
  // -29 when the copy cannot be allocated.
  Result openMemory(const uint8_t* data, uint64_t size);
  // Reads `size` bytes at `data` without copying them: the caller keeps them alive and unchanged
  // while the stream reads them. -30 without data.
  Result openView(const uint8_t* data, uint64_t size);
  // Reads through `source`, which must outlive the stream. -30 without a source.
  Result openSource(ByteSource* source);

  // Bytes consumed since the stream was opened.
  uint64_t position() const { return state_.position; }

  // Reads `count` bytes (30 and nothing consumed when fewer are left); a null destination skips
  // them. A source that delivers fewer bytes than asked for is a failed read (-90).
  Result readBytes(uint8_t* destination, uint64_t count);
  // Passes over `count` bytes without fetching them, in O(1) on every back end.
  Result skip(uint64_t count) { return readBytes(nullptr, count); }

  // Bit reads, most significant bit first; a byte counts as consumed once its eighth bit is taken.
  // n from 1 to 32 (-30 otherwise); 30 (value 0) when no byte is left.
  Result readBits(int n, uint32_t* value);

  // Big-endian fields. A field that runs past the end consumes what is left and returns 30; the
  // value is then left as it was. A negative code leaves the value as it was too.
  // The common case, a buffered stream with the whole field in it, is taken inline: box headers
  // and fields are most of what an open reads.
  Result readU8(uint8_t* value) { return readBuffered<1>(value, &ByteStream::readU8Slow); }
  Result readFixed8_8(float* value);
  Result readU16(uint16_t* value) { return readBuffered<2>(value, &ByteStream::readU16Slow); }
  Result readU24(uint32_t* value) { return readBuffered<3>(value, &ByteStream::readU24Slow); }
  Result readFixed16_16(float* value);
  Result readU32(uint32_t* value) { return readBuffered<4>(value, &ByteStream::readU32Slow); }
  Result readU64(uint64_t* value) { return readBuffered<8>(value, &ByteStream::readU64Slow); }

  // Remember the reading state and return to it later (read-ahead inside one window). The buffer
  // contents and the window are not saved; a restore after the buffer was replaced (openMemory) is
  // ignored.
  void saveState();
  void restoreState();

  // The options of the reader this stream belongs to; the boxes read through it consult them.
  const BoxReadOptions& readOptions() const { return options_; }
  void setReadOptions(const BoxReadOptions& options) { options_ = options; }

  // Confines reads to the next `length` bytes (or to the rest of the enclosing window, when that
  // ends first) while the object lives; the enclosing window comes back when it goes. Windows
  // nest like the boxes they stand for.
  class Window {
   public:
    Window(ByteStream& s, uint64_t length) : stream_(s), outerEnd_(s.windowEnd_) {
      s.windowEnd_ = s.state_.position + std::min(length, s.windowEnd_ - s.state_.position);
    }
    ~Window() { stream_.windowEnd_ = outerEnd_; }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

   private:
    ByteStream& stream_;
    uint64_t outerEnd_;
  };

  // True when the end that reads meet is the current window's while the data goes on past it: a
  // read that ran out there wanted more than its box holds.
  bool windowEndsBeforeData() const { return windowEnd_ - state_.position < state_.bytesLeft; }

 private:
  // Everything saveState copies. The buffer itself is owned outside it.
  struct State {
    ByteSource* source = nullptr;
    uint64_t cursor = 0;  // offset into buffer_ of the next byte to read
    uint8_t bitByte = 0;  // byte the bit reads work on (loaded when the bit position is 0)
    uint64_t bytesLeft = 0;  // to the end of the data, windows aside
    uint64_t position = 0;
    uint64_t bitPosition = 0;
    uint64_t bufferGeneration = 0;
  };

  Result readField(uint8_t* bytes, uint32_t width);
  Result readU8Slow(uint8_t* value);
  Result readU16Slow(uint16_t* value);
  Result readU24Slow(uint32_t* value);
  Result readU32Slow(uint32_t* value);
  Result readU64Slow(uint64_t* value);
  // A field of `Width` bytes taken from the buffer where it holds the field, else by `slow`.
  template <uint32_t Width, typename T>
  Result readBuffered(T* value, Result (ByteStream::*slow)(T*)) {
    if (const uint8_t* p = takeBuffered(Width)) {
      uint64_t v = 0;
      for (uint32_t i = 0; i < Width; ++i) v = (v << 8) | p[i];
      *value = static_cast<T>(v);
      return Result::kOk;
    }
    return (this->*slow)(value);
  }
  // The next `width` bytes, consumed, when the buffer holds them and the window and data allow
  // them all; null otherwise (nothing consumed), which leaves the case to the full read.
  const uint8_t* takeBuffered(uint64_t width) {
    if (buffer_ == nullptr || bytesLeft() < width || bufferSize_ - state_.cursor < width) return nullptr;
    const uint8_t* p = buffer_ + state_.cursor;
    state_.cursor += width;
    state_.bytesLeft -= width;
    state_.position += width;
    return p;
  }
  // A big-endian unsigned field of `Width` bytes into `value` (left as it was unless kOk).
  template <typename T, uint32_t Width>
  Result readUnsigned(T* value);
  Result readBit(uint8_t* bit);
  Result loadBitByte();

  uint8_t* buffer_ = nullptr;
  bool ownsBuffer_ = false;
  uint64_t bufferSize_ = 0;
  uint64_t generation_ = 0;
  uint64_t windowEnd_ = std::numeric_limits<uint64_t>::max();  // absolute position
  BoxReadOptions options_;
  State state_;
  State saved_;
};

}  // namespace mp4demux
