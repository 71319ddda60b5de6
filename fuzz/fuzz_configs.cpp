// Fuzz target: the configuration-record parsers and stream-form helpers of src/esparse. The input
// less its last byte (the control byte) is copied into a block of exactly its size and given to
// every parser: 'hvcC' and the HEVC sequence parameter set, 'av1C', the AV1 sequence header and the
// OBU walker, leb128 codes, 'vpcC', 'dOps', 'dfLa', 'dac3', 'dec3', 'alac', 'pcmC' and the
// AudioSpecificConfig. Beyond the sanitizers it checks that every span a parser returns lies inside
// the block, that each helper's output has the size its parts give and the form it promises (start
// codes, OBUs that all carry sizes, a FLAC header that reads back as the same record), and that the
// details stay within what their fields can hold.
//
// Control byte: bit 0 the HEVC helper also takes SEI units, bit 1 'pcmC' is read for an 'fpcm'
// entry, bit 2 the AV1 prefix is for a sync sample.
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "esparse/audio_specific_config.h"
#include "esparse/av1_obu.h"
#include "esparse/codec_configs.h"
#include "esparse/hevc_parameter_sets.h"
#include "fuzz_support.h"

namespace mp4demux {
namespace {

using fuzz::touch;

struct ExactCopy {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size;
  ExactCopy(const uint8_t* data, size_t n) : bytes(new uint8_t[n != 0 ? n : 1]), size(n) {
    if (n != 0) std::memcpy(bytes.get(), data, n);
  }
  std::span<const uint8_t> span() const { return {bytes.get(), size}; }
  bool holds(std::span<const uint8_t> s) const {
    return s.empty() || (s.data() >= bytes.get() && s.data() + s.size() <= bytes.get() + size);
  }
};

void checkDetails(const CodecDetails& d, bool parsed, const char* what) {
  MD_FUZZ_CHECK(d.valid == parsed, "%s: details.valid %d but the parser said %d", what, d.valid, parsed);
}

void hevc(const ExactCopy& in, bool withSei) {
  HevcSequenceParameterSet sps;
  if (parseHevcSps(in.span(), sps)) {
    MD_FUZZ_CHECK(sps.displayWidth >= 1 && sps.displayWidth <= sps.picWidthInLumaSamples, "SPS display width %u of %u",
                  sps.displayWidth, sps.picWidthInLumaSamples);
    MD_FUZZ_CHECK(sps.displayHeight >= 1 && sps.displayHeight <= sps.picHeightInLumaSamples,
                  "SPS display height %u of %u", sps.displayHeight, sps.picHeightInLumaSamples);
    MD_FUZZ_CHECK(sps.chromaFormatIdc <= 3 && sps.bitDepthLuma >= 8 && sps.bitDepthLuma <= 16, "SPS ranges");
  }
  HevcDecoderConfig config;
  const bool ok = parseHevcConfig(in.span(), config);
  checkDetails(config.details, ok, "hvcC");
  if (!ok) return;
  MD_FUZZ_CHECK(config.nalLengthSize >= 1 && config.nalLengthSize <= 4, "NAL length size %u", config.nalLengthSize);
  size_t expected = 0;
  for (const HevcConfigNalUnit& u : config.units) {
    MD_FUZZ_CHECK(in.holds(u.bytes), "hvcC unit outside the record");
    MD_FUZZ_CHECK(u.bytes.size() >= 2, "hvcC unit of %zu bytes kept", u.bytes.size());
    const bool wanted = u.type == kHevcNalVps || u.type == kHevcNalSps || u.type == kHevcNalPps ||
                        (withSei && (u.type == kHevcNalSeiPrefix || u.type == kHevcNalSeiSuffix));
    if (wanted) expected += 4 + u.bytes.size();
  }
  const std::vector<uint8_t> annexB = hevcParameterSetsAnnexB(config, withSei);
  MD_FUZZ_CHECK(annexB.size() == expected, "start-code form of %zu bytes, %zu expected", annexB.size(), expected);
  MD_FUZZ_CHECK(annexB.size() <= 3 * in.size, "start-code form of %zu bytes from %zu", annexB.size(), in.size);
  size_t at = 0;
  for (const HevcConfigNalUnit& u : config.units) {
    if (at >= annexB.size()) break;
    const bool wanted = u.type == kHevcNalVps || u.type == kHevcNalSps || u.type == kHevcNalPps ||
                        (withSei && (u.type == kHevcNalSeiPrefix || u.type == kHevcNalSeiSuffix));
    if (!wanted) continue;
    MD_FUZZ_CHECK(annexB[at] == 0 && annexB[at + 1] == 0 && annexB[at + 2] == 0 && annexB[at + 3] == 1,
                  "no start code at %zu", at);
    MD_FUZZ_CHECK(std::memcmp(annexB.data() + at + 4, u.bytes.data(), u.bytes.size()) == 0, "unit bytes differ");
    at += 4 + u.bytes.size();
  }
}

void av1(const ExactCopy& in, bool sync) {
  const std::span<const uint8_t> data = in.span();
  for (size_t offset = 0; offset < data.size() && offset < 64;) {
    const size_t before = offset;
    uint64_t value = 0;
    if (!readLeb128(data, offset, value)) {
      MD_FUZZ_CHECK(offset == before, "a failed leb128 moved the offset");
      ++offset;
      continue;
    }
    MD_FUZZ_CHECK(offset > before && offset - before <= 8 && value <= 0xFFFFFFFFu, "leb128 of %zu bytes",
                  offset - before);
    uint8_t code[8];
    const size_t n = writeLeb128(value, code);
    MD_FUZZ_CHECK(n >= 1 && n <= offset - before, "shortest code of %zu bytes for a %zu-byte one", n, offset - before);
  }

  Av1ObuReader reader(data);
  Av1Obu obu;
  size_t covered = 0;
  while (reader.next(obu)) {
    MD_FUZZ_CHECK(in.holds(obu.whole) && in.holds(obu.payload) && in.holds(obu.header), "OBU outside the block");
    MD_FUZZ_CHECK(obu.whole.data() == data.data() + covered, "OBUs do not follow each other");
    MD_FUZZ_CHECK(obu.whole.size() >= obu.header.size() + obu.payload.size() && !obu.whole.empty(), "OBU sizes");
    covered += obu.whole.size();
  }
  MD_FUZZ_CHECK(reader.failed() || covered == data.size(), "walk ended at %zu of %zu without failing", covered,
                data.size());

  Av1SequenceHeader header;
  if (parseAv1SequenceHeader(data, header)) {
    MD_FUZZ_CHECK(header.seqProfile <= 2 && (header.bitDepth == 8 || header.bitDepth == 10 || header.bitDepth == 12),
                  "sequence header profile %u depth %u", header.seqProfile, header.bitDepth);
    MD_FUZZ_CHECK(header.maxFrameWidth >= 1 && header.maxFrameWidth <= 65536, "width %u", header.maxFrameWidth);
  }

  Av1DecoderConfig config;
  const bool ok = parseAv1Config(data, config);
  checkDetails(config.details, ok, "av1C");
  if (!ok) return;
  MD_FUZZ_CHECK(in.holds(config.configObus) && config.configObus.size() + 4 == in.size, "configOBUs span");
  const std::vector<uint8_t> prefix = av1TemporalUnitPrefix(config, sync);
  MD_FUZZ_CHECK(prefix.size() >= 2 && prefix[0] == 0x12 && prefix[1] == 0x00, "no temporal delimiter first");
  // Each OBU grows by at most a size field of 8 bytes, and has at least one byte.
  MD_FUZZ_CHECK(prefix.size() <= 2 + 9 * config.configObus.size(), "prefix of %zu bytes", prefix.size());
  if (!sync) MD_FUZZ_CHECK(prefix.size() == 2, "a prefix for another sample holds more than the delimiter");
  Av1ObuReader again({prefix.data(), prefix.size()});
  int count = 0;
  while (again.next(obu)) {
    MD_FUZZ_CHECK(obu.hasSizeField == 1, "an OBU of the stream prefix has no size field");
    MD_FUZZ_CHECK(count == 0 || obu.type == kAv1ObuSequenceHeader || obu.type == kAv1ObuMetadata,
                  "OBU type %u in the prefix", obu.type);
    ++count;
  }
  MD_FUZZ_CHECK(!again.failed(), "the stream prefix does not walk as OBUs");
}

void audio(const ExactCopy& in, bool floatPcm) {
  const std::span<const uint8_t> data = in.span();
  VpCodecConfig vp;
  bool ok = parseVpCodecConfig(data, vp);
  checkDetails(vp.details, ok, "vpcC");
  if (ok) MD_FUZZ_CHECK(in.holds(vp.codecInitializationData), "vpcC initialization data outside");

  OpusConfig opus;
  ok = parseOpusConfig(data, opus);
  checkDetails(opus.details, ok, "dOps");
  if (ok) MD_FUZZ_CHECK(opus.details.channels >= 1 && opus.details.sampleRate == 48000, "dOps details");

  FlacConfig flac;
  ok = parseFlacConfig(data, flac);
  checkDetails(flac.details, ok, "dfLa");
  if (ok) {
    MD_FUZZ_CHECK(flac.streamInfo.channels >= 1 && flac.streamInfo.channels <= 8, "FLAC channels");
    size_t expected = 4;
    for (const FlacMetadataBlock& b : flac.blocks) {
      MD_FUZZ_CHECK(in.holds(b.data), "FLAC block outside the record");
      expected += 4 + b.data.size();
    }
    const std::vector<uint8_t> header = flacStreamHeader(flac);
    MD_FUZZ_CHECK(header.size() == expected && header.size() <= in.size, "FLAC header of %zu bytes", header.size());
    MD_FUZZ_CHECK(std::memcmp(header.data(), "fLaC", 4) == 0, "no fLaC marker");
    // The header's blocks read back as a record with the same blocks and STREAMINFO.
    std::vector<uint8_t> record = header;
    std::memset(record.data(), 0, 4);
    FlacConfig back;
    MD_FUZZ_CHECK(parseFlacConfig(record, back), "the FLAC header does not read back");
    MD_FUZZ_CHECK(back.blocks.size() == flac.blocks.size() &&
                      back.streamInfo.totalSamples == flac.streamInfo.totalSamples &&
                      back.streamInfo.sampleRate == flac.streamInfo.sampleRate,
                  "the FLAC header reads back differently");
    for (size_t i = 0; i < back.blocks.size(); ++i) {
      MD_FUZZ_CHECK((record[back.blocks[i].data.data() - record.data() - 4] & 0x80) == (i + 1 == back.blocks.size() ? 0x80 : 0),
                    "last-block flag on block %zu", i);
    }
  }

  Ac3Config ac3;
  ok = parseAc3Config(data, ac3);
  checkDetails(ac3.details, ok, "dac3");
  if (ok) MD_FUZZ_CHECK(ac3.details.channels >= 1 && ac3.details.channels <= 6, "AC-3 channels %u", ac3.details.channels);
  Eac3Config eac3;
  ok = parseEac3Config(data, eac3);
  checkDetails(eac3.details, ok, "dec3");
  if (ok) MD_FUZZ_CHECK(eac3.details.channels >= 1 && eac3.details.channels <= 20, "E-AC-3 channels %u", eac3.details.channels);
  AlacConfig alac;
  ok = parseAlacConfig(data, alac);
  checkDetails(alac.details, ok, "alac");
  PcmConfig pcm;
  ok = parsePcmConfig(data, floatPcm, pcm);
  checkDetails(pcm.details, ok, "pcmC");
  AudioSpecificConfig asc;
  ok = parseAudioSpecificConfig(data, asc);
  checkDetails(asc.details, ok, "AudioSpecificConfig");
  if (ok) {
    MD_FUZZ_CHECK(asc.channelConfiguration < 16 && asc.details.sampleRate != 0, "AudioSpecificConfig details");
    MD_FUZZ_CHECK(asc.audioObjectType >= 1 && asc.audioObjectType <= 95, "object type %u", asc.audioObjectType);
  }
  volatile uint32_t sum = touch(data.data(), data.size());
  (void)sum;
}

}  // namespace
}  // namespace mp4demux

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mp4demux;
  const fuzz::Split split(data, size, 1);
  const uint8_t control = split.control[0];
  const ExactCopy in(split.payload, split.payloadSize);
  hevc(in, (control & 1) != 0);
  av1(in, (control & 4) != 0);
  audio(in, (control & 2) != 0);
  return 0;
}
