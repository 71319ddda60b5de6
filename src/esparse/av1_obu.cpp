#include "esparse/av1_obu.h"

#include "esparse/config_fields.h"

namespace mp4demux {

bool readLeb128(std::span<const uint8_t> data, size_t& offset, uint64_t& value) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    if (offset + static_cast<size_t>(i) >= data.size()) return false;
    const uint8_t byte = data[offset + static_cast<size_t>(i)];
    v |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0 || i == 7) {
      // Eight bytes end the code whatever the last one says (AV1 4.10.5).
      if (v > 0xFFFFFFFFu) return false;
      offset += static_cast<size_t>(i) + 1;
      value = v;
      return true;
    }
  }
  return false;  // not reached
}

size_t writeLeb128(uint64_t value, uint8_t (&out)[8]) {
  if (value >> 56 != 0) return 0;
  size_t n = 0;
  do {
    uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out[n++] = byte;
  } while (value != 0);
  return n;
}

bool Av1ObuReader::next(Av1Obu& obu) {
  if (failed_ || offset_ >= data_.size()) return false;
  const size_t start = offset_;
  const uint8_t h = data_[start];
  obu = Av1Obu{};
  obu.type = (h >> 3) & 0x0F;
  obu.extensionFlag = (h >> 2) & 1;
  obu.hasSizeField = (h >> 1) & 1;
  size_t pos = start + 1;
  if ((h & 0x80) != 0) {  // obu_forbidden_bit
    failed_ = true;
    return false;
  }
  if (obu.extensionFlag) {
    if (pos >= data_.size()) {
      failed_ = true;
      return false;
    }
    obu.temporalId = data_[pos] >> 5;
    obu.spatialId = (data_[pos] >> 3) & 0x03;
    ++pos;
  }
  obu.header = data_.subspan(start, pos - start);
  uint64_t size = data_.size() - pos;
  if (obu.hasSizeField) {
    if (!readLeb128(data_, pos, size) || size > data_.size() - pos) {
      failed_ = true;
      return false;
    }
  }
  obu.payload = data_.subspan(pos, static_cast<size_t>(size));
  offset_ = pos + static_cast<size_t>(size);
  obu.whole = data_.subspan(start, offset_ - start);
  return true;
}

namespace {

// color_config(), AV1 5.5.2.
void readColorConfig(FieldReader& r, Av1SequenceHeader& h) {
  const bool highBitdepth = r.flag();
  if (h.seqProfile == 2 && highBitdepth) {
    h.bitDepth = r.flag() ? 12 : 10;
  } else {
    h.bitDepth = highBitdepth ? 10 : 8;
  }
  h.monoChrome = h.seqProfile == 1 ? 0 : static_cast<uint8_t>(r.bits(1));
  h.colorDescriptionPresentFlag = static_cast<uint8_t>(r.bits(1));
  if (h.colorDescriptionPresentFlag) {
    h.colorPrimaries = static_cast<uint8_t>(r.bits(8));
    h.transferCharacteristics = static_cast<uint8_t>(r.bits(8));
    h.matrixCoefficients = static_cast<uint8_t>(r.bits(8));
  }
  if (h.monoChrome) {
    h.colorRange = static_cast<uint8_t>(r.bits(1));
    h.subsamplingX = 1;
    h.subsamplingY = 1;
    return;  // no chroma position and no separate_uv_delta_q
  }
  // CP_BT_709, TC_SRGB, MC_IDENTITY: 4:4:4 RGB in full range, nothing more coded.
  if (h.colorPrimaries == 1 && h.transferCharacteristics == 13 && h.matrixCoefficients == 0) {
    h.colorRange = 1;
  } else {
    h.colorRange = static_cast<uint8_t>(r.bits(1));
    if (h.seqProfile == 0) {
      h.subsamplingX = 1;
      h.subsamplingY = 1;
    } else if (h.seqProfile == 2) {
      if (h.bitDepth == 12) {
        h.subsamplingX = static_cast<uint8_t>(r.bits(1));
        if (h.subsamplingX) h.subsamplingY = static_cast<uint8_t>(r.bits(1));
      } else {
        h.subsamplingX = 1;
      }
    }
    if (h.subsamplingX && h.subsamplingY) h.chromaSamplePosition = static_cast<uint8_t>(r.bits(2));
  }
  h.separateUvDeltaQ = static_cast<uint8_t>(r.bits(1));
}

uint16_t toDetail(uint32_t v) { return v <= 0xFFFFu ? static_cast<uint16_t>(v) : 0; }

}  // namespace

