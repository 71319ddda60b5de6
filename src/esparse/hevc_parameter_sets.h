// HEVC decoder configuration record 'hvcC' (ISO/IEC 14496-15 8.3.3.1), the sequence parameter set
// fields that give the picture size and format (ISO/IEC 23008-2 7.3.2.2), and the record's parameter
// sets in start-code form. Results refer into the caller's payload and live as long as it does.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "esparse/codec_details.h"

namespace mp4demux {

// nal_unit_type values of ISO/IEC 23008-2 Table 7-1 that a configuration record carries.
inline constexpr uint8_t kHevcNalVps = 32;
inline constexpr uint8_t kHevcNalSps = 33;
inline constexpr uint8_t kHevcNalPps = 34;
inline constexpr uint8_t kHevcNalSeiPrefix = 39;
inline constexpr uint8_t kHevcNalSeiSuffix = 40;

// The general part of profile_tier_level() (ISO/IEC 23008-2 7.3.3).
struct HevcProfileTierLevel {
  uint8_t profileSpace = 0;
  uint8_t tierFlag = 0;
  uint8_t profileIdc = 0;
  uint32_t profileCompatibilityFlags = 0;
  uint64_t constraintFlags = 0;  // the 48 bits from general_progressive_source_flag on
  uint8_t levelIdc = 0;
};

// seq_parameter_set_rbsp() up to the bit depths.
struct HevcSequenceParameterSet {
  uint8_t vpsId = 0;
  uint8_t maxSubLayersMinus1 = 0;
  uint8_t temporalIdNestingFlag = 0;
  HevcProfileTierLevel profileTierLevel;
  uint32_t spsId = 0;
  uint32_t chromaFormatIdc = 0;
  uint8_t separateColourPlaneFlag = 0;
  uint32_t picWidthInLumaSamples = 0;
  uint32_t picHeightInLumaSamples = 0;
  uint8_t conformanceWindowFlag = 0;
  uint32_t confWinLeftOffset = 0;  // in chroma sample units (SubWidthC, SubHeightC)
  uint32_t confWinRightOffset = 0;
  uint32_t confWinTopOffset = 0;
  uint32_t confWinBottomOffset = 0;
  uint32_t bitDepthLuma = 0;    // bit_depth_luma_minus8 + 8
  uint32_t bitDepthChroma = 0;
  // The picture inside the conformance window. A window that leaves no picture is ignored and the
  // whole coded picture is given, as decoders do.
  uint32_t displayWidth = 0;
  uint32_t displayHeight = 0;
};

// Parses one sequence parameter set NAL unit: its 2-byte NAL unit header, then the payload, without
// start code or length field. Emulation-prevention bytes are removed before any field is read.
// False for another unit type, a cut unit or values out of range (chroma_format_idc above 3, a zero
// picture size, a bit depth above 16).
bool parseHevcSps(std::span<const uint8_t> nalUnit, HevcSequenceParameterSet& sps);

// One NAL unit of the record, in the order the record lists them.
struct HevcConfigNalUnit {
  uint8_t type = 0;  // NAL_unit_type of its array
  uint8_t arrayCompleteness = 0;
  std::span<const uint8_t> bytes;  // the whole NAL unit, header first
};

struct HevcDecoderConfig {
  uint8_t configurationVersion = 0;
  HevcProfileTierLevel general;  // general_* fields of the record
  uint16_t minSpatialSegmentationIdc = 0;
  uint8_t parallelismType = 0;
  uint8_t chromaFormatIdc = 0;
  uint8_t bitDepthLuma = 0;
  uint8_t bitDepthChroma = 0;
  uint16_t avgFrameRate = 0;
  uint8_t constantFrameRate = 0;
  uint8_t numTemporalLayers = 0;
  uint8_t temporalIdNested = 0;
  uint8_t nalLengthSize = 0;  // lengthSizeMinusOne + 1
  // Units shorter than a NAL unit header (0 or 1 bytes) are passed over.
  std::vector<HevcConfigNalUnit> units;
  bool hasSps = false;  // the first sequence parameter set of the record parsed
  HevcSequenceParameterSet sps;
  // profile = general_profile_idc, level = general_level_idc, bitsPerSample = luma bit depth,
  // nalLengthSize, and the picture size of the first sequence parameter set that parses.
  CodecDetails details;
};

// Parses an 'hvcC' payload (after the box header). False for a record that is cut, whose arrays run
// past its end, or whose configurationVersion is not 1. A sequence parameter set that does not parse
// leaves the picture size 0 without failing the record.
bool parseHevcConfig(std::span<const uint8_t> payload, HevcDecoderConfig& config);
// The record refers into the payload: a temporary one would leave it dangling.
bool parseHevcConfig(const std::vector<uint8_t>&& payload, HevcDecoderConfig& config) = delete;

// The record's VPS, SPS and PPS NAL units in record order, each behind 00 00 00 01, as a decoder reads
// them before a random access point. `withSei` also takes the SEI units (types 39, 40) of the record.
std::vector<uint8_t> hevcParameterSetsAnnexB(const HevcDecoderConfig& config, bool withSei = false);

}  // namespace mp4demux
