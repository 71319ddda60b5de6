#include "esparse/visual_config.h"

#include <algorithm>
#include <cstring>

#include "esparse/bit_reader.h"

namespace mp4demux {

namespace {

constexpr uint32_t kWindowSize = 128;

enum Shape : uint8_t { kRectangular = 0, kBinary = 1, kBinaryOnly = 2, kGrayscale = 3 };

}  // namespace

uint32_t timeIncrementWidth(uint32_t resolution) {
  if (resolution == 0) return 10;
  uint32_t bits = 0;
  for (uint32_t v = resolution - 1; v != 0; v >>= 1) ++bits;
  return bits == 0 ? 1 : bits;
}

bool VisualObjectSequenceParser::parse(const uint8_t* unit, uint32_t length) {
  reset();
  if (!unit || length < 4 || unit[0] != 0 || unit[1] != 0 || unit[2] != 1 || unit[3] != 0xB0)
    return false;
  BitReader reader;
  reader.attach(unit, length);
  reader.skipBits(32);
  profileAndLevelIndication_ = static_cast<uint8_t>(reader.readBits(8));
  found_ = !reader.exhausted();
  return found_;
}

bool VideoObjectLayerParser::parse(const uint8_t* unit, uint32_t length) {
  reset();
  if (!unit || length < 8 || unit[0] != 0 || unit[1] != 0 || unit[2] != 1 || (unit[3] & 0xF0) != 0x20)
    return false;
  BitReader r;
  r.attach(unit, length);
  r.skipBits(32);
  auto bits = [&r](int n) { return static_cast<uint8_t>(r.readBits(n)); };

  randomAccessibleVol_ = bits(1);
  videoObjectTypeIndication_ = bits(8);
  isObjectLayerIdentifier_ = bits(1);
  videoObjectLayerVerid_ = 1;
  if (isObjectLayerIdentifier_) {
    videoObjectLayerVerid_ = bits(4);
    videoObjectLayerPriority_ = bits(3);
  }
  aspectRatioInfo_ = bits(4);
  if (aspectRatioInfo_ == 15) {  // extended_PAR
    parWidth_ = bits(8);
    parHeight_ = bits(8);
  }
  volControlParameters_ = bits(1);
  if (volControlParameters_) {
    chromaFormat_ = bits(2);
    lowDelay_ = bits(1);
    vbvParameters_ = bits(1);
    // bit rate, buffer size and occupancy halves with their markers: 15+1+15+1+15+1+3+11+1+15+1
    if (vbvParameters_) r.skipBits(79);
  }
  videoObjectLayerShape_ = bits(2);
  if (videoObjectLayerShape_ == kGrayscale && videoObjectLayerVerid_ != 1) r.skipBits(4);
  if (bits(1) == 0) return false;  // marker_bit
  vopTimeIncrementResolution_ = static_cast<uint16_t>(r.readBits(16));
  if (bits(1) == 0) return false;  // marker_bit
  timeIncrementBits_ = timeIncrementWidth(vopTimeIncrementResolution_);
  fixedVopRate_ = bits(1);
  if (fixedVopRate_) fixedVopTimeIncrement_ = r.readBits(static_cast<int>(timeIncrementBits_));
  if (videoObjectLayerShape_ != kBinaryOnly) {
    if (videoObjectLayerShape_ == kRectangular) {
      if (bits(1) == 0) return false;  // marker_bit
      videoObjectLayerWidth_ = r.readBits(13);
      if (bits(1) == 0) return false;  // marker_bit
      videoObjectLayerHeight_ = r.readBits(13);
      (void)r.readBits(1);  // marker_bit, not checked
    }
    interlaced_ = bits(1);
    obmcDisable_ = bits(1);
    spriteEnable_ = bits(videoObjectLayerVerid_ == 1 ? 1 : 2);
    if (videoObjectLayerVerid_ != 1 && videoObjectLayerShape_ != kRectangular) sadctDisable_ = bits(1);
    not8Bit_ = bits(1);
    if (not8Bit_) {
      quantPrecision_ = bits(4);
      bitsPerPixel_ = bits(4);
    }
    if (videoObjectLayerShape_ == kGrayscale) {
      noGrayQuantUpdate_ = bits(1);
      compositionMethod_ = bits(1);
      linearComposition_ = bits(1);
    }
    quantType_ = bits(1);
    if (videoObjectLayerVerid_ != 1) quarterSample_ = bits(1);
    complexityEstimationDisable_ = bits(1);
    resyncMarkerDisable_ = bits(1);
    dataPartitioned_ = bits(1);
    if (dataPartitioned_) reversibleVlc_ = bits(1);
    newpredEnable_ = videoObjectLayerVerid_ != 1 ? bits(1) : 0;
    lastFlag_ = bits(1);
  }
  found_ = videoObjectLayerShape_ == kRectangular && !r.exhausted();
  return found_;
}

Result analyseVisualConfig(const uint8_t* data, uint32_t size) {
  // Longer information is examined in its first 128 bytes only; the rest is never copied.
  uint8_t window[kWindowSize] = {};
  const uint32_t copied = data ? std::min(size, kWindowSize) : 0;
  if (copied) std::memcpy(window, data, copied);

  StartCodeScanner scanner(4, 8);
  scanner.attach(window, kWindowSize);
  VisualObjectSequenceParser sequence;
  VideoObjectLayerParser layer;
  bool accepted = false;
  while (const uint8_t* unit = scanner.nextUnit()) {
    const uint32_t length = scanner.unitLength();
    if (sequence.parse(unit, length) || layer.parse(unit, length)) accepted = true;
  }
  return accepted ? Result::kOk : Result::kTooLong;
}

}  // namespace mp4demux
