#include "engine/codec_config.h"

#include <vector>

#include "engine/track_context.h"
#include "esparse/av1_obu.h"
#include "esparse/codec_configs.h"
#include "esparse/hevc_parameter_sets.h"
#include "io/fourcc.h"

namespace mp4demux {
namespace {

// The record's details over what the sample entry gave: the entry's picture size stays where the
// record has none, the audio fields where the record gives 0.
void takeDetails(const CodecDetails& d, TrackInfo& info) {
  if (info.width == 0 || info.height == 0) {
    if (d.width != 0) info.width = d.width;
    if (d.height != 0) info.height = d.height;
  }
  if (d.sampleRate != 0) info.sampleRate = d.sampleRate;
  if (d.channels != 0) info.channels = d.channels;
  if (d.bitsPerSample != 0 && info.handlerType == fourcc("soun")) info.sampleBits = d.bitsPerSample;
  info.profile = d.profile;
  info.level = d.level;
}

}  // namespace

Result applyCodecConfig(const CodecRow& row, std::span<const uint8_t> record, TrackContext& track) {
  TrackInfo& info = track.mutableInfo();
  switch (row.configBox) {
    case fourcc("hvcC"): {
      HevcDecoderConfig c;
      if (!parseHevcConfig(record, c)) return Result::kOk;
      takeDetails(c.details, info);
      track.setNalLengthSize(c.nalLengthSize);
      const std::vector<uint8_t> sets = hevcParameterSetsAnnexB(c);
      return track.setInsertedConfig(sets);
    }
    case fourcc("av1C"): {
      Av1DecoderConfig c;
      if (!parseAv1Config(record, c)) return Result::kOk;
      takeDetails(c.details, info);
      std::vector<uint8_t> obus;
      if (!av1ConfigObusAsStream(c.configObus, obus)) return Result::kOk;
      return track.setInsertedConfig(obus);
    }
    case fourcc("vpcC"): {
      VpCodecConfig c;
      if (parseVpCodecConfig(record, c)) takeDetails(c.details, info);
      return Result::kOk;
    }
    case fourcc("dOps"): {
      OpusConfig c;
      if (parseOpusConfig(record, c)) takeDetails(c.details, info);
      return Result::kOk;
    }
    case fourcc("dfLa"): {
      FlacConfig c;
      if (!parseFlacConfig(record, c)) return Result::kOk;
      takeDetails(c.details, info);
      const std::vector<uint8_t> header = flacStreamHeader(c);
      return track.setInsertedConfig(header);
    }
    case fourcc("dac3"): {
      Ac3Config c;
      if (parseAc3Config(record, c)) takeDetails(c.details, info);
      return Result::kOk;
    }
    case fourcc("dec3"): {
      Eac3Config c;
      if (parseEac3Config(record, c)) takeDetails(c.details, info);
      return Result::kOk;
    }
    case fourcc("alac"): {
      AlacConfig c;
      if (parseAlacConfig(record, c)) takeDetails(c.details, info);
      return Result::kOk;
    }
    default:
      return Result::kOk;
  }
}

}  // namespace mp4demux