bool parseAv1SequenceHeader(std::span<const uint8_t> payload, Av1SequenceHeader& h) {
  h = Av1SequenceHeader{};
  FieldReader r(payload);
  h.seqProfile = static_cast<uint8_t>(r.bits(3));
  h.stillPicture = static_cast<uint8_t>(r.bits(1));
  h.reducedStillPictureHeader = static_cast<uint8_t>(r.bits(1));
  if (h.seqProfile > 2) return false;
  if (h.reducedStillPictureHeader) {
    h.seqLevelIdx0 = static_cast<uint8_t>(r.bits(5));
  } else {
    h.timingInfoPresentFlag = static_cast<uint8_t>(r.bits(1));
    uint32_t bufferDelayLength = 0;
    if (h.timingInfoPresentFlag) {
      r.skip(64);  // num_units_in_display_tick, time_scale
      if (r.flag()) (void)r.uvlc();  // equal_picture_interval: num_ticks_per_picture_minus_1
      h.decoderModelInfoPresentFlag = static_cast<uint8_t>(r.bits(1));
      if (h.decoderModelInfoPresentFlag) {
        bufferDelayLength = r.bits(5) + 1;
        r.skip(32 + 5 + 5);  // num_units_in_decoding_tick, the two time lengths
      }
    }
    const bool initialDisplayDelayPresent = r.flag();
    h.operatingPointsCntMinus1 = static_cast<uint8_t>(r.bits(5));
    for (uint32_t i = 0; i <= h.operatingPointsCntMinus1 && r.ok(); ++i) {
      const uint16_t idc = static_cast<uint16_t>(r.bits(12));
      const uint8_t levelIdx = static_cast<uint8_t>(r.bits(5));
      const uint8_t tier = levelIdx > 7 ? static_cast<uint8_t>(r.bits(1)) : 0;
      if (i == 0) {
        h.operatingPointIdc0 = idc;
        h.seqLevelIdx0 = levelIdx;
        h.seqTier0 = tier;
      }
      // decoder_model_present_for_this_op: operating_parameters_info() of two delays and a flag.
      if (h.decoderModelInfoPresentFlag && r.flag()) r.skip(2 * uint64_t{bufferDelayLength} + 1);
      if (initialDisplayDelayPresent && r.flag()) r.skip(4);
    }
  }
  h.frameWidthBitsMinus1 = static_cast<uint8_t>(r.bits(4));
  h.frameHeightBitsMinus1 = static_cast<uint8_t>(r.bits(4));
  h.maxFrameWidth = r.bits(h.frameWidthBitsMinus1 + 1) + 1;
  h.maxFrameHeight = r.bits(h.frameHeightBitsMinus1 + 1) + 1;
  if (!h.reducedStillPictureHeader) h.frameIdNumbersPresentFlag = static_cast<uint8_t>(r.bits(1));
  if (h.frameIdNumbersPresentFlag) r.skip(4 + 3);  // delta and additional frame id lengths
  h.use128x128Superblock = static_cast<uint8_t>(r.bits(1));
  r.skip(2);  // enable_filter_intra, enable_intra_edge_filter
  if (!h.reducedStillPictureHeader) {
    r.skip(4);  // interintra and masked compound, warped motion, dual filter
    h.enableOrderHint = static_cast<uint8_t>(r.bits(1));
    if (h.enableOrderHint) r.skip(2);  // enable_jnt_comp, enable_ref_frame_mvs
    // seq_choose_screen_content_tools, else seq_force_screen_content_tools; the integer-mv choice
    // is coded only when screen content tools may be on (SELECT_SCREEN_CONTENT_TOOLS is 2).
    uint32_t forceScreenContentTools = 2;
    if (!r.flag()) forceScreenContentTools = r.bits(1);
    if (forceScreenContentTools > 0 && !r.flag()) r.skip(1);
    if (h.enableOrderHint) h.orderHintBits = static_cast<uint8_t>(r.bits(3) + 1);
  }
  h.enableSuperres = static_cast<uint8_t>(r.bits(1));
  h.enableCdef = static_cast<uint8_t>(r.bits(1));
  h.enableRestoration = static_cast<uint8_t>(r.bits(1));
  readColorConfig(r, h);
  h.filmGrainParamsPresent = static_cast<uint8_t>(r.bits(1));
  return r.ok();
}

