// Configuration records of the video and audio codecs that carry their own box in the sample entry:
// 'vpcC' (VP8/VP9), 'dOps' (Opus), 'dfLa' (FLAC), 'dac3' (AC-3), 'dec3' (E-AC-3), 'alac' (ALAC) and
// 'pcmC' (integer and floating-point PCM), each parsed from the box payload after its 8-byte header
// (version and flags included where the box is a full box). Every parser returns false for a record
// that is cut or malformed and never reads outside the payload; results that are spans refer into
// the payload and live as long as it does.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "esparse/codec_details.h"

namespace mp4demux {

// 'vpcC', VP Codec ISO Media File Format Binding 2.2, version 1 (the only version decoders read).
struct VpCodecConfig {
  uint8_t profile = 0;
  uint8_t level = 0;
  uint8_t bitDepth = 0;
  uint8_t chromaSubsampling = 0;  // 0, 1: 4:2:0 (vertical, colocated); 2: 4:2:2; 3: 4:4:4
  uint8_t videoFullRangeFlag = 0;
  uint8_t colourPrimaries = 0;
  uint8_t transferCharacteristics = 0;
  uint8_t matrixCoefficients = 0;
  std::span<const uint8_t> codecInitializationData;
  CodecDetails details;  // profile, level, bitsPerSample = bitDepth
};
// False also for a version other than 1, a bit depth other than 8, 10 or 12, a chroma subsampling
// above 3 or initialization data running past the payload.
bool parseVpCodecConfig(std::span<const uint8_t> payload, VpCodecConfig& config);
// The record refers into the payload: a temporary one would leave it dangling.
bool parseVpCodecConfig(const std::vector<uint8_t>&& payload, VpCodecConfig& config) = delete;

// Opus decodes at 48 kHz whatever rate its input had (RFC 7845 5.1); this is the stream's rate.
inline constexpr uint32_t kOpusDecodeRate = 48000;

// 'dOps', Opus in ISO Base Media File Format 4.3.2 (big-endian fields, not a full box).
struct OpusConfig {
  uint8_t version = 0;
  uint8_t outputChannelCount = 0;
  uint16_t preSkip = 0;
  uint32_t inputSampleRate = 0;
  int16_t outputGain = 0;
  uint8_t channelMappingFamily = 0;
  uint8_t streamCount = 0;   // family 0: 1
  uint8_t coupledCount = 0;  // family 0: 1 for stereo
  uint8_t channelMapping[255] = {};  // the first outputChannelCount entries; family 0: 0, 1
  CodecDetails details;  // sampleRate = 48000, channels = OutputChannelCount
};
// False also for a version other than 0, no output channel, family 0 with more than 2 channels, or a
// mapping table whose counts or entries do not fit (RFC 7845 5.1.1).
bool parseOpusConfig(std::span<const uint8_t> payload, OpusConfig& config);

inline constexpr uint8_t kFlacStreamInfo = 0;

// One METADATA_BLOCK of a FLAC stream (RFC 9639 8.1).
struct FlacMetadataBlock {
  uint8_t type = 0;
  std::span<const uint8_t> data;
};

// METADATA_BLOCK_STREAMINFO (RFC 9639 8.2).
struct FlacStreamInfo {
  uint16_t minBlockSize = 0;
  uint16_t maxBlockSize = 0;
  uint32_t minFrameSize = 0;
  uint32_t maxFrameSize = 0;
  uint32_t sampleRate = 0;   // 20 bits
  uint8_t channels = 0;      // 3 bits + 1
  uint8_t bitsPerSample = 0; // 5 bits + 1
  uint64_t totalSamples = 0; // 36 bits, 0: unknown
  uint8_t md5[16] = {};
};

// 'dfLa', FLAC in ISO Base Media File Format 3.3.2: a full box of version 0 holding the stream's
// metadata blocks, STREAMINFO first. Blocks end at the one flagged last, or with the payload.
struct FlacConfig {
  std::vector<FlacMetadataBlock> blocks;
  FlacStreamInfo streamInfo;
  CodecDetails details;  // sampleRate, channels, bitsPerSample of STREAMINFO
};
// False also for a version other than 0, no STREAMINFO of 34 bytes first, a block running past the
// payload, the forbidden block type 127, a sample rate of 0, a maximum block size below 16 or fewer
// than 4 bits per sample.
bool parseFlacConfig(std::span<const uint8_t> payload, FlacConfig& config);
bool parseFlacConfig(const std::vector<uint8_t>&& payload, FlacConfig& config) = delete;  // as above

// The head of a FLAC file for the record: "fLaC", then its metadata blocks in order with the last
// one flagged last. Followed by the samples of the track it is a FLAC stream.
std::vector<uint8_t> flacStreamHeader(const FlacConfig& config);

// 'dac3', ETSI TS 102 366 F.4: three bytes of bit fields.
struct Ac3Config {
  uint8_t fscod = 0;
  uint8_t bsid = 0;
  uint8_t bsmod = 0;
  uint8_t acmod = 0;
  uint8_t lfeon = 0;
  uint8_t bitRateCode = 0;
  uint32_t bitRateKbps = 0;  // ETSI TS 102 366 Table F.4.1
  CodecDetails details;      // sampleRate from fscod, channels from acmod and lfeon
};
// False also for the reserved fscod 3 or a bit_rate_code above 18.
bool parseAc3Config(std::span<const uint8_t> payload, Ac3Config& config);

// One independent substream of 'dec3' (ETSI TS 102 366 F.6).
struct Eac3Substream {
  uint8_t fscod = 0;
  uint8_t bsid = 0;
  uint8_t asvc = 0;
  uint8_t bsmod = 0;
  uint8_t acmod = 0;
  uint8_t lfeon = 0;
  uint8_t numDepSub = 0;
  uint16_t chanLoc = 0;  // Table F.6.1, bit 0 (least significant) Lc/Rc ... bit 8 LFE2
};

struct Eac3Config {
  uint16_t dataRateKbps = 0;
  uint8_t numIndependentSubstreams = 0;  // num_ind_sub + 1
  Eac3Substream substreams[8];
  // sampleRate from fscod of substream 0 (0 for fscod 3: the reduced rates are named only in the
  // frames); channels of substream 0 (acmod, lfeon) plus those its dependent substreams add.
  CodecDetails details;
};
// False when the substreams the record announces are cut. Bytes after them are not read.
bool parseEac3Config(std::span<const uint8_t> payload, Eac3Config& config);

// The 'alac' configuration box: a full box of version 0 with the 24-byte ALACSpecificConfig (the
// "magic cookie" of the ALAC format). Anything after those 24 bytes (a channel layout) is not read.
struct AlacConfig {
  uint32_t frameLength = 0;
  uint8_t compatibleVersion = 0;
  uint8_t bitDepth = 0;
  uint8_t pb = 0;
  uint8_t mb = 0;
  uint8_t kb = 0;
  uint8_t numChannels = 0;
  uint16_t maxRun = 0;
  uint32_t maxFrameBytes = 0;
  uint32_t avgBitRate = 0;
  uint32_t sampleRate = 0;
  CodecDetails details;  // sampleRate, channels, bitsPerSample = bitDepth
};
// False also for a version other than 0, a compatibleVersion other than 0, a frame length or sample
// rate of 0, a bit depth other than 16, 20, 24 or 32, or a channel count outside 1 to 8.
bool parseAlacConfig(std::span<const uint8_t> payload, AlacConfig& config);

// 'pcmC', ISO/IEC 23003-5 5.1: a full box of version 0 with format_flags and PCM_sample_size. The
// rate and channel count are in the sample entry.
struct PcmConfig {
  uint8_t formatFlags = 0;
  uint8_t sampleSize = 0;
  CodecDetails details;  // bitsPerSample, littleEndian (format_flags bit 0), floatSamples
};
// `floatSamples` says whether the entry is 'fpcm' (sizes 32 and 64) or 'ipcm' (16, 24 and 32); other
// sizes and versions other than 0 give false.
bool parsePcmConfig(std::span<const uint8_t> payload, bool floatSamples, PcmConfig& config);

}  // namespace mp4demux
