// Leaf boxes of the movie, track and media levels (ISO/IEC 14496-12 8.1 to 8.7, 14496-14 5.1 and
// 5.2 for 'iods' and 'mpod'). Each keeps its fields as read; every text, list and array it holds
// is owned by the box and freed with it.
//
// Version rule ('mvhd', 'tkhd', 'mdhd', 'elst'): version 0 gives 32-bit times and durations, any
// other version 64-bit ones; the field of the other width stays 0.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "boxes/box.h"

namespace mp4demux {

// The creation time, modification time and duration that 'mvhd', 'tkhd' and 'mdhd' carry in the
// width of their version, with the one 32-bit field that lies between them (timescale or track id).
class TimedHeaderBox : public FullBox {
 public:
  using FullBox::FullBox;

  uint32_t creationTime32() const { return creationTime32_; }
  uint64_t creationTime64() const { return creationTime64_; }
  uint32_t modificationTime32() const { return modificationTime32_; }
  uint64_t modificationTime64() const { return modificationTime64_; }
  uint32_t duration32() const { return duration32_; }
  uint64_t duration64() const { return duration64_; }

 protected:
  // Version and flags, then creation time, modification time, the 32-bit `middle` field, `reserved`
  // bytes passed over and the duration. Any negative code ends the read; otherwise the code of the
  // last field read (30 when the data ended inside them).
  Result readVersionAndTimes(ByteStream& s, uint32_t* middle, uint64_t reserved);

 private:
  // One field of the version's width; the other one stays 0.
  Result versioned(ByteStream& s, uint32_t* v32, uint64_t* v64);

  uint32_t creationTime32_ = 0;
  uint64_t creationTime64_ = 0;
  uint32_t modificationTime32_ = 0;
  uint64_t modificationTime64_ = 0;
  uint32_t duration32_ = 0;
  uint64_t duration64_ = 0;
};

// 'mvhd'.
class MovieHeaderBox : public TimedHeaderBox {
 public:
  using TimedHeaderBox::TimedHeaderBox;

  uint32_t timescale() const { return timescale_; }
  float rate() const { return rate_; }
  float volume() const { return volume_; }
  std::span<const uint32_t, 6> preDefined() const { return std::span<const uint32_t, 6>(preDefined_); }
  uint32_t nextTrackId() const { return nextTrackId_; }

 protected:
  Result readPayload(ByteStream& s) override;

 private:
  uint32_t timescale_ = 0;
  float rate_ = 0.0f;
  float volume_ = 0.0f;
  uint32_t preDefined_[6] = {};
  uint32_t nextTrackId_ = 0;
};

// 'tkhd'. Width and height stay the 16.16 values as stored.
class TrackHeaderBox : public TimedHeaderBox {
 public:
  using TimedHeaderBox::TimedHeaderBox;

  uint32_t trackId() const { return trackId_; }
  uint16_t layer() const { return layer_; }
  uint16_t alternateGroup() const { return alternateGroup_; }
  float volume() const { return volume_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

 protected:
  Result readPayload(ByteStream& s) override;

 private:
  uint32_t trackId_ = 0;
  uint16_t layer_ = 0;
  uint16_t alternateGroup_ = 0;
  float volume_ = 0.0f;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
};

// 'mdhd'. The language stays the packed three-letter code as stored.
class MediaHeaderBox : public TimedHeaderBox {
 public:
  using TimedHeaderBox::TimedHeaderBox;

  uint32_t timescale() const { return timescale_; }
  uint16_t language() const { return language_; }
  uint16_t preDefined() const { return preDefined_; }

 protected:
  Result readPayload(ByteStream& s) override;

 private:
  uint32_t timescale_ = 0;
  uint16_t language_ = 0;
  uint16_t preDefined_ = 0;
};

// 'hdlr'. The name is everything after the fixed fields, byte for byte (a leading count byte
// stays), with its last byte forced to 0.
class HandlerBox : public FullBox {
 public:
  using FullBox::FullBox;

  uint32_t preDefined() const { return preDefined_; }
  uint32_t handlerType() const { return handlerType_; }
  uint32_t nameLength() const { return nameLength_; }
  const char* name() const { return name_.get(); }  // null until read

