#include "boxes/box.h"

#include <algorithm>
#include <cstring>

#include "io/fourcc.h"

namespace mp4demux {

BoxOptions& boxOptions() {
  static BoxOptions options;
  return options;
}

Result BoxHeader::read(ByteStream& s) {
  Result r = s.readU32(&size32);
  if (isError(r)) return r;
  if (r == Result::kEndOfData) return r;
  // A size of 0 (box up to the end of the file) is not accepted.
  if (size32 == 0) return Result::kMalformed;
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

Result Box::read(ByteStream& s) { return finishLeaf(s, Result::kOk); }

void Box::setOptions(const BoxOptions& options) { boxOptions() = options; }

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

Result Box::fieldU8(ByteStream& s, uint8_t* v) {
  bytesRead_ += 1;
  return s.readU8(v);
}

Result Box::fieldU16(ByteStream& s, uint16_t* v) {
  bytesRead_ += 2;
  return s.readU16(v);
}

Result Box::fieldU24(ByteStream& s, uint32_t* v) {
  bytesRead_ += 3;
  return s.readU24(v);
}

Result Box::fieldU32(ByteStream& s, uint32_t* v) {
  bytesRead_ += 4;
  return s.readU32(v);
}

Result Box::fieldU64(ByteStream& s, uint64_t* v) {
  bytesRead_ += 8;
  return s.readU64(v);
}

Result Box::fieldFixed8_8(ByteStream& s, float* v) {
  bytesRead_ += 2;
  return s.readFixed8_8(v);
}

Result Box::fieldFixed16_16(ByteStream& s, float* v) {
  bytesRead_ += 4;
  return s.readFixed16_16(v);
}

Result Box::fieldSkip(ByteStream& s, uint64_t n) {
  bytesRead_ += n;
  return s.skip(n);
}

Result FullBox::readVersionAndFlags(ByteStream& s) {
  MD_RETURN_IF_ERROR(fieldU8(s, &version_));
  return fieldU24(s, &flags_);
}

PayloadBox::PayloadBox(const BoxHeader& header)
    : Box(header), payloadSize_(header.size() > header.bytesRead ? header.size() - header.bytesRead : 0) {}

Result PayloadBox::read(ByteStream& s) {
  const Result r = s.skip(payloadSize_);
  if (!isError(r)) addBytesRead(payloadSize_);
  return r;
}

}  // namespace mp4demux
