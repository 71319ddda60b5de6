// The sample description box 'stsd' (ISO/IEC 14496-12 8.5.2) and the codec configuration boxes
// found inside its entries: 'avcC' (ISO/IEC 14496-15 5.3.3), 'd263' and 'damr' (3GPP TS 26.244),
// 'jp2h' with its 'ihdr' (ISO/IEC 15444-1 I.5.3) and 'esds' (es_descriptor_box.h).
//
// The box keeps its payload raw when it is read; the entries are parsed later by parseEntries,
// once the track's media kind is known. The box owns its entries and one box per configuration
// kind (the most recently read one); all of them live until the box is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "boxes/box.h"
#include "boxes/es_descriptor_box.h"
#include "io/byte_stream.h"
#include "io/fourcc.h"
#include "io/result.h"

namespace mp4demux {

// One sample entry with the results of its codec configuration. Fields the entry's kind does not
// carry, or that the payload ended before, stay 0.
struct SampleDescriptionEntry {
  uint32_t entrySize = 0;
  uint32_t format = 0;  // the entry's type; an 'h264' entry with 'avcC' may be reported as 'avc1'
  uint32_t sampleEntryType = 0;  // the entry's type as stored
  uint16_t dataReferenceIndex = 0;
  uint16_t version = 0;   // visual: pre_defined; audio: sound description version
  uint16_t revision = 0;  // visual: reserved; audio: revision level
  uint32_t vendor = 0;    // visual: first pre_defined word; audio: vendor
  // Audio: sample rate in Hz (raised by the AudioSpecificConfig). AVC video: frames per 1000
  // seconds from the sequence parameter set. Otherwise 0.
  float rate = 0.0f;
  uint32_t predefined2 = 0;
  uint32_t predefined3 = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  float horizontalResolution = 0.0f;
  float verticalResolution = 0.0f;
  uint32_t dataSize = 0;
  uint16_t frameCount = 0;
  uint8_t compressorName[32] = {};
  uint16_t depth = 0;
  uint16_t colourTableId = 0;
  uint16_t channelCount = 0;  // replaced by a non-zero AudioSpecificConfig channel configuration
  uint16_t sampleSize = 0;    // bits
  uint16_t compressionId = 0;
  uint16_t packetSize = 0;
  // Sound description version 1 only.
  uint32_t samplesPerPacket = 0;
  uint32_t bytesPerPacket = 0;
  uint32_t bytesPerFrame = 0;
  uint32_t bytesPerSample = 0;
  uint8_t objectTypeIndication = 0;  // from 'esds'; 0 without one
};

// 'avcC': the first sequence and picture parameter sets rebuilt as the track's configuration
// bytes (Annex B or 16-bit length-prefixed, by the read option avcConfigStartCodes), and the frame
// rate found in the sequence parameter set.
class AVCConfigurationBox : public Box {
 public:
  explicit AVCConfigurationBox(const BoxHeader& header);
  ~AVCConfigurationBox() override;

  std::span<const uint8_t> configBytes() const { return {configBytes_.get(), configLength_}; }
  uint32_t frameRateMilli() const { return frameRateMilli_; }  // frames per 1000 s; 0 = unknown
  // The record as stored (the box's payload), and the size of its NAL unit length fields.
  std::span<const uint8_t> record() const { return {record_.get(), recordLength_}; }
  uint8_t nalLengthSize() const { return nalLengthSize_; }

 protected:
  Result readPayload(ByteStream& s) override;

 private:
  std::unique_ptr<uint8_t[]> configBytes_;
  uint32_t configLength_ = 0;
  uint32_t frameRateMilli_ = 0;
  std::unique_ptr<uint8_t[]> record_;
  uint32_t recordLength_ = 0;
  uint8_t nalLengthSize_ = 4;
};

// A configuration box whose payload is kept as stored.
class RawConfigBox : public Box {
 public:
  explicit RawConfigBox(const BoxHeader& header);
  ~RawConfigBox() override;

  std::span<const uint8_t> configBytes() const { return {configBytes_.get(), configLength_}; }

 protected:
  Result readPayload(ByteStream& s) override;

 private:
  std::unique_ptr<uint8_t[]> configBytes_;
  uint32_t configLength_ = 0;
};

// 'd263' (3GPP TS 26.244 6.8): H.263 decoder configuration, kept raw.
class H263ConfigBox final : public RawConfigBox {
 public:
  using RawConfigBox::RawConfigBox;
};

// 'damr' (3GPP TS 26.244 6.7): AMR decoder configuration, kept raw.
class AMRConfigBox final : public RawConfigBox {
 public:
  using RawConfigBox::RawConfigBox;
};

// 'ihdr' (ISO/IEC 15444-1 I.5.3.1): the JPEG 2000 image header.
class ImageHeaderBox final : public Box {
 public:
  explicit ImageHeaderBox(const BoxHeader& header);

