// Check of an MPEG-4 Visual decoder configuration (ISO/IEC 14496-2): it must hold a Visual Object
// Sequence header or a rectangular video object layer header that parses completely.
#pragma once

#include <cstdint>

#include "esparse/header_parser.h"
#include "io/result.h"

namespace mp4demux {

// visual_object_sequence_start_code 00 00 01 B0 and the profile byte (ISO/IEC 14496-2 6.2.2).
class VisualObjectSequenceParser : public HeaderParser {
 public:
  bool parse(const uint8_t* unit, uint32_t length) override;
  uint8_t profileAndLevelIndication() const { return profileAndLevelIndication_; }

 private:
  uint8_t profileAndLevelIndication_ = 0;
};

// VideoObjectLayer() up to its fixed fields (ISO/IEC 14496-2 6.2.3); accepted only for rectangular
// shape. No sprite, quantiser-matrix, complexity-estimation or newpred sub-fields are read.
class VideoObjectLayerParser : public HeaderParser {
 public:
  bool parse(const uint8_t* unit, uint32_t length) override;

  uint8_t videoObjectTypeIndication() const { return videoObjectTypeIndication_; }
  uint8_t videoObjectLayerVerid() const { return videoObjectLayerVerid_; }
  uint8_t videoObjectLayerShape() const { return videoObjectLayerShape_; }
  uint16_t vopTimeIncrementResolution() const { return vopTimeIncrementResolution_; }
  uint8_t fixedVopRate() const { return fixedVopRate_; }
  uint32_t timeIncrementBits() const { return timeIncrementBits_; }
  uint32_t fixedVopTimeIncrement() const { return fixedVopTimeIncrement_; }
  uint32_t width() const { return videoObjectLayerWidth_; }
  uint32_t height() const { return videoObjectLayerHeight_; }
  uint8_t interlaced() const { return interlaced_; }
  uint8_t quarterSample() const { return quarterSample_; }
  uint8_t dataPartitioned() const { return dataPartitioned_; }

 private:
  uint8_t randomAccessibleVol_ = 0;
  uint8_t videoObjectTypeIndication_ = 0;
  uint8_t isObjectLayerIdentifier_ = 0;
  uint8_t videoObjectLayerVerid_ = 1;
  uint8_t videoObjectLayerPriority_ = 0;
  uint8_t aspectRatioInfo_ = 0;
  uint8_t parWidth_ = 0;
  uint8_t parHeight_ = 0;
  uint8_t volControlParameters_ = 0;
  uint8_t chromaFormat_ = 0;
  uint8_t lowDelay_ = 0;
  uint8_t vbvParameters_ = 0;
  uint8_t videoObjectLayerShape_ = 0;
  uint16_t vopTimeIncrementResolution_ = 0;
  uint8_t fixedVopRate_ = 0;
  uint32_t timeIncrementBits_ = 0;
  uint32_t fixedVopTimeIncrement_ = 0;
  uint32_t videoObjectLayerWidth_ = 0;
  uint32_t videoObjectLayerHeight_ = 0;
  uint8_t interlaced_ = 0;
  uint8_t obmcDisable_ = 0;
  uint8_t spriteEnable_ = 0;
  uint8_t sadctDisable_ = 0;
  uint8_t not8Bit_ = 0;
  uint8_t quantPrecision_ = 0;
  uint8_t bitsPerPixel_ = 0;
  uint8_t noGrayQuantUpdate_ = 0;
  uint8_t compositionMethod_ = 0;
  uint8_t linearComposition_ = 0;
  uint8_t quantType_ = 0;
  uint8_t quarterSample_ = 0;
  uint8_t complexityEstimationDisable_ = 0;
  uint8_t resyncMarkerDisable_ = 0;
  uint8_t dataPartitioned_ = 0;
  uint8_t reversibleVlc_ = 0;
  uint8_t newpredEnable_ = 0;
  uint8_t lastFlag_ = 0;
};

// The bits needed to write 0 .. resolution - 1 (at least 1; 10 for a resolution of 0).
uint32_t timeIncrementWidth(uint32_t resolution);

// Result::kOk when the decoder-specific information holds an accepted header, Result::kTooLong
// otherwise. Only the first 128 bytes are examined (a start code in their last 8 is not found).
Result analyseVisualConfig(const uint8_t* data, uint32_t size);

}  // namespace mp4demux
