// 64-bit file positions for the stdio back end, also on 32-bit builds.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "io/byte_stream.h"

#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <limits>

#include "io/checked.h"

namespace mp4demux {

namespace {

constexpr uint64_t kMaxFetch = std::numeric_limits<uint32_t>::max();

bool seekFile(std::FILE* file, uint64_t offset) {
  const auto off = checkedNarrow<off_t>(offset);
  return off && fseeko(file, *off, SEEK_SET) == 0;
}

uint64_t bigEndian(const uint8_t* bytes, uint32_t width) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < width; ++i) v = (v << 8) | bytes[i];
  return v;
}

// The integer part of a float, truncated toward zero; out-of-range values and NaN are not
// representable in the written field, so they wrap the saturated 64-bit value (never UB).
uint64_t integerPart(float value) {
  return static_cast<uint64_t>(saturatingToInt64(static_cast<double>(value)));
}

}  // namespace

ByteStream::~ByteStream() { std::free(buffer_); }

Result ByteStream::resetBuffer(uint64_t size, bool zeroFill) {
  std::free(buffer_);
  buffer_ = nullptr;
  bufferSize_ = 0;
  writable_ = false;
  ++generation_;
  state_.cursor = 0;
  state_.bytesLeft = 0;
  state_.position = 0;
  state_.bitPosition = 0;
  state_.bytesWritten = 0;
  state_.bitsWritten = 0;
  state_.bufferGeneration = generation_;
  const auto bytes = checkedNarrow<size_t>(size);
  if (!bytes) return Result::kNoMemory;
  // One byte at least, so that an empty block is still "a buffer" for the back-end choice.
  const size_t allocation = *bytes == 0 ? 1 : *bytes;
  buffer_ = static_cast<uint8_t*>(zeroFill ? std::calloc(allocation, 1) : std::malloc(allocation));
  if (!buffer_) return Result::kNoMemory;
  bufferSize_ = size;
  state_.bytesLeft = size;
  return Result::kOk;
}

Result ByteStream::openMemory(const uint8_t* data, uint64_t size) {
  if (!data) return Result::kInvalidArgument;
  MD_RETURN_IF_ERROR(resetBuffer(size, false));
  if (size) std::memcpy(buffer_, data, static_cast<size_t>(size));
  return Result::kOk;
}

Result ByteStream::openSource(ByteSource* source) {
  if (!source) return Result::kInvalidArgument;
  state_.source = source;
  state_.bytesLeft = source->totalSize();
  return Result::kOk;
}

Result ByteStream::openStdio(std::FILE* file) {
  if (!file) return Result::kInvalidArgument;
  if (fseeko(file, 0, SEEK_END) != 0) return Result::kInvalidArgument;
  const off_t end = ftello(file);
  if (end < 0) return Result::kInvalidArgument;
  (void)fseeko(file, 0, SEEK_SET);
  state_.file = file;
  state_.bytesLeft = static_cast<uint64_t>(end);
  state_.position = 0;
  state_.bitPosition = 0;
  return Result::kOk;
}

Result ByteStream::readSequential(uint8_t* destination, uint64_t count) {
  if (count == 0) return Result::kOk;
  if (count > state_.bytesLeft) return Result::kEndOfData;
  if (buffer_) {
    // A write buffer is never read: its bytes-left holds the capacity, not what remains.
    if (writable_ || count > bufferSize_ - state_.cursor) return Result::kInvalidArgument;
    if (destination) std::memcpy(destination, buffer_ + state_.cursor, static_cast<size_t>(count));
    state_.cursor += count;
  } else if (state_.file) {
    if (destination) {
      if (count > kMaxFetch) return Result::kReadFailed;
      if (std::fread(destination, 1, static_cast<size_t>(count), state_.file) != count) {
        // Leave the file where the stream believes it is.
        (void)seekFile(state_.file, state_.position);
        return Result::kReadFailed;
      }
      state_.lastByte = destination[count - 1];
    } else {
      if (!seekFile(state_.file, state_.position + count)) return Result::kReadFailed;
      state_.lastByte = 0;
    }
  } else if (state_.source) {
    if (destination) {
      if (count > kMaxFetch) return Result::kReadFailed;
      uint32_t got = 0;
      if (state_.source->readAt(destination, static_cast<uint32_t>(count), state_.position, &got) !=
          Result::kOk)
        return Result::kReadFailed;
      state_.lastByte = destination[count - 1];
    } else {
      state_.lastByte = 0;
    }
  }
  state_.bytesLeft -= count;
  state_.position += count;
  return Result::kOk;
}