  uint32_t height() const { return height_; }
  uint32_t width() const { return width_; }
  uint16_t componentCount() const { return componentCount_; }      // NC
  uint8_t bitsPerComponent() const { return bitsPerComponent_; }   // BPC
  uint8_t compressionType() const { return compressionType_; }     // C
  uint8_t colourspaceUnknown() const { return colourspaceUnknown_; }  // UnkC
  uint8_t intellectualProperty() const { return intellectualProperty_; }  // IPR

 protected:
  Result readPayload(ByteStream& s) override;

 private:
  uint32_t height_ = 0;
  uint32_t width_ = 0;
  uint16_t componentCount_ = 0;
  uint8_t bitsPerComponent_ = 0;
  uint8_t compressionType_ = 0;
  uint8_t colourspaceUnknown_ = 0;
  uint8_t intellectualProperty_ = 0;
};

// 'jp2h' (ISO/IEC 15444-1 I.5.3): only its 'ihdr' is kept; reading stops at the first other child.
class JP2HeaderBox final : public Box {
 public:
  explicit JP2HeaderBox(const BoxHeader& header);
  ~JP2HeaderBox() override;

  const ImageHeaderBox* imageHeader() const { return imageHeader_.get(); }  // null without 'ihdr'

 protected:
  Result readPayload(ByteStream& s) override;

 private:
  std::unique_ptr<ImageHeaderBox> imageHeader_;
};

// 'stsd'. read() keeps the payload (everything after version and flags) as one block;
// parseEntries() turns it into entries for the given media kind ('vide', 'soun', 'odsm').
class SampleDescriptionBox : public FullBox {
 public:
  explicit SampleDescriptionBox(const BoxHeader& header);
  ~SampleDescriptionBox() override;

  // Appends the entries of the payload (a second call appends again). kOk, kEndOfData, or an
  // error; entries appended before an error stay.
  Result parseEntries(uint32_t mediaKind);

  const std::vector<std::unique_ptr<SampleDescriptionEntry>>& entries() const { return entries_; }
  const SampleDescriptionEntry* entry(uint32_t n1based) const;  // null when out of range
  // The track's decoder configuration: the bytes of the first configuration box present, in the
  // order 'esds', 'd263', 'damr', 'avcC'; empty when none is present or that box holds no bytes.
  std::span<const uint8_t> configBytes() const;
  // The configuration record as stored where configBytes() rebuilds it ('avcC'); empty otherwise.
  std::span<const uint8_t> storedConfigBytes() const;
  // The protection of the first entry (ISO/IEC 14496-12 8.12: a 'sinf' with 'frma' and 'schm'):
  // false when it has none; the original format and the scheme type are 0 where a box lacks.
  bool firstEntryProtection(uint32_t* originalFormat, uint32_t* schemeType) const;
  // The bytes of the first entry (as far as the payload holds them), and the payload of the first
  // box of `type` found inside it after its header (nested ones included); empty when none lies
  // wholly inside the entry. Valid as long as this box.
  std::span<const uint8_t> firstEntry() const;
  std::span<const uint8_t> findInFirstEntry(uint32_t type) const;

  uint32_t entryCount() const { return entryCount_; }
  uint32_t mediaKind() const { return mediaKind_; }
  std::span<const uint8_t> payload() const { return {payload_.get(), payloadLength_}; }

  // The most recently read configuration box of each kind; null when none was read.
  const ESDescriptorBox* esDescriptor() const { return esds_.get(); }
  const H263ConfigBox* h263Config() const { return d263_.get(); }
  const AMRConfigBox* amrConfig() const { return damr_.get(); }
  const AVCConfigurationBox* avcConfig() const { return avcC_.get(); }
  const JP2HeaderBox* jp2Header() const { return jp2h_.get(); }

 protected:
  Result readPayload(ByteStream& s) override;

 private:
  enum class ChildOutcome { kHandled, kNone };
  Result readFixedFields(ByteStream& s, SampleDescriptionEntry& e);
  // Scans the rest of the entry for a known child and reads it; kNone when there is none.
  // `ranPast` is set when the child claims more than is left of the entry.
  Result findAndReadChild(ByteStream& s, SampleDescriptionEntry& e, ChildOutcome* outcome, bool* ranPast);
  Result readChild(ByteStream& s, SampleDescriptionEntry& e, const BoxHeader& header);
  Result addChildSize(const BoxHeader& header);

  BoxReadOptions options_;  // of the stream the box was read from
  uint32_t entryCount_ = 0;
  uint32_t mediaKind_ = 0;
  std::vector<std::unique_ptr<SampleDescriptionEntry>> entries_;
  std::unique_ptr<ESDescriptorBox> esds_;
  std::unique_ptr<H263ConfigBox> d263_;
  std::unique_ptr<AMRConfigBox> damr_;
  std::unique_ptr<AVCConfigurationBox> avcC_;
  std::unique_ptr<JP2HeaderBox> jp2h_;
  uint32_t payloadLength_ = 0;
  std::unique_ptr<uint8_t[]> payload_;
};

}  // namespace mp4demux
