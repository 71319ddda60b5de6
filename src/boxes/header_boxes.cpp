#include "boxes/header_boxes.h"

#include <algorithm>
#include <limits>
#include <new>

#include "esparse/descriptors.h"
#include "io/checked.h"
#include "io/fourcc.h"

namespace mp4demux {

namespace {

// Capacity for `count` records of `width` file bytes each that the stream can actually supply:
// a count from the file never sizes an allocation beyond the data that is there.
uint32_t boundedCapacity(uint32_t count, uint64_t width, const ByteStream& s) {
  return static_cast<uint32_t>(std::min<uint64_t>(count, s.bytesLeft() / width));
}

}  // namespace

// ISO/IEC 14496-12 8.2.2.
Result MovieHeaderBox::read(ByteStream& s) {
  Result last = Result::kOk;
  MD_FIELD(last, readVersionAndFlags(s));
  if (version() == 0) {
    MD_FIELD(last, fieldU32(s, &creationTime32_));
    MD_FIELD(last, fieldU32(s, &modificationTime32_));
    MD_FIELD(last, fieldU32(s, &timescale_));
    MD_FIELD(last, fieldU32(s, &duration32_));
  } else {
    MD_FIELD(last, fieldU64(s, &creationTime64_));
    MD_FIELD(last, fieldU64(s, &modificationTime64_));
    MD_FIELD(last, fieldU32(s, &timescale_));
    MD_FIELD(last, fieldU64(s, &duration64_));
  }
  MD_FIELD(last, fieldFixed16_16(s, &rate_));
  MD_FIELD(last, fieldFixed8_8(s, &volume_));
  MD_FIELD(last, fieldSkip(s, 10));  // reserved
  MD_FIELD(last, fieldSkip(s, 36));  // matrix
  for (uint32_t& w : preDefined_) MD_FIELD(last, fieldU32(s, &w));
  MD_FIELD(last, fieldU32(s, &nextTrackId_));
  return finishLeaf(s, last);
}

// ISO/IEC 14496-12 8.3.2.
Result TrackHeaderBox::read(ByteStream& s) {
  Result last = Result::kOk;
  MD_FIELD(last, readVersionAndFlags(s));
  if (version() == 0) {
    MD_FIELD(last, fieldU32(s, &creationTime32_));
    MD_FIELD(last, fieldU32(s, &modificationTime32_));
    MD_FIELD(last, fieldU32(s, &trackId_));
    MD_FIELD(last, fieldSkip(s, 4));  // reserved
    MD_FIELD(last, fieldU32(s, &duration32_));
  } else {
    MD_FIELD(last, fieldU64(s, &creationTime64_));
    MD_FIELD(last, fieldU64(s, &modificationTime64_));
    MD_FIELD(last, fieldU32(s, &trackId_));
    MD_FIELD(last, fieldSkip(s, 4));
    MD_FIELD(last, fieldU64(s, &duration64_));
  }
  MD_FIELD(last, fieldSkip(s, 8));  // reserved
  MD_FIELD(last, fieldU16(s, &layer_));
  MD_FIELD(last, fieldU16(s, &alternateGroup_));
  MD_FIELD(last, fieldFixed8_8(s, &volume_));
  MD_FIELD(last, fieldSkip(s, 2));   // reserved
  MD_FIELD(last, fieldSkip(s, 36));  // matrix
  MD_FIELD(last, fieldU32(s, &width_));
  MD_FIELD(last, fieldU32(s, &height_));
  return finishLeaf(s, last);
}

// ISO/IEC 14496-12 8.4.2.
Result MediaHeaderBox::read(ByteStream& s) {
  Result last = Result::kOk;
  MD_FIELD(last, readVersionAndFlags(s));
  if (version() == 0) {
    MD_FIELD(last, fieldU32(s, &creationTime32_));
    MD_FIELD(last, fieldU32(s, &modificationTime32_));
    MD_FIELD(last, fieldU32(s, &timescale_));
    MD_FIELD(last, fieldU32(s, &duration32_));
  } else {
    MD_FIELD(last, fieldU64(s, &creationTime64_));
    MD_FIELD(last, fieldU64(s, &modificationTime64_));
    MD_FIELD(last, fieldU32(s, &timescale_));
    MD_FIELD(last, fieldU64(s, &duration64_));
  }
  MD_FIELD(last, fieldU16(s, &language_));
  MD_FIELD(last, fieldU16(s, &preDefined_));
  return finishLeaf(s, last);
}

// ISO/IEC 14496-12 8.4.3.
Result HandlerBox::read(ByteStream& s) {
  Result last = Result::kOk;
  MD_FIELD(last, readVersionAndFlags(s));
  MD_FIELD(last, fieldU32(s, &preDefined_));
  MD_FIELD(last, fieldU32(s, &handlerType_));
  MD_FIELD(last, fieldSkip(s, 12));  // reserved
  // A box shorter than its fixed fields has no name block that could be allocated.
  if (bytesRead() > size()) return Result::kNoMemory;
  const uint64_t length = size() - bytesRead();
  if (length == 0) return Result::kMalformed;
  // The name is sized by the box; a box that claims more than the stream holds fails here
  // instead of allocating for bytes that are not there.
  const auto length32 = checkedNarrow<uint32_t>(length);
  if (!length32 || length > s.bytesLeft()) return Result::kNoMemory;
  name_ = allocateArray<char>(*length32);
  if (!name_) return Result::kNoMemory;
  nameLength_ = *length32;
  MD_FIELD(last, s.readBytes(reinterpret_cast<uint8_t*>(name_.get()), length));
  addBytesRead(length);
  name_[nameLength_ - 1] = '\0';
  return finishLeaf(s, last);
}

// ISO/IEC 14496-12 12.1.2, 12.2.2, 8.4.5.2.
Result MediaTypeHeaderBox::read(ByteStream& s) {
  Result last = Result::kOk;
  MD_FIELD(last, readVersionAndFlags(s));
  if (type() == fourcc("vmhd")) {
    MD_FIELD(last, fieldSkip(s, 8));  // graphics mode, opcolor
  } else if (type() == fourcc("smhd")) {
    MD_FIELD(last, fieldSkip(s, 4));  // balance, reserved
  }
  return finishLeaf(s, last);
}

// ISO/IEC 14496-12 8.7.2: 'url ' (location) and 'urn ' (name, the first string).
Result DataEntryUrlBox::read(ByteStream& s) {
  Result last = Result::kOk;
  MD_FIELD(last, readVersionAndFlags(s));
  if (bytesRead() > size()) return finishLeaf(s, last);  // -60
  const uint64_t length = size() - bytesRead();
  if (length == 0) return finishLeaf(s, last);  // self-contained: no payload
  const auto length32 = checkedNarrow<uint32_t>(length);
  if (!length32 || length > s.bytesLeft()) return Result::kNoMemory;
  // One extra byte ends the text when the payload holds no zero byte; the first string then
  // runs to the payload's end. The location is only stored, never opened.
  text_ = allocateArray<char>(uint64_t{*length32} + 1);
  if (!text_) return Result::kNoMemory;
  payloadLength_ = *length32;
  MD_FIELD(last, s.readBytes(reinterpret_cast<uint8_t*>(text_.get()), length));
  addBytesRead(length);
  text_[*length32] = '\0';
  return finishLeaf(s, last);
}

// ISO/IEC 14496-12 8.7.2.
Result DataReferenceBox::read(ByteStream& s) {
  Result last = Result::kOk;
  MD_FIELD(last, readVersionAndFlags(s));
  MD_FIELD(last, fieldU32(s, &entryCount_));
  for (uint32_t i = 0; i < entryCount_; ++i) {
    // The entries must lie inside the 'dref': a count that outlasts the box's bytes, or an entry
    // that runs past its end, is content beyond the declared size. This also bounds the loop by
    // the box, whatever the count says.
    if (remaining() == 0) return Result::kTooLong;
    BoxHeader header;
    const Result r = header.read(s);
    if (r != Result::kOk) return r;
    if (header.size() > remaining()) return Result::kTooLong;
    std::unique_ptr<DataEntryUrlBox> entry(new (std::nothrow) DataEntryUrlBox(header));
    if (!entry) return Result::kNoMemory;
    MD_FIELD(last, entry->read(s));
    addBytesRead(header.size());
    entries_.push_back(std::move(entry));
  }
  return finishLeaf(s, last);
}

// ISO/IEC 14496-12 8.6.6.
Result EditListBox::read(ByteStream& s) {
  Result last = Result::kOk;
  MD_FIELD(last, readVersionAndFlags(s));
  MD_FIELD(last, fieldU32(s, &entryCount_));
  const uint64_t width = version() == 0 ? 12 : 20;
  // The records must fit in the box; checked before any is read so that a huge count neither
  // allocates nor loops beyond the box.
  if (uint64_t{entryCount_} * width > remaining()) return Result::kTooLong;
  // Records the stream cannot supply are never allocated: the loop below stops at the end of the
  // data.
  const uint32_t capacity = boundedCapacity(entryCount_, width, s);
  entries_ = allocateArray<EditListEntry>(capacity);
  if (!entries_) return Result::kNoMemory;
  for (uint32_t i = 0; i < entryCount_; ++i) {
    EditListEntry e;
    Result r = Result::kOk;
    if (version() == 0) {
      MD_FIELD(r, fieldU32(s, &e.segmentDuration32));
      MD_FIELD(r, fieldU32(s, &e.mediaTime32));
    } else {
      MD_FIELD(r, fieldU64(s, &e.segmentDuration64));
      MD_FIELD(r, fieldU64(s, &e.mediaTime64));
    }
    MD_FIELD(r, fieldU16(s, &e.mediaRateInteger));
    MD_FIELD(r, fieldU16(s, &e.mediaRateFraction));
    last = r;
    if (r == Result::kEndOfData || readCount_ == capacity) break;  // the data ended inside
    entries_[readCount_++] = e;
  }
  return finishLeaf(s, last);
}

// ISO/IEC 14496-14 5.1: only the two profile levels of the InitialObjectDescriptor are kept.
Result ObjectDescriptorBox::read(ByteStream& s) {
  Result last = Result::kOk;
  MD_FIELD(last, readVersionAndFlags(s));
  MD_FIELD(last, fieldSkip(s, 1));  // descriptor tag, not examined
  uint64_t lengthBytes = 0;
  (void)readDescriptorLength(s, lengthBytes, &last);  // the value is not used
  addBytesRead(lengthBytes);
  if (isError(last)) return last;
  // ObjectDescriptorID + flags (2), OD and scene profile levels (2). The URL flag is not examined.
  MD_FIELD(last, fieldSkip(s, 4));
  MD_FIELD(last, fieldU8(s, &audioProfileLevel_));
  MD_FIELD(last, fieldU8(s, &visualProfileLevel_));
  if (bytesRead() > size()) return finishLeaf(s, last);  // -60
  MD_FIELD(last, fieldSkip(s, size() - bytesRead()));
  return finishLeaf(s, last);
}

// ISO/IEC 14496-12 8.3.3.
Result TrackReferenceTypeBox::read(ByteStream& s) {
  Result last = Result::kOk;
  // Room for the ids the box and the stream can both supply; the loop stops at the end of either.
  const auto capacity = checkedNarrow<uint32_t>(std::min(remaining(), s.bytesLeft()) / 4);
  if (!capacity) return Result::kNoMemory;
  trackIds_ = allocateArray<uint32_t>(*capacity);
  if (!trackIds_) return Result::kNoMemory;
  while (bytesRead() < size()) {
    // A trailing part shorter than a track id would be read past the box's end.
    if (remaining() < 4) return Result::kTooLong;
    uint32_t id = 0;
    MD_FIELD(last, fieldU32(s, &id));
    if (last == Result::kEndOfData || idCount_ == *capacity) break;
    trackIds_[idCount_++] = id;
  }
  return finishLeaf(s, last);
}

// ISO/IEC 14496-12 4.3.
Result FileTypeBox::read(ByteStream& s) {
  Result last = Result::kOk;
  MD_FIELD(last, fieldU32(s, &majorBrand_));
  MD_FIELD(last, fieldU32(s, &minorVersion_));
  // A box shorter than its two fixed words has no brand array that could be allocated.
  if (bytesRead() > size()) return Result::kNoMemory;
  const auto count = checkedNarrow<uint32_t>((size() - bytesRead()) / 4);
  if (!count) return Result::kNoMemory;
  MD_FIELD(last, readTable(s, *count, brands_));
  brandCount_ = *count;
  return finishLeaf(s, last);
}

}  // namespace mp4demux
