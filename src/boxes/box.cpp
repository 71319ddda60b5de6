#include "boxes/box.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "io/fourcc.h"

namespace mp4demux {

Result BoxHeader::read(ByteStream& s, bool sizeZeroToEnd) {
  Result r = s.readU32(&size32);
  if (isError(r)) return r;
  if (r == Result::kEndOfData) return r;
  // A size of 0 (box up to the end of the file) is accepted only where asked for.
  if (size32 == 0 && !sizeZeroToEnd) return Result::kMalformed;
  bytesRead += 4;

  r = s.readU32(&type);
  if (isError(r) || r == Result::kEndOfData) return r;
  if (type == 0) return Result::kMalformed;
  bytesRead += 4;

  if (size32 == 1) {
    r = s.readU64(&largeSize);
    if (isError(r) || r == Result::kEndOfData) return r;
    if (largeSize == 0) return Result::kMalformed;
    bytesRead += 8;
  }
  if (type == fourcc("uuid")) {
    r = s.readBytes(userType, sizeof userType);
    if (isError(r) || r == Result::kEndOfData) return r;
    bytesRead += sizeof userType;
  }
  // ISO/IEC 14496-12 4.2: size 0 is the last box of the file, running to its end.
  if (size32 == 0) largeSize = bytesRead + s.bytesLeft();
  return Result::kOk;
}

Box::Box(const BoxHeader& header)
    : type_(header.type),
      size32_(header.largeSize != 0 ? 1 : header.size32),
      largeSize_(header.largeSize),
      bytesRead_(header.bytesRead) {
  std::memcpy(userType_, header.userType, sizeof userType_);
}

Box::~Box() = default;

Result Box::read(ByteStream& s) {
  ByteStream::Window window(s, sizeCoversHeader() ? size() - bytesRead_ : 0);
  const Result r = readPayload(s);
  if (isError(r)) return r;
  // Every box then ends where its size says: a reader that is done early leaves the rest to be
  // passed over here rather than to be taken for the next box.
  (void)s.skip(s.bytesLeft());
  return r;
}

Result Box::readPayload(ByteStream& s) { return finishLeaf(s, Result::kOk); }

Result Box::finishLeaf(ByteStream& s, Result last) {
  if (bytesRead_ > size()) return Result::kTooLong;
  if (bytesRead_ < size()) {
    // Passing the rest over byte by byte would consume what the stream still holds and then fail
    // on every further byte with results that are ignored; one skip of that much reaches the same
    // state without a loop a large declared size could drive.
    const uint64_t n = std::min(size() - bytesRead_, s.bytesLeft());
    (void)s.skip(n);
    bytesRead_ = size();
  }
  return last;
}

Result Box::readBlock(ByteStream& s, uint64_t length, std::unique_ptr<uint8_t[]>& block) {
  if (length > std::numeric_limits<uint32_t>::max()) return Result::kNoMemory;
  std::unique_ptr<uint8_t[]> fresh = allocateArray<uint8_t>(length == 0 ? 1 : length);
  if (!fresh) return Result::kNoMemory;
  const Result r = s.readBytes(fresh.get(), length);
  MD_RETURN_IF_ERROR(r);
  addBytesRead(length);
  block = std::move(fresh);
  return r;
}

Result Box::recordCapacity(const ByteStream& s, uint32_t count, uint64_t width,
                           uint32_t* capacity) const {
  // count < 2^32 and every record width is small: the product cannot overflow 64 bits.
  if (uint64_t{count} * width > remaining()) return Result::kTooLong;
  *capacity = static_cast<uint32_t>(std::min<uint64_t>(count, s.bytesLeft() / width));
  return Result::kOk;
}

namespace {

// A field read that counts its width as read whatever the stream returns.
template <typename T>
Result countedRead(uint64_t& bytesRead, uint64_t width, ByteStream& s, Result (ByteStream::*read)(T*),
                   T* v) {
  bytesRead += width;
  return (s.*read)(v);
}

}  // namespace

Result Box::fieldU8(ByteStream& s, uint8_t* v) { return countedRead(bytesRead_, 1, s, &ByteStream::readU8, v); }
Result Box::fieldU16(ByteStream& s, uint16_t* v) { return countedRead(bytesRead_, 2, s, &ByteStream::readU16, v); }
Result Box::fieldU24(ByteStream& s, uint32_t* v) { return countedRead(bytesRead_, 3, s, &ByteStream::readU24, v); }
Result Box::fieldU32(ByteStream& s, uint32_t* v) { return countedRead(bytesRead_, 4, s, &ByteStream::readU32, v); }
Result Box::fieldU64(ByteStream& s, uint64_t* v) { return countedRead(bytesRead_, 8, s, &ByteStream::readU64, v); }
Result Box::fieldFixed8_8(ByteStream& s, float* v) {
  return countedRead(bytesRead_, 2, s, &ByteStream::readFixed8_8, v);
}
Result Box::fieldFixed16_16(ByteStream& s, float* v) {
  return countedRead(bytesRead_, 4, s, &ByteStream::readFixed16_16, v);
}

Result Box::fieldSkip(ByteStream& s, uint64_t n) {
  bytesRead_ += n;
  return s.skip(n);
}

Result FullBox::readVersionAndFlags(ByteStream& s) {
  MD_RETURN_IF_ERROR(fieldU8(s, &version_));
  return fieldU24(s, &flags_);
}

Result FullBox::fieldVersionedU64(ByteStream& s, uint64_t* v) {
  if (version_ != 0) return fieldU64(s, v);
  uint32_t narrow = 0;
  const Result r = fieldU32(s, &narrow);
  if (r == Result::kOk) *v = narrow;
  return r;
}

PayloadBox::PayloadBox(const BoxHeader& header)
    : Box(header), payloadSize_(header.size() > header.bytesRead ? header.size() - header.bytesRead : 0) {}

Result PayloadBox::readPayload(ByteStream& s) {
  // A size below the header leaves a payload of "minus a few" bytes: no stream can supply that
  // skip, so the box reads as one that runs past the end of the data (30, the stream stays put)
  // instead of letting the next header be taken from the middle of this one.
  if (!sizeCoversHeader()) return Result::kEndOfData;
  const Result r = s.skip(payloadSize_);
  if (!isError(r)) addBytesRead(payloadSize_);
  return r;
}

}  // namespace mp4demux
