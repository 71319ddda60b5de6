// AV1 open bitstream units (AV1 5.3, in the low-overhead bitstream format), the sequence header OBU
// (AV1 5.5) and the 'av1C' configuration record (AV1 Codec ISO Media File Format Binding 2.3), with
// the record's OBUs as the prefix of a low-overhead OBU stream.
// Results refer into the caller's data and live as long as it does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "esparse/codec_details.h"

namespace mp4demux {

// obu_type values (AV1 6.2.2).
inline constexpr uint8_t kAv1ObuSequenceHeader = 1;
inline constexpr uint8_t kAv1ObuTemporalDelimiter = 2;
inline constexpr uint8_t kAv1ObuMetadata = 5;

// A temporal delimiter OBU with obu_has_size_field set and obu_size 0: what starts every temporal
// unit of a low-overhead stream.
inline constexpr uint8_t kAv1TemporalDelimiter[2] = {0x12, 0x00};

// leb128() (AV1 4.10.5) at `offset`: at most 8 bytes; false when the data ends inside the code or
// the value exceeds 2^32 - 1 (which conforming streams never use). On success `offset` moves past it.
bool readLeb128(std::span<const uint8_t> data, size_t& offset, uint64_t& value);

// The shortest leb128 code of a value: its bytes written to `out`, their count returned (1 to 8;
// values of 2^56 and more are not encodable and give 0).
size_t writeLeb128(uint64_t value, uint8_t (&out)[8]);

struct Av1Obu {
  uint8_t type = 0;
  uint8_t extensionFlag = 0;
  uint8_t hasSizeField = 0;
  uint8_t temporalId = 0;  // from the extension header; 0 without one
  uint8_t spatialId = 0;
  std::span<const uint8_t> header;   // obu_header(): 1 byte, 2 with the extension
  std::span<const uint8_t> payload;  // obu_size bytes after the header and size field
  std::span<const uint8_t> whole;    // header, size field and payload
};

// Walks the OBUs of a block. An OBU without obu_has_size_field runs to the end of the block.
class Av1ObuReader {
 public:
  explicit Av1ObuReader(std::span<const uint8_t> data) : data_(data) {}
  // The next OBU; false at the end of the block or at a malformed OBU (then failed() is true and
  // every later call gives false): obu_forbidden_bit set, a cut header, or a size beyond the block.
  bool next(Av1Obu& obu);
  bool failed() const { return failed_; }

 private:
  std::span<const uint8_t> data_;
  size_t offset_ = 0;
  bool failed_ = false;
};

// sequence_header_obu() (AV1 5.5) with color_config(), up to film_grain_params_present.
struct Av1SequenceHeader {
  uint8_t seqProfile = 0;
  uint8_t stillPicture = 0;
  uint8_t reducedStillPictureHeader = 0;
  uint8_t timingInfoPresentFlag = 0;
  uint8_t decoderModelInfoPresentFlag = 0;
  uint8_t operatingPointsCntMinus1 = 0;
  uint16_t operatingPointIdc0 = 0;
  uint8_t seqLevelIdx0 = 0;
  uint8_t seqTier0 = 0;
  uint8_t frameWidthBitsMinus1 = 0;
  uint8_t frameHeightBitsMinus1 = 0;
  uint32_t maxFrameWidth = 0;   // max_frame_width_minus_1 + 1
  uint32_t maxFrameHeight = 0;
  uint8_t frameIdNumbersPresentFlag = 0;
  uint8_t use128x128Superblock = 0;
  uint8_t enableOrderHint = 0;
  uint8_t orderHintBits = 0;
  uint8_t enableSuperres = 0;
  uint8_t enableCdef = 0;
  uint8_t enableRestoration = 0;
  // color_config()
  uint8_t bitDepth = 0;
  uint8_t monoChrome = 0;
  uint8_t colorDescriptionPresentFlag = 0;
  uint8_t colorPrimaries = 2;  // CP_UNSPECIFIED unless described
  uint8_t transferCharacteristics = 2;
  uint8_t matrixCoefficients = 2;
  uint8_t colorRange = 0;
  uint8_t subsamplingX = 0;
  uint8_t subsamplingY = 0;
  uint8_t chromaSamplePosition = 0;
  uint8_t separateUvDeltaQ = 0;
  uint8_t filmGrainParamsPresent = 0;
};

// Parses the payload of a sequence header OBU (after its header and size field). False when it is
// cut or names a reserved profile (seq_profile above 2).
bool parseAv1SequenceHeader(std::span<const uint8_t> payload, Av1SequenceHeader& header);

struct Av1DecoderConfig {
  uint8_t version = 0;
  uint8_t seqProfile = 0;
  uint8_t seqLevelIdx0 = 0;
  uint8_t seqTier0 = 0;
  uint8_t highBitdepth = 0;
  uint8_t twelveBit = 0;
  uint8_t monochrome = 0;
  uint8_t chromaSubsamplingX = 0;
  uint8_t chromaSubsamplingY = 0;
  uint8_t chromaSamplePosition = 0;
  uint8_t initialPresentationDelayPresent = 0;
  uint8_t initialPresentationDelayMinusOne = 0;
  std::span<const uint8_t> configObus;  // everything after the 4 fixed bytes
  bool hasSequenceHeader = false;       // configObus holds a sequence header OBU, parsed into:
  Av1SequenceHeader sequenceHeader;
  // profile = seq_profile, level = seq_level_idx_0, bitsPerSample = the bit depth of the fixed
  // fields; the picture size (max_frame_width/height) of the sequence header when there is one.
  CodecDetails details;
};

// Parses an 'av1C' payload (after the box header). False when the 4 fixed bytes are cut, marker or
// version is not 1, the configOBUs do not walk as OBUs, or their sequence header does not parse.
bool parseAv1Config(std::span<const uint8_t> payload, Av1DecoderConfig& config);
// The record refers into the payload: a temporary one would leave it dangling.
bool parseAv1Config(const std::vector<uint8_t>&& payload, Av1DecoderConfig& config) = delete;

// The sequence header and metadata OBUs of a configOBUs block as low-overhead stream OBUs: each
// with obu_has_size_field set (a size field added where the record left it out), in record order.
// Other OBU types are left out: they do not belong in a configuration and would break the temporal
// unit. False (and `out` unchanged) when the block does not walk as OBUs.
bool av1ConfigObusAsStream(std::span<const uint8_t> configObus, std::vector<uint8_t>& out);

// What goes before a sample in a low-overhead OBU stream: the temporal delimiter, and before a sync
// sample also the record's configuration OBUs (as av1ConfigObusAsStream gives them).
std::vector<uint8_t> av1TemporalUnitPrefix(const Av1DecoderConfig& config, bool syncSample);

}  // namespace mp4demux
