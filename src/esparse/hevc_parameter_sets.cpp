#include "esparse/hevc_parameter_sets.h"

#include "esparse/config_fields.h"
#include "io/stream_constants.h"

namespace mp4demux {

namespace {

// The RBSP of a NAL unit payload: every 0x03 that follows two zero bytes is an
// emulation_prevention_three_byte (ISO/IEC 23008-2 7.3.1.1) and is dropped, also at the very end.
std::vector<uint8_t> removeEmulationPrevention(std::span<const uint8_t> payload) {
  std::vector<uint8_t> rbsp;
  rbsp.reserve(payload.size());
  int zeros = 0;
  for (const uint8_t b : payload) {
    if (zeros >= 2 && b == 0x03) {
      zeros = 0;
      continue;
    }
    rbsp.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return rbsp;
}

// profile_tier_level(1, maxNumSubLayersMinus1), ISO/IEC 23008-2 7.3.3. The sub-layer fields are read
// through and not kept.
void readProfileTierLevel(FieldReader& r, uint32_t maxNumSubLayersMinus1, HevcProfileTierLevel& ptl) {
  ptl.profileSpace = static_cast<uint8_t>(r.bits(2));
  ptl.tierFlag = static_cast<uint8_t>(r.bits(1));
  ptl.profileIdc = static_cast<uint8_t>(r.bits(5));
  ptl.profileCompatibilityFlags = r.bits(32);
  ptl.constraintFlags = r.bits64(48);
  ptl.levelIdc = static_cast<uint8_t>(r.bits(8));
  bool profilePresent[8] = {};
  bool levelPresent[8] = {};
  for (uint32_t i = 0; i < maxNumSubLayersMinus1; ++i) {
    profilePresent[i] = r.flag();
    levelPresent[i] = r.flag();
  }
  if (maxNumSubLayersMinus1 > 0) r.skip(2 * (8 - static_cast<uint64_t>(maxNumSubLayersMinus1)));
  for (uint32_t i = 0; i < maxNumSubLayersMinus1; ++i) {
    if (profilePresent[i]) r.skip(88);  // space, tier, idc, 32 compatibility flags, 44 flag bits
    if (levelPresent[i]) r.skip(8);
  }
}

uint16_t toDetail(uint32_t v) { return v <= 0xFFFFu ? static_cast<uint16_t>(v) : 0; }

}  // namespace

bool parseHevcSps(std::span<const uint8_t> nalUnit, HevcSequenceParameterSet& sps) {
  sps = HevcSequenceParameterSet{};
  // nal_unit_header(): forbidden_zero_bit, nal_unit_type (6), nuh_layer_id (6), temporal id (3).
  if (nalUnit.size() < 2 || (nalUnit[0] & 0x80) != 0 || ((nalUnit[0] >> 1) & 0x3F) != kHevcNalSps) return false;
  const std::vector<uint8_t> rbsp = removeEmulationPrevention(nalUnit.subspan(2));
  FieldReader r(rbsp);
  sps.vpsId = static_cast<uint8_t>(r.bits(4));
  sps.maxSubLayersMinus1 = static_cast<uint8_t>(r.bits(3));
  sps.temporalIdNestingFlag = static_cast<uint8_t>(r.bits(1));
  readProfileTierLevel(r, sps.maxSubLayersMinus1, sps.profileTierLevel);
  sps.spsId = r.ue();
  sps.chromaFormatIdc = r.ue();
  if (sps.chromaFormatIdc == 3) sps.separateColourPlaneFlag = static_cast<uint8_t>(r.bits(1));
  sps.picWidthInLumaSamples = r.ue();
  sps.picHeightInLumaSamples = r.ue();
  sps.conformanceWindowFlag = static_cast<uint8_t>(r.bits(1));
  if (sps.conformanceWindowFlag) {
    sps.confWinLeftOffset = r.ue();
    sps.confWinRightOffset = r.ue();
    sps.confWinTopOffset = r.ue();
    sps.confWinBottomOffset = r.ue();
  }
  const uint32_t lumaMinus8 = r.ue();
  const uint32_t chromaMinus8 = r.ue();
  if (!r.ok()) return false;
  // Ranges of ISO/IEC 23008-2 7.4.3.2.1 (bit depths 8 to 16).
  if (sps.spsId > 15 || sps.chromaFormatIdc > 3 || sps.picWidthInLumaSamples == 0 ||
      sps.picHeightInLumaSamples == 0 || lumaMinus8 > 8 || chromaMinus8 > 8)
    return false;
  sps.bitDepthLuma = lumaMinus8 + 8;
  sps.bitDepthChroma = chromaMinus8 + 8;

  // SubWidthC and SubHeightC of ISO/IEC 23008-2 Table 6-1: 4:2:0 halves both, 4:2:2 the width.
  const uint64_t subWidth = sps.chromaFormatIdc == 1 || sps.chromaFormatIdc == 2 ? 2 : 1;
  const uint64_t subHeight = sps.chromaFormatIdc == 1 ? 2 : 1;
  const uint64_t cropX = subWidth * (uint64_t{sps.confWinLeftOffset} + sps.confWinRightOffset);
  const uint64_t cropY = subHeight * (uint64_t{sps.confWinTopOffset} + sps.confWinBottomOffset);
  sps.displayWidth = sps.picWidthInLumaSamples;
  sps.displayHeight = sps.picHeightInLumaSamples;
  if (cropX < sps.picWidthInLumaSamples && cropY < sps.picHeightInLumaSamples) {
    sps.displayWidth = static_cast<uint32_t>(sps.picWidthInLumaSamples - cropX);
    sps.displayHeight = static_cast<uint32_t>(sps.picHeightInLumaSamples - cropY);
  }
  return true;
}

bool parseHevcConfig(std::span<const uint8_t> payload, HevcDecoderConfig& config) {
  config = HevcDecoderConfig{};
  ByteCursor c(payload);
  config.configurationVersion = c.u8();
  const uint8_t profileByte = c.u8();
  config.general.profileSpace = profileByte >> 6;
  config.general.tierFlag = (profileByte >> 5) & 1;
  config.general.profileIdc = profileByte & 0x1F;
  config.general.profileCompatibilityFlags = c.u32();
  const uint64_t constraintHigh = c.u16();  // read in two steps: the order of the reads matters
  config.general.constraintFlags = (constraintHigh << 32) | c.u32();
  config.general.levelIdc = c.u8();
  config.minSpatialSegmentationIdc = c.u16() & 0x0FFF;
  config.parallelismType = c.u8() & 0x03;
  config.chromaFormatIdc = c.u8() & 0x03;
  config.bitDepthLuma = static_cast<uint8_t>((c.u8() & 0x07) + 8);
  config.bitDepthChroma = static_cast<uint8_t>((c.u8() & 0x07) + 8);
  config.avgFrameRate = c.u16();
  const uint8_t flags = c.u8();
  config.constantFrameRate = flags >> 6;
  config.numTemporalLayers = (flags >> 3) & 0x07;
  config.temporalIdNested = (flags >> 2) & 0x01;
  config.nalLengthSize = static_cast<uint8_t>((flags & 0x03) + 1);
  const uint8_t numOfArrays = c.u8();
  if (!c.ok() || config.configurationVersion != 1) return false;

  for (uint32_t a = 0; a < numOfArrays; ++a) {
    const uint8_t head = c.u8();
    const uint16_t numNalus = c.u16();
    if (!c.ok()) return false;
    for (uint32_t n = 0; n < numNalus; ++n) {
      const uint16_t length = c.u16();
      const std::span<const uint8_t> unit = c.bytes(length);
      if (!c.ok()) return false;
      if (unit.size() < 2) continue;
      config.units.push_back({static_cast<uint8_t>(head & 0x3F), static_cast<uint8_t>(head >> 7), unit});
    }
  }

  for (const HevcConfigNalUnit& unit : config.units) {
    if (unit.type != kHevcNalSps) continue;
    config.hasSps = parseHevcSps(unit.bytes, config.sps);
    break;
  }
  CodecDetails& d = config.details;
  d.profile = config.general.profileIdc;
  d.level = config.general.levelIdc;
  d.bitsPerSample = config.bitDepthLuma;
  d.nalLengthSize = config.nalLengthSize;
  if (config.hasSps) {
    d.width = toDetail(config.sps.displayWidth);
    d.height = toDetail(config.sps.displayHeight);
  }
  d.valid = true;
  return true;
}

std::vector<uint8_t> hevcParameterSetsAnnexB(const HevcDecoderConfig& config, bool withSei) {
  auto wanted = [withSei](uint8_t type) {
    if (type == kHevcNalVps || type == kHevcNalSps || type == kHevcNalPps) return true;
    return withSei && (type == kHevcNalSeiPrefix || type == kHevcNalSeiSuffix);
  };
  // Each unit lies inside one record, so the total stays below 5 times the record's size.
  size_t total = 0;
  for (const HevcConfigNalUnit& unit : config.units)
    if (wanted(unit.type)) total += sizeof kStartCode + unit.bytes.size();
  std::vector<uint8_t> out;
  out.reserve(total);
  for (const HevcConfigNalUnit& unit : config.units) {
    if (!wanted(unit.type)) continue;
    out.insert(out.end(), kStartCode, kStartCode + sizeof kStartCode);
    out.insert(out.end(), unit.bytes.begin(), unit.bytes.end());
  }
  return out;
}

}  // namespace mp4demux