bool parseAv1Config(std::span<const uint8_t> payload, Av1DecoderConfig& config) {
  config = Av1DecoderConfig{};
  if (payload.size() < 4) return false;
  const uint8_t b0 = payload[0], b1 = payload[1], b2 = payload[2], b3 = payload[3];
  if ((b0 >> 7) != 1) return false;  // marker
  config.version = b0 & 0x7F;
  if (config.version != 1) return false;
  config.seqProfile = b1 >> 5;
  config.seqLevelIdx0 = b1 & 0x1F;
  config.seqTier0 = b2 >> 7;
  config.highBitdepth = (b2 >> 6) & 1;
  config.twelveBit = (b2 >> 5) & 1;
  config.monochrome = (b2 >> 4) & 1;
  config.chromaSubsamplingX = (b2 >> 3) & 1;
  config.chromaSubsamplingY = (b2 >> 2) & 1;
  config.chromaSamplePosition = b2 & 0x03;
  config.initialPresentationDelayPresent = (b3 >> 4) & 1;
  if (config.initialPresentationDelayPresent) config.initialPresentationDelayMinusOne = b3 & 0x0F;
  config.configObus = payload.subspan(4);

  Av1ObuReader reader(config.configObus);
  Av1Obu obu;
  while (reader.next(obu)) {
    if (obu.type != kAv1ObuSequenceHeader || config.hasSequenceHeader) continue;
    if (!parseAv1SequenceHeader(obu.payload, config.sequenceHeader)) return false;
    config.hasSequenceHeader = true;
  }
  if (reader.failed()) return false;

  CodecDetails& d = config.details;
  d.profile = config.seqProfile;
  d.level = config.seqLevelIdx0;
  d.bitsPerSample = config.highBitdepth ? (config.twelveBit ? 12 : 10) : 8;
  if (config.hasSequenceHeader) {
    d.width = toDetail(config.sequenceHeader.maxFrameWidth);
    d.height = toDetail(config.sequenceHeader.maxFrameHeight);
  }
  d.valid = true;
  return true;
}

bool av1ConfigObusAsStream(std::span<const uint8_t> configObus, std::vector<uint8_t>& out) {
  std::vector<uint8_t> stream;
  Av1ObuReader reader(configObus);
  Av1Obu obu;
  while (reader.next(obu)) {
    if (obu.type != kAv1ObuSequenceHeader && obu.type != kAv1ObuMetadata) continue;
    if (obu.hasSizeField) {
      stream.insert(stream.end(), obu.whole.begin(), obu.whole.end());
      continue;
    }
    uint8_t size[8];
    const size_t sizeBytes = writeLeb128(obu.payload.size(), size);
    stream.push_back(static_cast<uint8_t>(obu.header[0] | 0x02));  // obu_has_size_field
    stream.insert(stream.end(), obu.header.begin() + 1, obu.header.end());
    stream.insert(stream.end(), size, size + sizeBytes);
    stream.insert(stream.end(), obu.payload.begin(), obu.payload.end());
  }
  if (reader.failed()) return false;
  out.insert(out.end(), stream.begin(), stream.end());
  return true;
}

std::vector<uint8_t> av1TemporalUnitPrefix(const Av1DecoderConfig& config, bool syncSample) {
  std::vector<uint8_t> out(kAv1TemporalDelimiter, kAv1TemporalDelimiter + sizeof kAv1TemporalDelimiter);
  if (syncSample) (void)av1ConfigObusAsStream(config.configObus, out);
  return out;
}

}  // namespace mp4demux