 protected:
  Result readPayload(ByteStream& s) override;

 private:
  uint32_t preDefined_ = 0;
  uint32_t handlerType_ = 0;
  uint32_t nameLength_ = 0;
  std::unique_ptr<char[]> name_;
};

// 'vmhd', 'smhd' and 'nmhd': one class, the header's type decides what is passed over.
class MediaTypeHeaderBox : public FullBox {
 public:
  using FullBox::FullBox;

 protected:
  Result readPayload(ByteStream& s) override;
};

// 'url ' and 'urn ' entries of a 'dref'. The location (or name) is stored only; nothing in the
// library opens it.
class DataEntryUrlBox : public FullBox {
 public:
  using FullBox::FullBox;

  uint32_t payloadLength() const { return payloadLength_; }
  // The payload's first string, ended by its first zero byte or the payload's end; null when the
  // entry has no payload (the self-contained case).
  const char* text() const { return text_.get(); }

 protected:
  Result readPayload(ByteStream& s) override;

 private:
  uint32_t payloadLength_ = 0;
  std::unique_ptr<char[]> text_;
};

// 'dref'.
class DataReferenceBox : public FullBox {
 public:
  using FullBox::FullBox;

  uint32_t entryCount() const { return entryCount_; }  // as stored
  const std::vector<std::unique_ptr<DataEntryUrlBox>>& entries() const { return entries_; }

 protected:
  Result readPayload(ByteStream& s) override;

 private:
  uint32_t entryCount_ = 0;
  std::vector<std::unique_ptr<DataEntryUrlBox>> entries_;
};

struct EditListEntry {
  uint32_t segmentDuration32 = 0;
  uint64_t segmentDuration64 = 0;
  uint32_t mediaTime32 = 0;
  uint64_t mediaTime64 = 0;
  uint16_t mediaRateInteger = 0;
  uint16_t mediaRateFraction = 0;
};

// 'elst'.
class EditListBox : public FullBox {
 public:
  using FullBox::FullBox;

  uint32_t entryCount() const { return entryCount_; }  // as stored
  // The records read; fewer than entryCount() when the data ended inside them.
  std::span<const EditListEntry> entries() const { return {entries_.get(), readCount_}; }

 protected:
  Result readPayload(ByteStream& s) override;

 private:
  uint32_t entryCount_ = 0;
  uint32_t readCount_ = 0;
  std::unique_ptr<EditListEntry[]> entries_;
};

// 'iods' (ISO/IEC 14496-14 5.1): only the audio and visual profile levels are kept.
class ObjectDescriptorBox : public FullBox {
 public:
  using FullBox::FullBox;

  uint8_t audioProfileLevel() const { return audioProfileLevel_; }
  uint8_t visualProfileLevel() const { return visualProfileLevel_; }

 protected:
  Result readPayload(ByteStream& s) override;

 private:
  uint8_t audioProfileLevel_ = 0;
  uint8_t visualProfileLevel_ = 0;
};

// 'mpod' and 'sync' in a 'tref'.
class TrackReferenceTypeBox : public Box {
 public:
  using Box::Box;

  std::span<const uint32_t> trackIds() const { return {trackIds_.get(), idCount_}; }

 protected:
  Result readPayload(ByteStream& s) override;

 private:
  uint32_t idCount_ = 0;
  std::unique_ptr<uint32_t[]> trackIds_;
};

// 'ftyp'.
class FileTypeBox : public Box {
 public:
  using Box::Box;

  uint32_t majorBrand() const { return majorBrand_; }
  uint32_t minorVersion() const { return minorVersion_; }
  std::span<const uint32_t> compatibleBrands() const { return {brands_.get(), brandCount_}; }

 protected:
  Result readPayload(ByteStream& s) override;

 private:
  uint32_t majorBrand_ = 0;
  uint32_t minorVersion_ = 0;
  uint32_t brandCount_ = 0;
  std::unique_ptr<uint32_t[]> brands_;
};

}  // namespace mp4demux
