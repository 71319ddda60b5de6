// AVC sequence parameter set parsing (ISO/IEC 14496-10 7.3.2.1) and the frame rate derived from its
// VUI timing information (Annex E), for the 'avcC' analysis.
#pragma once

#include <cstdint>

#include "esparse/header_parser.h"

namespace mp4demux {

inline constexpr uint32_t kMaxRefFramesInPicOrderCntCycle = 128;
inline constexpr uint32_t kMaxCpbCount = 32;

// hrd_parameters(), ISO/IEC 14496-10 E.1.2.
struct HrdParameters {
  uint32_t cpbCntMinus1 = 0;
  uint8_t bitRateScale = 0;
  uint8_t cpbSizeScale = 0;
  uint32_t bitRateValueMinus1[kMaxCpbCount] = {};
  uint32_t cpbSizeValueMinus1[kMaxCpbCount] = {};
  uint8_t cbrFlag[kMaxCpbCount] = {};
  uint8_t initialCpbRemovalDelayLengthMinus1 = 0;
  uint8_t cpbRemovalDelayLengthMinus1 = 0;
  uint8_t dpbOutputDelayLengthMinus1 = 0;
  uint8_t timeOffsetLength = 0;
};

// The parsed values of one sequence parameter set; everything 0 until parsed.
struct SequenceParameterSet {
  uint8_t nalUnitType = 0;
  uint8_t profileIdc = 0;
  uint8_t constraintSet0Flag = 0;
  uint8_t constraintSet1Flag = 0;
  uint8_t constraintSet2Flag = 0;
  uint8_t constraintSet3Flag = 0;
  uint8_t reservedZero4Bits = 0;
  uint8_t levelIdc = 0;
  uint32_t seqParameterSetId = 0;
  uint32_t log2MaxFrameNumMinus4 = 0;
  uint8_t picOrderCntType = 0;  // the low 8 bits of the coded value
  uint32_t log2MaxPicOrderCntLsbMinus4 = 0;
  uint8_t deltaPicOrderAlwaysZeroFlag = 0;
  int32_t offsetForNonRefPic = 0;
  int32_t offsetForTopToBottomField = 0;
  uint32_t numRefFramesInPicOrderCntCycle = 0;
  int32_t offsetForRefFrame[kMaxRefFramesInPicOrderCntCycle] = {};
  uint32_t numRefFrames = 0;
  uint8_t gapsInFrameNumValueAllowedFlag = 0;
  uint32_t picWidthInMbsMinus1 = 0;
  uint32_t picHeightInMapUnitsMinus1 = 0;
  uint8_t frameMbsOnlyFlag = 0;
  uint8_t mbAdaptiveFrameFieldFlag = 0;
  uint8_t direct8x8InferenceFlag = 0;
  uint8_t frameCroppingFlag = 0;
  uint32_t frameCropLeftOffset = 0;
  uint32_t frameCropRightOffset = 0;
  uint32_t frameCropTopOffset = 0;
  uint32_t frameCropBottomOffset = 0;
  uint8_t vuiParametersPresentFlag = 0;
  uint32_t chromaFormatIdc = 0;
  uint32_t bitDepthLumaMinus8 = 0;
  uint32_t bitDepthChromaMinus8 = 0;
  uint8_t qpprimeYZeroTransformBypassFlag = 0;
  uint8_t residualColourTransformFlag = 0;  // separate_colour_plane_flag in later editions
  uint8_t seqScalingMatrixPresentFlag = 0;
  uint8_t seqScalingListPresentFlag[8] = {};
  // VUI, ISO/IEC 14496-10 E.1.1
  uint8_t aspectRatioInfoPresentFlag = 0;
  uint8_t aspectRatioIdc = 0;
  uint32_t sarWidth = 0;
  uint32_t sarHeight = 0;
  uint8_t overscanInfoPresentFlag = 0;
  uint8_t overscanAppropriateFlag = 0;
  uint8_t videoSignalTypePresentFlag = 0;
  uint8_t videoFormat = 0;
  uint8_t videoFullRangeFlag = 0;
  uint8_t colourDescriptionPresentFlag = 0;
  uint8_t colourPrimaries = 0;
  uint8_t transferCharacteristics = 0;
  uint8_t matrixCoefficients = 0;
  uint8_t chromaLocInfoPresentFlag = 0;
  uint32_t chromaSampleLocTypeTopField = 0;
  uint32_t chromaSampleLocTypeBottomField = 0;
  uint8_t timingInfoPresentFlag = 0;
  uint32_t numUnitsInTick = 0;
  uint32_t timeScale = 0;
  uint8_t fixedFrameRateFlag = 0;
  uint8_t nalHrdParametersPresentFlag = 0;
  uint8_t vclHrdParametersPresentFlag = 0;
  uint8_t lowDelayHrdFlag = 0;
  uint8_t picStructPresentFlag = 0;
  uint8_t bitstreamRestrictionFlag = 0;
  uint8_t motionVectorsOverPicBoundariesFlag = 0;
  uint32_t maxBytesPerPicDenom = 0;
  uint32_t maxBitsPerMbDenom = 0;
  uint32_t log2MaxMvLengthHorizontal = 0;
  uint32_t log2MaxMvLengthVertical = 0;
  uint32_t numReorderFrames = 0;
  uint32_t maxDecFrameBuffering = 0;
  HrdParameters nalHrd;
  HrdParameters vclHrd;
};

// Parses one start-code unit (00 00 00 01 or 00 00 01, then the NAL header) holding a sequence
// parameter set; found() means the last parse completed without running out of data.
class SequenceParameterSetParser : public HeaderParser {
 public:
  bool parse(const uint8_t* unit, uint32_t length) override;
  const SequenceParameterSet& sps() const { return sps_; }

 private:
  SequenceParameterSet sps_;
};

// One frame in 100-ns units (two ticks per frame): 0 unless `found` and the VUI timing is present
// with non-zero values; 0 too when the quotient does not fit a signed 32-bit number.
int32_t frameDuration100ns(const SequenceParameterSet& sps, bool found);

// Frames per 1000 seconds from the first sequence parameter set of an Annex B block (0 when none
// parses or it has no timing); halved unless `keepFrameRate`. Never fails.
uint32_t analyseParameterSets(const uint8_t* annexB, uint32_t length, bool keepFrameRate);

}  // namespace mp4demux