Result ByteStream::readAbsolute(uint8_t* destination, uint64_t count, uint64_t offset) {
  if (!destination) return Result::kOk;
  if (buffer_) {
    if (writable_ || offset > bufferSize_ || count > bufferSize_ - offset)
      return Result::kInvalidArgument;
    if (count) std::memcpy(destination, buffer_ + offset, static_cast<size_t>(count));
  } else if (state_.file) {
    if (count > kMaxFetch) return Result::kReadFailed;
    if (!seekFile(state_.file, offset)) return Result::kInvalidArgument;
    const bool complete =
        std::fread(destination, 1, static_cast<size_t>(count), state_.file) == count;
    if (!seekFile(state_.file, state_.position) || !complete) return Result::kReadFailed;
  } else if (state_.source) {
    if (count > kMaxFetch) return Result::kReadFailed;
    uint32_t got = 0;
    if (state_.source->readAt(destination, static_cast<uint32_t>(count), offset, &got) !=
        Result::kOk)
      return Result::kReadFailed;
  }
  return Result::kOk;
}

Result ByteStream::readBytes(uint8_t* destination, uint64_t count, uint64_t offset) {
  if (offset == 0) return readSequential(destination, count);
  return readAbsolute(destination, count, offset);
}

// Observably the chain of one-byte reads: with enough bytes left the field is fetched at once;
// otherwise what is left is consumed and the result is 30.
Result ByteStream::readField(uint8_t* bytes, uint32_t width) {
  if (state_.bytesLeft >= width) return readSequential(bytes, width);
  uint8_t rest[8] = {};
  MD_RETURN_IF_ERROR(readSequential(rest, state_.bytesLeft));
  return Result::kEndOfData;
}

Result ByteStream::readU8(uint8_t* value) { return readBytes(value, 1, 0); }

template <typename T, uint32_t Width>
Result ByteStream::readUnsigned(T* value) {
  static_assert(Width <= sizeof(T));
  uint8_t b[Width] = {};
  const Result r = readField(b, Width);
  if (r == Result::kOk) *value = static_cast<T>(bigEndian(b, Width));
  return r;
}

Result ByteStream::readU16(uint16_t* value) { return readUnsigned<uint16_t, 2>(value); }
Result ByteStream::readU24(uint32_t* value) { return readUnsigned<uint32_t, 3>(value); }
Result ByteStream::readU32(uint32_t* value) { return readUnsigned<uint32_t, 4>(value); }
Result ByteStream::readU64(uint64_t* value) { return readUnsigned<uint64_t, 8>(value); }

// 8.8 and 16.16 fixed point with an unsigned integer part (0xFF.00 reads as 255.0).
Result ByteStream::readFixed8_8(float* value) {
  uint8_t b[2] = {};
  const Result r = readField(b, 2);
  if (r == Result::kOk) *value = static_cast<float>(b[0]) + static_cast<float>(b[1]) / 256.0f;
  return r;
}

Result ByteStream::readFixed16_16(float* value) {
  uint8_t b[4] = {};
  const Result r = readField(b, 4);
  if (r == Result::kOk) {
    *value = static_cast<float>(bigEndian(b, 2)) + static_cast<float>(bigEndian(b + 2, 2)) / 65536.0f;
  }
  return r;
}

// The byte the bit reads work on is fetched without consuming it, so that a byte read after
// completed bit reads starts at the same place on every back end.
Result ByteStream::loadBitByte() {
  if (buffer_) {
    if (writable_ || state_.cursor >= bufferSize_) return Result::kInvalidArgument;
    state_.bitByte = buffer_[state_.cursor];
  } else if (state_.file) {
    if (std::fread(&state_.bitByte, 1, 1, state_.file) != 1) {
      (void)seekFile(state_.file, state_.position);
      return Result::kReadFailed;
    }
    if (!seekFile(state_.file, state_.position)) return Result::kReadFailed;
  } else if (state_.source) {
    uint32_t got = 0;
    if (state_.source->readAt(&state_.bitByte, 1, state_.position, &got) != Result::kOk)
      return Result::kReadFailed;
  } else {
    return Result::kEndOfData;
  }
  return Result::kOk;
}

// One bit is a field that never crosses a byte: the bit position is at most 7 between reads.
Result ByteStream::readBit(uint8_t* bit) {
  uint32_t v = 0;
  const Result r = readBits(1, &v);
  *bit = static_cast<uint8_t>(v);
  return r;
}

