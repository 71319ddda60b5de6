#include "boxes/header_boxes.h"

#include <algorithm>
#include <limits>
#include <new>

#include "esparse/descriptors.h"
#include "io/checked.h"
#include "io/fourcc.h"

namespace mp4demux {

Result TimedHeaderBox::versioned(ByteStream& s, uint32_t* v32, uint64_t* v64) {
  return version() == 0 ? fieldU32(s, v32) : fieldU64(s, v64);
}

Result TimedHeaderBox::readVersionAndTimes(ByteStream& s, uint32_t* middle, uint64_t reserved) {
  Result last = Result::kOk;
  MD_FIELD(last, readVersionAndFlags(s));
  MD_FIELD(last, versioned(s, &creationTime32_, &creationTime64_));
  MD_FIELD(last, versioned(s, &modificationTime32_, &modificationTime64_));
  MD_FIELD(last, fieldU32(s, middle));
  if (reserved != 0) MD_FIELD(last, fieldSkip(s, reserved));
  MD_FIELD(last, versioned(s, &duration32_, &duration64_));
  return last;
}

// ISO/IEC 14496-12 8.2.2.
Result MovieHeaderBox::readPayload(ByteStream& s) {
  Result last = Result::kOk;
  MD_FIELD(last, readVersionAndTimes(s, &timescale_, 0));
  MD_FIELD(last, fieldFixed16_16(s, &rate_));
  MD_FIELD(last, fieldFixed8_8(s, &volume_));
  MD_FIELD(last, fieldSkip(s, 10));  // reserved
  MD_FIELD(last, fieldSkip(s, 36));  // matrix
  for (uint32_t& w : preDefined_) MD_FIELD(last, fieldU32(s, &w));
  MD_FIELD(last, fieldU32(s, &nextTrackId_));
  return finishLeaf(s, last);
}

// ISO/IEC 14496-12 8.3.2.
Result TrackHeaderBox::readPayload(ByteStream& s) {
  Result last = Result::kOk;
  MD_FIELD(last, readVersionAndTimes(s, &trackId_, 4));  // 4 reserved bytes before the duration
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
Result MediaHeaderBox::readPayload(ByteStream& s) {
  Result last = Result::kOk;
  MD_FIELD(last, readVersionAndTimes(s, &timescale_, 0));
  MD_FIELD(last, fieldU16(s, &language_));
  MD_FIELD(last, fieldU16(s, &preDefined_));
  return finishLeaf(s, last);
}

// ISO/IEC 14496-12 8.4.3.
Result HandlerBox::readPayload(ByteStream& s) {
  Result last = Result::kOk;
  MD_FIELD(last, readVersionAndFlags(s));
  MD_FIELD(last, fieldU32(s, &preDefined_));
  MD_FIELD(last, fieldU32(s, &handlerType_));
  MD_FIELD(last, fieldSkip(s, 12));  // reserved
  // A box shorter than its fixed fields has no name block that could be allocated.
  if (bytesRead() > size()) return Result::kNoMemory;
  const uint64_t length = size() - bytesRead();
  if (length == 0) return Result::kMalformed;
  const auto length32 = checkedNarrow<uint32_t>(length);
  if (!length32) return Result::kNoMemory;
  if (length > s.bytesLeft()) {
    // The data ends inside the name: nothing of it can be read (30, as for any field there). Its
    // block would be sized by the box alone, so the name is kept empty instead.
    name_ = allocateArray<char>(1);
    if (!name_) return Result::kNoMemory;
    nameLength_ = 1;
    addBytesRead(length);
    return finishLeaf(s, Result::kEndOfData);
  }
  name_ = allocateArray<char>(*length32);
  if (!name_) return Result::kNoMemory;
  nameLength_ = *length32;
  MD_FIELD(last, s.readBytes(reinterpret_cast<uint8_t*>(name_.get()), length));
  addBytesRead(length);
  name_[nameLength_ - 1] = '\0';
  return finishLeaf(s, last);
}

// ISO/IEC 14496-12 12.1.2, 12.2.2, 8.4.5.2.
Result MediaTypeHeaderBox::readPayload(ByteStream& s) {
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
Result DataEntryUrlBox::readPayload(ByteStream& s) {
  Result last = Result::kOk;
  MD_FIELD(last, readVersionAndFlags(s));
  if (bytesRead() > size()) return finishLeaf(s, last);  // -60
  const uint64_t length = size() - bytesRead();
  if (length == 0) return finishLeaf(s, last);  // self-contained: no payload
  const auto length32 = checkedNarrow<uint32_t>(length);
  if (!length32) return Result::kNoMemory;
  payloadLength_ = *length32;
  if (length > s.bytesLeft()) {
    // The data ends inside the payload: nothing of it can be read (30), and no block sized by the
    // box alone is allocated; the entry keeps no text.
    addBytesRead(length);
    return finishLeaf(s, Result::kEndOfData);
  }
  // One extra byte ends the text when the payload holds no zero byte; the first string then
  // runs to the payload's end. The location is only stored, never opened.
  text_ = allocateArray<char>(uint64_t{*length32} + 1);
  if (!text_) return Result::kNoMemory;
  MD_FIELD(last, s.readBytes(reinterpret_cast<uint8_t*>(text_.get()), length));
  addBytesRead(length);
  text_[*length32] = '\0';
  return finishLeaf(s, last);
}

// ISO/IEC 14496-12 8.7.2.
Result DataReferenceBox::readPayload(ByteStream& s) {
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
    // A header cut by the end of this box (not of the data) is an entry running past it.
    if (r == Result::kEndOfData && s.windowEndsBeforeData()) return Result::kTooLong;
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
Result EditListBox::readPayload(ByteStream& s) {
  Result last = Result::kOk;
  MD_FIELD(last, readVersionAndFlags(s));
  MD_FIELD(last, fieldU32(s, &entryCount_));
  const uint64_t width = version() == 0 ? 12 : 20;
  // Checked before any record is read, so that a huge count neither allocates nor loops beyond
  // the box; records the stream cannot supply are never allocated (the loop stops at the end of
  // the data).
  uint32_t capacity = 0;
  MD_RETURN_IF_ERROR(recordCapacity(s, entryCount_, width, &capacity));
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
Result ObjectDescriptorBox::readPayload(ByteStream& s) {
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
Result TrackReferenceTypeBox::readPayload(ByteStream& s) {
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
Result FileTypeBox::readPayload(ByteStream& s) {
  Result last = Result::kOk;
  MD_FIELD(last, fieldU32(s, &majorBrand_));
  MD_FIELD(last, fieldU32(s, &minorVersion_));
  // A box shorter than its two fixed words has no brand array that could be allocated.
  if (bytesRead() > size()) return Result::kNoMemory;
  const auto count = checkedNarrow<uint32_t>((size() - bytesRead()) / 4);
  if (!count) return Result::kNoMemory;
  // Each brand is its own field, so a box cut by the end of the data keeps the brands that are
  // there. The array holds what the data can still supply (a cut last word counts, and stays 0),
  // never just what the declared size claims; the brands beyond it would all read as 30.
  brandCount_ = static_cast<uint32_t>(std::min<uint64_t>(*count, (s.bytesLeft() + 3) / 4));
  brands_ = allocateArray<uint32_t>(brandCount_);
  if (!brands_) return Result::kNoMemory;
  for (uint32_t i = 0; i < brandCount_; ++i) MD_FIELD(last, fieldU32(s, &brands_[i]));
  if (brandCount_ < *count) {
    addBytesRead(uint64_t{*count - brandCount_} * 4);
    last = Result::kEndOfData;
  }
  return finishLeaf(s, last);
}

}  // namespace mp4demux
