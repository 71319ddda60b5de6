#include "io/byte_stream.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "io/checked.h"

namespace mp4demux {

namespace {

constexpr uint64_t kMaxFetch = std::numeric_limits<uint32_t>::max();

uint64_t bigEndian(const uint8_t* bytes, uint32_t width) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < width; ++i) v = (v << 8) | bytes[i];
  return v;
}

// One fetch from a source. A source that answers with fewer bytes than asked for did not deliver
// them: the read failed, whatever its code said.
Result fetch(ByteSource& source, uint8_t* destination, uint64_t count, uint64_t offset) {
  if (count > kMaxFetch) return Result::kReadFailed;
  uint32_t got = 0;
  const auto count32 = static_cast<uint32_t>(count);
  if (source.readAt(destination, count32, offset, &got) != Result::kOk || got != count32)
    return Result::kReadFailed;
  return Result::kOk;
}

}  // namespace

ByteStream::~ByteStream() {
  if (ownsBuffer_) std::free(buffer_);
}

Result ByteStream::openView(const uint8_t* data, uint64_t size) {
  if (!data) return Result::kInvalidArgument;
  if (ownsBuffer_) std::free(buffer_);
  ++generation_;
  state_ = State{};
  state_.bufferGeneration = generation_;
  // Reads only: the stream never writes into its buffer.
  buffer_ = const_cast<uint8_t*>(data);
  ownsBuffer_ = false;
  bufferSize_ = size;
  state_.bytesLeft = size;
  windowEnd_ = std::numeric_limits<uint64_t>::max();
  return Result::kOk;
}

Result ByteStream::openMemory(const uint8_t* data, uint64_t size) {
  if (!data) return Result::kInvalidArgument;
  if (ownsBuffer_) std::free(buffer_);
  buffer_ = nullptr;
  ownsBuffer_ = false;
  bufferSize_ = 0;
  ++generation_;
  state_.cursor = 0;
  state_.bytesLeft = 0;
  state_.position = 0;
  state_.bitPosition = 0;
  state_.bufferGeneration = generation_;
  const auto bytes = checkedNarrow<size_t>(size);
  if (!bytes) return Result::kNoMemory;
  // One byte at least, so that an empty block is still "a buffer" for the back-end choice.
  buffer_ = static_cast<uint8_t*>(std::malloc(*bytes == 0 ? 1 : *bytes));
  if (!buffer_) return Result::kNoMemory;
  ownsBuffer_ = true;
  if (size) std::memcpy(buffer_, data, *bytes);
  bufferSize_ = size;
  state_.bytesLeft = size;
  return Result::kOk;
}

Result ByteStream::openSource(ByteSource* source) {
  if (!source) return Result::kInvalidArgument;
  state_.source = source;
  state_.bytesLeft = source->totalSize();
  return Result::kOk;
}

Result ByteStream::readBytes(uint8_t* destination, uint64_t count) {
  if (count == 0) return Result::kOk;
  if (count > bytesLeft()) return Result::kEndOfData;
  if (buffer_) {
    if (count > bufferSize_ - state_.cursor) return Result::kInvalidArgument;
    if (destination) std::memcpy(destination, buffer_ + state_.cursor, static_cast<size_t>(count));
    state_.cursor += count;
  } else if (state_.source && destination) {
    MD_RETURN_IF_ERROR(fetch(*state_.source, destination, count, state_.position));
  }
  state_.bytesLeft -= count;
  state_.position += count;
  return Result::kOk;
}

// Observably the chain of one-byte reads: with enough bytes left the field is fetched at once;
// otherwise what is left is consumed and the result is 30.
Result ByteStream::readField(uint8_t* bytes, uint32_t width) {
  if (bytesLeft() >= width) return readBytes(bytes, width);
  uint8_t rest[8] = {};
  MD_RETURN_IF_ERROR(readBytes(rest, bytesLeft()));
  return Result::kEndOfData;
}

Result ByteStream::readU8Slow(uint8_t* value) { return readBytes(value, 1); }

template <typename T, uint32_t Width>
Result ByteStream::readUnsigned(T* value) {
  static_assert(Width <= sizeof(T));
  uint8_t b[Width] = {};
  const Result r = readField(b, Width);
  if (r == Result::kOk) *value = static_cast<T>(bigEndian(b, Width));
  return r;
}

Result ByteStream::readU16Slow(uint16_t* value) { return readUnsigned<uint16_t, 2>(value); }
Result ByteStream::readU24Slow(uint32_t* value) { return readUnsigned<uint32_t, 3>(value); }
Result ByteStream::readU32Slow(uint32_t* value) { return readUnsigned<uint32_t, 4>(value); }
Result ByteStream::readU64Slow(uint64_t* value) { return readUnsigned<uint64_t, 8>(value); }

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
    if (state_.cursor >= bufferSize_) return Result::kInvalidArgument;
    state_.bitByte = buffer_[state_.cursor];
    return Result::kOk;
  }
  if (state_.source) return fetch(*state_.source, &state_.bitByte, 1, state_.position);
  return Result::kEndOfData;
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
    if (bytesLeft() == 0) return Result::kEndOfData;
    if (state_.bitPosition == 0) MD_RETURN_IF_ERROR(loadBitByte());
    *value = (static_cast<uint32_t>(state_.bitByte) >> (8 - state_.bitPosition - width)) &
             ((1u << n) - 1u);
    state_.bitPosition += width;
    if (state_.bitPosition == 8) {
      state_.bitPosition = 0;
      if (buffer_) ++state_.cursor;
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

void ByteStream::saveState() { saved_ = state_; }

void ByteStream::restoreState() {
  // A state saved over a buffer that has since been replaced describes memory that is gone.
  if (saved_.bufferGeneration != generation_) return;
  state_ = saved_;
}

}  // namespace mp4demux
