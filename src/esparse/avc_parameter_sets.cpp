#include "esparse/avc_parameter_sets.h"

#include <limits>

#include "esparse/bit_reader.h"
#include "io/checked.h"

namespace mp4demux {

namespace {

constexpr uint8_t kNalSequenceParameterSet = 7;

// Profiles whose sequence parameter sets carry chroma_format_idc and the scaling matrices
// (ISO/IEC 14496-10 7.3.2.1.1). Beyond the four of the first High profiles, later editions added
// the others; without them such a set is read with shifted fields and gives a wrong rate.
bool hasChromaFields(uint8_t profileIdc) {
  switch (profileIdc) {
    case 100: case 110: case 122: case 144:
    case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

// scaling_list(), ISO/IEC 14496-10 7.3.2.1.1.1: only read through, the values are not kept.
void skipScalingList(BitReader& r, int size) {
  int last = 8;
  int next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      const int64_t delta = r.readSE();
      next = static_cast<int>(((last + delta) % 256 + 256) % 256);
    }
    last = next == 0 ? last : next;
    if (next == 0) break;  // the rest of the list repeats `last`: nothing more is coded
  }
}

void readHrd(BitReader& r, HrdParameters& hrd) {
  hrd.cpbCntMinus1 = r.readUE();
  hrd.bitRateScale = static_cast<uint8_t>(r.getBits(4));
  hrd.cpbSizeScale = static_cast<uint8_t>(r.getBits(4));
  // At most 32 entries fit the record; a larger count ends the record after them.
  const uint64_t count = static_cast<uint64_t>(hrd.cpbCntMinus1) + 1;
  const uint32_t stored = count > kMaxCpbCount ? kMaxCpbCount : static_cast<uint32_t>(count);
  for (uint32_t i = 0; i < stored; ++i) {
    hrd.bitRateValueMinus1[i] = r.readUE();
    hrd.cpbSizeValueMinus1[i] = r.readUE();
    hrd.cbrFlag[i] = static_cast<uint8_t>(r.getFlag());
  }
  if (count > kMaxCpbCount) return;
  hrd.initialCpbRemovalDelayLengthMinus1 = static_cast<uint8_t>(r.getBits(5));
  hrd.cpbRemovalDelayLengthMinus1 = static_cast<uint8_t>(r.getBits(5));
  hrd.dpbOutputDelayLengthMinus1 = static_cast<uint8_t>(r.getBits(5));
  hrd.timeOffsetLength = static_cast<uint8_t>(r.getBits(5));
}

void readVui(BitReader& r, SequenceParameterSet& s) {
  s.aspectRatioInfoPresentFlag = static_cast<uint8_t>(r.getFlag());
  if (s.aspectRatioInfoPresentFlag) {
    s.aspectRatioIdc = static_cast<uint8_t>(r.getBits(8));
    if (s.aspectRatioIdc == 255) {  // Extended_SAR
      s.sarWidth = r.getBits(16);
      s.sarHeight = r.getBits(16);
    }
  }
  s.overscanInfoPresentFlag = static_cast<uint8_t>(r.getFlag());
  if (s.overscanInfoPresentFlag) s.overscanAppropriateFlag = static_cast<uint8_t>(r.getFlag());
  s.videoSignalTypePresentFlag = static_cast<uint8_t>(r.getFlag());
  if (s.videoSignalTypePresentFlag) {
    s.videoFormat = static_cast<uint8_t>(r.getBits(3));
    s.videoFullRangeFlag = static_cast<uint8_t>(r.getFlag());
    s.colourDescriptionPresentFlag = static_cast<uint8_t>(r.getFlag());
    if (s.colourDescriptionPresentFlag) {
      s.colourPrimaries = static_cast<uint8_t>(r.getBits(8));
      s.transferCharacteristics = static_cast<uint8_t>(r.getBits(8));
      s.matrixCoefficients = static_cast<uint8_t>(r.getBits(8));
    }
  }
  s.chromaLocInfoPresentFlag = static_cast<uint8_t>(r.getFlag());
  if (s.chromaLocInfoPresentFlag) {
    s.chromaSampleLocTypeTopField = r.readUE();
    s.chromaSampleLocTypeBottomField = r.readUE();
  }
  s.timingInfoPresentFlag = static_cast<uint8_t>(r.getFlag());
  s.numUnitsInTick = 0;
  s.timeScale = 0;
  if (s.timingInfoPresentFlag) {
    s.numUnitsInTick = r.getBits(16) << 16;
    s.numUnitsInTick |= r.getBits(16);
    s.timeScale = r.getBits(16) << 16;
    s.timeScale |= r.getBits(16);
    s.fixedFrameRateFlag = static_cast<uint8_t>(r.getFlag());
  }
  s.nalHrdParametersPresentFlag = static_cast<uint8_t>(r.getFlag());
  if (s.nalHrdParametersPresentFlag) readHrd(r, s.nalHrd);
  s.vclHrdParametersPresentFlag = static_cast<uint8_t>(r.getFlag());
  if (s.vclHrdParametersPresentFlag) readHrd(r, s.vclHrd);
  if (s.nalHrdParametersPresentFlag || s.vclHrdParametersPresentFlag)
    s.lowDelayHrdFlag = static_cast<uint8_t>(r.getFlag());
  s.picStructPresentFlag = static_cast<uint8_t>(r.getFlag());
  s.bitstreamRestrictionFlag = static_cast<uint8_t>(r.getFlag());
  if (s.bitstreamRestrictionFlag) {
    s.motionVectorsOverPicBoundariesFlag = static_cast<uint8_t>(r.getFlag());
    s.maxBytesPerPicDenom = r.readUE();
    s.maxBitsPerMbDenom = r.readUE();
    s.log2MaxMvLengthHorizontal = r.readUE();
    s.log2MaxMvLengthVertical = r.readUE();
    s.numReorderFrames = r.readUE();
    s.maxDecFrameBuffering = r.readUE();
  }
}

}  // namespace

bool SequenceParameterSetParser::parse(const uint8_t* unit, uint32_t length) {
  reset();
  if (!unit || length < 3) return false;
  uint32_t startCode = 0;
  if (length >= 4 && unit[0] == 0 && unit[1] == 0 && unit[2] == 0 && unit[3] == 1) {
    startCode = 4;
  } else if (unit[0] == 0 && unit[1] == 0 && unit[2] == 1) {
    startCode = 3;
  } else {
    return false;
  }
  if (length <= startCode) return false;
  const uint8_t header = unit[startCode];
  if ((header & 0x80) != 0 || (header & 0x1F) != kNalSequenceParameterSet) return false;
  SequenceParameterSet& s = sps_;
  s.nalUnitType = header & 0x1F;

  BitReader r(true);
  r.attach(unit + startCode + 1, length - startCode - 1);
  s.profileIdc = static_cast<uint8_t>(r.getBits(8));
  s.constraintSet0Flag = static_cast<uint8_t>(r.getFlag());
  s.constraintSet1Flag = static_cast<uint8_t>(r.getFlag());
  s.constraintSet2Flag = static_cast<uint8_t>(r.getFlag());
  s.constraintSet3Flag = static_cast<uint8_t>(r.getFlag());
  s.reservedZero4Bits = static_cast<uint8_t>(r.getBits(4));
  if (s.reservedZero4Bits != 0) return false;
  s.levelIdc = static_cast<uint8_t>(r.getBits(8));
  s.seqParameterSetId = r.readUE();

  if (hasChromaFields(s.profileIdc)) {
    s.chromaFormatIdc = r.readUE();
    if (s.chromaFormatIdc == 3) s.residualColourTransformFlag = static_cast<uint8_t>(r.getFlag());
    s.bitDepthLumaMinus8 = r.readUE();
    s.bitDepthChromaMinus8 = r.readUE();
    s.qpprimeYZeroTransformBypassFlag = static_cast<uint8_t>(r.getFlag());
    s.seqScalingMatrixPresentFlag = static_cast<uint8_t>(r.getFlag());
    if (s.seqScalingMatrixPresentFlag) {
      for (int i = 0; i < 8; ++i) {
        s.seqScalingListPresentFlag[i] = static_cast<uint8_t>(r.getFlag());
        if (s.seqScalingListPresentFlag[i]) skipScalingList(r, i < 6 ? 16 : 64);
      }
    }
  }

  s.log2MaxFrameNumMinus4 = r.readUE();
  s.picOrderCntType = static_cast<uint8_t>(r.readUE() & 0xFF);
  if (s.picOrderCntType == 0) {
    s.log2MaxPicOrderCntLsbMinus4 = r.readUE();
  } else if (s.picOrderCntType == 1) {
    s.deltaPicOrderAlwaysZeroFlag = static_cast<uint8_t>(r.getFlag());
    s.offsetForNonRefPic = r.readSE();
    s.offsetForTopToBottomField = r.readSE();
    s.numRefFramesInPicOrderCntCycle = r.readUE();
    // The table holds 128 values; a longer cycle is refused before anything is read for it.
    if (s.numRefFramesInPicOrderCntCycle > kMaxRefFramesInPicOrderCntCycle) return false;
    for (uint32_t i = 0; i < s.numRefFramesInPicOrderCntCycle; ++i) s.offsetForRefFrame[i] = r.readSE();
  }

  s.numRefFrames = r.readUE();
  s.gapsInFrameNumValueAllowedFlag = static_cast<uint8_t>(r.getFlag());
  s.picWidthInMbsMinus1 = r.readUE();
  s.picHeightInMapUnitsMinus1 = r.readUE();
  s.frameMbsOnlyFlag = static_cast<uint8_t>(r.getFlag());
  if (!s.frameMbsOnlyFlag) s.mbAdaptiveFrameFieldFlag = static_cast<uint8_t>(r.getFlag());
  s.direct8x8InferenceFlag = static_cast<uint8_t>(r.getFlag());
  s.frameCroppingFlag = static_cast<uint8_t>(r.getFlag());
  if (s.frameCroppingFlag) {
    s.frameCropLeftOffset = r.readUE();
    s.frameCropRightOffset = r.readUE();
    s.frameCropTopOffset = r.readUE();
    s.frameCropBottomOffset = r.readUE();
  }
  s.vuiParametersPresentFlag = static_cast<uint8_t>(r.getFlag());
  if (s.vuiParametersPresentFlag) readVui(r, s);

  found_ = !r.exhausted();
  return found_;
}

int32_t frameDuration100ns(const SequenceParameterSet& sps, bool found) {
  if (!found || !sps.vuiParametersPresentFlag || !sps.timingInfoPresentFlag || sps.timeScale == 0 ||
      sps.numUnitsInTick == 0)
    return 0;
  // Two ticks per frame (ISO/IEC 14496-10 E.2.1): 2 * 10^7 * num_units_in_tick / time_scale.
  // Cannot overflow: num_units_in_tick < 2^32 and 2 * 10^7 < 2^25.
  const uint64_t duration = static_cast<uint64_t>(sps.numUnitsInTick) * 20000000u / sps.timeScale;
  // A frame longer than 2^31 - 1 units (about 214 s) is not a usable rate: 0, unknown.
  if (duration > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return 0;
  return static_cast<int32_t>(duration);
}

uint32_t analyseParameterSets(const uint8_t* annexB, uint32_t length, bool keepFrameRate) {
  SequenceParameterSetParser parser;
  StartCodeScanner scanner(4, 8, StartCodeScanner::Codes::kAvc);
  scanner.attach(annexB, length);
  while (const uint8_t* unit = scanner.nextUnit()) {
    if (parser.parse(unit, scanner.unitLength())) break;
  }
  const int32_t d = frameDuration100ns(parser.sps(), parser.found());
  uint32_t frameRateMilli = 0;
  if (d > 0) {
    // Rates above 2^32 - 1 frames per 1000 s (durations below 3 units) cannot be given: 0, unknown.
    const double rate = (10000000.0 / d) * 1000.0;
    frameRateMilli = rate < 4294967296.0 ? saturatingToUint32(rate) : 0;
  }
  if (!keepFrameRate) frameRateMilli >>= 1;
  return frameRateMilli;
}

}  // namespace mp4demux