Result ByteStream::readBits(int n, uint32_t* value) {
  *value = 0;
  if (n < 1 || n > 32) return Result::kInvalidArgument;
  const auto width = static_cast<uint64_t>(n);
  if (state_.bitPosition + width <= 8) {
    if (state_.bytesLeft == 0) return Result::kEndOfData;
    if (state_.bitPosition == 0) MD_RETURN_IF_ERROR(loadBitByte());
    *value = (static_cast<uint32_t>(state_.bitByte) >> (8 - state_.bitPosition - width)) &
             ((1u << n) - 1u);
    state_.bitPosition += width;
    if (state_.bitPosition == 8) {
      state_.bitPosition = 0;
      state_.lastByte = state_.bitByte;
      if (buffer_) ++state_.cursor;
      if (state_.file) (void)seekFile(state_.file, state_.position + 1);
      --state_.bytesLeft;
      ++state_.position;
    }
    return Result::kOk;
  }
  // The field crosses into the next byte: assembled bit by bit.
  Result r = Result::kOk;
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    uint8_t bit = 0;
    r = readBit(&bit);
    if (isError(r)) return r;
    v = (v << 1) | bit;
  }
  *value = v;
  return r;
}

Result ByteStream::createWriteBuffer(uint64_t capacity) {
  MD_RETURN_IF_ERROR(resetBuffer(capacity, true));
  writable_ = true;
  return Result::kOk;
}

uint32_t ByteStream::bytesWritten() const {
  return state_.bytesWritten > std::numeric_limits<uint32_t>::max()
             ? std::numeric_limits<uint32_t>::max()
             : static_cast<uint32_t>(state_.bytesWritten);
}

Result ByteStream::writeBytes(const uint8_t* data, uint64_t count) {
  if (!writable_ || state_.cursor > bufferSize_ || count > bufferSize_ - state_.cursor)
    return Result::kMalformed;
  if (count) {
    if (data) {
      std::memcpy(buffer_ + state_.cursor, data, static_cast<size_t>(count));
    } else {
      std::memset(buffer_ + state_.cursor, 0, static_cast<size_t>(count));
    }
  }
  state_.cursor += count;
  state_.bytesWritten += count;
  state_.bitsWritten += 8 * count;
  return Result::kOk;
}

Result ByteStream::writeBit(int bit) {
  if (!writable_ || state_.cursor >= bufferSize_) return Result::kMalformed;
  uint8_t& byte = buffer_[state_.cursor];
  // Only the lowest place takes the bit: any non-zero argument writes a 1.
  byte = static_cast<uint8_t>((byte << 1) | (bit != 0 ? 1 : 0));
  if (++state_.bitsWritten % 8 == 0) {
    ++state_.cursor;
    ++state_.bytesWritten;
  }
  return Result::kOk;
}

Result ByteStream::writeBits(int n, uint32_t value) {
  if (n < 0 || n > 32) return Result::kInvalidArgument;
  if (!writable_) return Result::kMalformed;
  // Refused as a whole when the bits do not fit the capacity, so nothing is half written.
  const uint64_t bitsInCursorByte = state_.bitsWritten % 8;
  if (state_.cursor > bufferSize_ ||
      static_cast<uint64_t>(n) + bitsInCursorByte > 8 * (bufferSize_ - state_.cursor))
    return Result::kMalformed;
  for (int i = n - 1; i >= 0; --i) MD_RETURN_IF_ERROR(writeBit(static_cast<int>((value >> i) & 1u)));
  return Result::kOk;
}

Result ByteStream::alignWrite() {
  const uint64_t partial = state_.bitsWritten % 8;
  if (partial == 0) return Result::kOk;
  return writeBits(static_cast<int>(8 - partial), 0);
}

Result ByteStream::writeU8(uint8_t value) { return writeBytes(&value, 1); }

Result ByteStream::writeU16(uint16_t value) {
  const uint8_t b[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return writeBytes(b, 2);
}

Result ByteStream::writeU24(uint32_t value) {
  const uint8_t b[3] = {static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value)};
  return writeBytes(b, 3);
}

Result ByteStream::writeU32(uint32_t value) {
  const uint8_t b[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                        static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return writeBytes(b, 4);
}

Result ByteStream::writeU64(uint64_t value) {
  uint8_t b[8] = {};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
  return writeBytes(b, 8);
}

// Only the integer part is written; the fraction bytes stay 0.
Result ByteStream::writeFixed8_8(float value) {
  const uint8_t b[2] = {static_cast<uint8_t>(integerPart(value)), 0};
  return writeBytes(b, 2);
}

Result ByteStream::writeFixed16_16(float value) {
  const uint64_t whole = integerPart(value);
  const uint8_t b[4] = {static_cast<uint8_t>(whole >> 8), static_cast<uint8_t>(whole), 0, 0};
  return writeBytes(b, 4);
}

void ByteStream::saveState() { saved_ = state_; }

void ByteStream::restoreState() {
  // A state saved over a buffer that has since been replaced describes memory that is gone.
  if (saved_.bufferGeneration != generation_) return;
  state_ = saved_;
  if (state_.file) (void)seekFile(state_.file, state_.position);
}

}  // namespace mp4demux
