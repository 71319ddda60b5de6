// The elementary stream descriptor box 'esds' (ISO/IEC 14496-14 5.6): an ES_Descriptor with its
// DecoderConfigDescriptor and DecoderSpecificInfo (ISO/IEC 14496-1 7.2.6), read along one fixed
// path, and the analysis of the decoder-specific information by object type.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "boxes/box.h"
#include "io/byte_stream.h"
#include "io/result.h"

namespace mp4demux {

// Owns its DecoderSpecificInfo bytes; lives in the sample description box's 'esds' slot.
class ESDescriptorBox : public FullBox {
 public:
  static constexpr uint8_t kEsDescrTag = 3;
  static constexpr uint8_t kDecSpecificInfoTag = 5;

  explicit ESDescriptorBox(const BoxHeader& header);
  ~ESDescriptorBox() override;

  // The DecoderSpecificInfo payload as stored; empty when the entry has none.
  std::span<const uint8_t> configBytes() const { return {configBytes_.get(), configLength_}; }

  uint16_t esId() const { return esId_; }
  uint16_t ocrEsId() const { return ocrEsId_; }
  uint32_t streamPriority() const { return streamPriority_; }
  uint16_t dependsOnEsId() const { return dependsOnEsId_; }
  uint8_t objectTypeIndication() const { return objectTypeIndication_; }
  uint32_t streamType() const { return streamType_; }
  uint32_t upStream() const { return upStream_; }
  uint32_t bufferSizeDB() const { return bufferSizeDB_; }
  uint32_t maxBitrate() const { return maxBitrate_; }
  uint32_t avgBitrate() const { return avgBitrate_; }
  // AudioSpecificConfig results; 0 when nothing was analysed.
  uint32_t samplingFrequency() const { return samplingFrequency_; }
  uint32_t channelConfiguration() const { return channelConfiguration_; }

 protected:
  // Reads the payload after the header and runs the analysis: kOk, kTooLong (ES_Descriptor too
  // short, or MPEG-4 Visual information without a recognisable header), kNoMemory, or a stream code.
  Result readPayload(ByteStream& s) override;

 private:
  Result readLength(ByteStream& s, uint32_t* length);
  Result readDecoderSpecificInfo(ByteStream& s);
  // Checks or analyses the decoder-specific information by object type; `passed` is the result of
  // passing over the rest of the box, kept for types that are not analysed.
  Result analyse(Result passed);

  uint32_t configLength_ = 0;
  std::unique_ptr<uint8_t[]> configBytes_;
  uint16_t esId_ = 0;
  uint16_t ocrEsId_ = 0;
  uint32_t streamPriority_ = 0;
  uint16_t dependsOnEsId_ = 0;
  uint8_t objectTypeIndication_ = 0;
  uint32_t streamType_ = 0;
  uint32_t upStream_ = 0;
  uint32_t bufferSizeDB_ = 0;
  uint32_t maxBitrate_ = 0;
  uint32_t avgBitrate_ = 0;
  uint32_t samplingFrequency_ = 0;
  uint32_t channelConfiguration_ = 0;
};

}  // namespace mp4demux
