#include "esparse/codec_configs.h"

#include <cstring>

#include "esparse/config_fields.h"

namespace mp4demux {

namespace {

// Full channels per acmod (ETSI TS 102 366 Table 4.3); 1+1 dual mono counts as two.
constexpr uint8_t kAcmodChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
// fscod 0 to 2 (Table 4.1); 3 is reserved in AC-3 and names a reduced rate in E-AC-3 frames.
constexpr uint32_t kFscodRates[3] = {48000, 44100, 32000};
// bit_rate_code 0 to 18 (Table F.4.1), kbit/s.
constexpr uint16_t kAc3BitRates[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160,
                                       192, 224, 256, 320, 384, 448, 512, 576, 640};
// Channels of each chan_loc bit (Table F.6.1): pairs count two.
constexpr uint8_t kChanLocChannels[9] = {2, 2, 1, 1, 2, 2, 2, 1, 1};

// The version byte and flags of a full box payload; false when cut.
bool fullBoxHeader(ByteCursor& c, uint8_t& version, uint32_t& flags) {
  version = c.u8();
  flags = c.u24();
  return c.ok();
}

}  // namespace

bool parseVpCodecConfig(std::span<const uint8_t> payload, VpCodecConfig& config) {
  config = VpCodecConfig{};
  ByteCursor c(payload);
  uint8_t version = 0;
  uint32_t flags = 0;
  if (!fullBoxHeader(c, version, flags) || version != 1) return false;
  config.profile = c.u8();
  config.level = c.u8();
  const uint8_t packed = c.u8();
  config.bitDepth = packed >> 4;
  config.chromaSubsampling = (packed >> 1) & 0x07;
  config.videoFullRangeFlag = packed & 1;
  config.colourPrimaries = c.u8();
  config.transferCharacteristics = c.u8();
  config.matrixCoefficients = c.u8();
  const uint16_t initSize = c.u16();
  config.codecInitializationData = c.bytes(initSize);
  if (!c.ok()) return false;
  if ((config.bitDepth != 8 && config.bitDepth != 10 && config.bitDepth != 12) || config.chromaSubsampling > 3)
    return false;
  config.details.profile = config.profile;
  config.details.level = config.level;
  config.details.bitsPerSample = config.bitDepth;
  config.details.valid = true;
  return true;
}

bool parseOpusConfig(std::span<const uint8_t> payload, OpusConfig& config) {
  config = OpusConfig{};
  ByteCursor c(payload);
  config.version = c.u8();
  config.outputChannelCount = c.u8();
  config.preSkip = c.u16();
  config.inputSampleRate = c.u32();
  config.outputGain = static_cast<int16_t>(c.u16());
  config.channelMappingFamily = c.u8();
  if (!c.ok() || config.version != 0 || config.outputChannelCount == 0) return false;
  if (config.channelMappingFamily == 0) {
    // One stream, coupled when stereo; the table is implied (RFC 7845 5.1.1.1).
    if (config.outputChannelCount > 2) return false;
    config.streamCount = 1;
    config.coupledCount = config.outputChannelCount == 2 ? 1 : 0;
    for (uint8_t i = 0; i < config.outputChannelCount; ++i) config.channelMapping[i] = i;
  } else {
    config.streamCount = c.u8();
    config.coupledCount = c.u8();
    const std::span<const uint8_t> table = c.bytes(config.outputChannelCount);
    if (!c.ok()) return false;
    const uint32_t decoded = uint32_t{config.streamCount} + config.coupledCount;
    if (config.streamCount == 0 || config.coupledCount > config.streamCount || decoded > 255) return false;
    for (size_t i = 0; i < table.size(); ++i) {
      // 255 marks a silent channel; any other entry names one of the decoded channels.
      if (table[i] != 255 && table[i] >= decoded) return false;
      config.channelMapping[i] = table[i];
    }
  }
  config.details.sampleRate = kOpusDecodeRate;
  config.details.channels = config.outputChannelCount;
  config.details.valid = true;
  return true;
}

bool parseFlacConfig(std::span<const uint8_t> payload, FlacConfig& config) {
  config = FlacConfig{};
  ByteCursor c(payload);
  uint8_t version = 0;
  uint32_t flags = 0;
  if (!fullBoxHeader(c, version, flags) || version != 0) return false;
  bool last = false;
  while (!last && c.remaining() > 0) {
    const uint8_t head = c.u8();
    const uint32_t length = c.u24();
    const std::span<const uint8_t> data = c.bytes(length);
    if (!c.ok()) return false;
    last = (head & 0x80) != 0;
    const uint8_t type = head & 0x7F;
    if (type == 127) return false;
    if (config.blocks.empty() && (type != kFlacStreamInfo || length != 34)) return false;
    config.blocks.push_back({type, data});
  }
  if (config.blocks.empty()) return false;

  FieldReader r(config.blocks.front().data);
  FlacStreamInfo& s = config.streamInfo;
  s.minBlockSize = static_cast<uint16_t>(r.bits(16));
  s.maxBlockSize = static_cast<uint16_t>(r.bits(16));
  s.minFrameSize = r.bits(24);
  s.maxFrameSize = r.bits(24);
  s.sampleRate = r.bits(20);
  s.channels = static_cast<uint8_t>(r.bits(3) + 1);
  s.bitsPerSample = static_cast<uint8_t>(r.bits(5) + 1);
  s.totalSamples = r.bits64(36);
  for (uint8_t& b : s.md5) b = static_cast<uint8_t>(r.bits(8));
  if (!r.ok() || s.sampleRate == 0 || s.maxBlockSize < 16 || s.bitsPerSample < 4) return false;
  config.details.sampleRate = s.sampleRate;
  config.details.channels = s.channels;
  config.details.bitsPerSample = s.bitsPerSample;
  config.details.valid = true;
  return true;
}

std::vector<uint8_t> flacStreamHeader(const FlacConfig& config) {
  static constexpr uint8_t kMarker[4] = {'f', 'L', 'a', 'C'};
  size_t total = sizeof kMarker;
  for (const FlacMetadataBlock& block : config.blocks) total += 4 + block.data.size();
  // Written at known offsets into a vector of the final size.
  std::vector<uint8_t> out(total);
  std::memcpy(out.data(), kMarker, sizeof kMarker);
  size_t at = sizeof kMarker;
  for (size_t i = 0; i < config.blocks.size(); ++i) {
    const FlacMetadataBlock& block = config.blocks[i];
    const bool last = i + 1 == config.blocks.size();
    const uint32_t length = static_cast<uint32_t>(block.data.size());  // from a 24-bit field
    out[at] = static_cast<uint8_t>((last ? 0x80 : 0x00) | (block.type & 0x7F));
    out[at + 1] = static_cast<uint8_t>(length >> 16);
    out[at + 2] = static_cast<uint8_t>(length >> 8);
    out[at + 3] = static_cast<uint8_t>(length);
    if (length != 0) std::memcpy(out.data() + at + 4, block.data.data(), length);
    at += 4 + length;
  }
  return out;
}

bool parseAc3Config(std::span<const uint8_t> payload, Ac3Config& config) {
  config = Ac3Config{};
  FieldReader r(payload);
  config.fscod = static_cast<uint8_t>(r.bits(2));
  config.bsid = static_cast<uint8_t>(r.bits(5));
  config.bsmod = static_cast<uint8_t>(r.bits(3));
  config.acmod = static_cast<uint8_t>(r.bits(3));
  config.lfeon = static_cast<uint8_t>(r.bits(1));
  config.bitRateCode = static_cast<uint8_t>(r.bits(5));
  r.skip(5);  // reserved
  if (!r.ok() || config.fscod == 3 || config.bitRateCode > 18) return false;
  config.bitRateKbps = kAc3BitRates[config.bitRateCode];
  config.details.sampleRate = kFscodRates[config.fscod];
  config.details.channels = static_cast<uint8_t>(kAcmodChannels[config.acmod] + config.lfeon);
  config.details.valid = true;
  return true;
}

bool parseEac3Config(std::span<const uint8_t> payload, Eac3Config& config) {
  config = Eac3Config{};
  FieldReader r(payload);
  config.dataRateKbps = static_cast<uint16_t>(r.bits(13));
  config.numIndependentSubstreams = static_cast<uint8_t>(r.bits(3) + 1);
  for (uint8_t i = 0; i < config.numIndependentSubstreams; ++i) {
    Eac3Substream& s = config.substreams[i];
    s.fscod = static_cast<uint8_t>(r.bits(2));
    s.bsid = static_cast<uint8_t>(r.bits(5));
    r.skip(1);  // reserved
    s.asvc = static_cast<uint8_t>(r.bits(1));
    s.bsmod = static_cast<uint8_t>(r.bits(3));
    s.acmod = static_cast<uint8_t>(r.bits(3));
    s.lfeon = static_cast<uint8_t>(r.bits(1));
    r.skip(3);  // reserved
    s.numDepSub = static_cast<uint8_t>(r.bits(4));
    if (s.numDepSub > 0) {
      s.chanLoc = static_cast<uint16_t>(r.bits(9));
    } else {
      r.skip(1);  // reserved
    }
  }
  if (!r.ok()) return false;
  const Eac3Substream& first = config.substreams[0];
  uint32_t channels = kAcmodChannels[first.acmod] + first.lfeon;
  for (int bit = 0; bit < 9; ++bit)
    if ((first.chanLoc >> bit) & 1) channels += kChanLocChannels[bit];
  config.details.sampleRate = first.fscod < 3 ? kFscodRates[first.fscod] : 0;
  config.details.channels = static_cast<uint8_t>(channels);  // at most 5 + 1 + 14
  config.details.valid = true;
  return true;
}

bool parseAlacConfig(std::span<const uint8_t> payload, AlacConfig& config) {
  config = AlacConfig{};
  ByteCursor c(payload);
  uint8_t version = 0;
  uint32_t flags = 0;
  if (!fullBoxHeader(c, version, flags) || version != 0) return false;
  config.frameLength = c.u32();
  config.compatibleVersion = c.u8();
  config.bitDepth = c.u8();
  config.pb = c.u8();
  config.mb = c.u8();
  config.kb = c.u8();
  config.numChannels = c.u8();
  config.maxRun = c.u16();
  config.maxFrameBytes = c.u32();
  config.avgBitRate = c.u32();
  config.sampleRate = c.u32();
  if (!c.ok() || config.compatibleVersion != 0 || config.frameLength == 0 || config.sampleRate == 0)
    return false;
  if (config.bitDepth != 16 && config.bitDepth != 20 && config.bitDepth != 24 && config.bitDepth != 32)
    return false;
  if (config.numChannels < 1 || config.numChannels > 8) return false;
  config.details.sampleRate = config.sampleRate;
  config.details.channels = config.numChannels;
  config.details.bitsPerSample = config.bitDepth;
  config.details.valid = true;
  return true;
}

bool parsePcmConfig(std::span<const uint8_t> payload, bool floatSamples, PcmConfig& config) {
  config = PcmConfig{};
  ByteCursor c(payload);
  uint8_t version = 0;
  uint32_t flags = 0;
  if (!fullBoxHeader(c, version, flags) || version != 0) return false;
  config.formatFlags = c.u8();
  config.sampleSize = c.u8();
  if (!c.ok()) return false;
  const uint8_t size = config.sampleSize;
  const bool allowed = floatSamples ? (size == 32 || size == 64) : (size == 16 || size == 24 || size == 32);
  if (!allowed) return false;
  config.details.bitsPerSample = size;
  config.details.littleEndian = (config.formatFlags & 0x01) != 0;
  config.details.floatSamples = floatSamples;
  config.details.valid = true;
  return true;
}

}  // namespace mp4demux
