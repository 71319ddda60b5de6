#include "esparse/audio_specific_config.h"

#include "esparse/config_fields.h"

namespace mp4demux {

namespace {

constexpr uint8_t kAotSbr = 5;
constexpr uint8_t kAotPs = 29;
constexpr uint8_t kAotErBsac = 22;

// Channels of each channelConfiguration value (0: from the PCE; 8 to 10 and 15 reserved).
constexpr uint8_t kConfigurationChannels[16] = {0, 1, 2, 3, 4, 5, 6, 8, 0, 0, 0, 7, 8, 24, 8, 0};

// GetAudioObjectType(): 5 bits, 31 escapes to 32 + 6 more bits.
uint8_t readObjectType(FieldReader& r) {
  const uint32_t type = r.bits(5);
  return static_cast<uint8_t>(type == 31 ? 32 + r.bits(6) : type);
}

// samplingFrequencyIndex and, for the escape, the 24-bit frequency. 0 for reserved indexes.
uint32_t readFrequency(FieldReader& r) {
  const uint32_t index = r.bits(4);
  return index == 15 ? r.bits(24) : mpeg4SamplingFrequency(index);
}

// program_config_element(): the channels of its front, side and back
// elements (two for a channel pair) and its LFE elements. The byte alignment before the comment is
// relative to the AudioSpecificConfig, which starts on a byte.
uint32_t readProgramConfigChannels(FieldReader& r) {
  r.skip(4 + 2 + 4);  // element_instance_tag, object_type, sampling_frequency_index
  const uint32_t front = r.bits(4), side = r.bits(4), back = r.bits(4);
  const uint32_t lfe = r.bits(2), assocData = r.bits(3), validCc = r.bits(4);
  if (r.flag()) r.skip(4);  // mono_mixdown_element_number
  if (r.flag()) r.skip(4);  // stereo_mixdown_element_number
  if (r.flag()) r.skip(3);  // matrix_mixdown_idx, pseudo_surround_enable
  uint32_t channels = 0;
  for (uint32_t i = 0; i < front + side + back; ++i) {
    channels += r.flag() ? 2 : 1;  // *_element_is_cpe
    r.skip(4);                     // *_element_tag_select
  }
  channels += lfe;
  r.skip(4 * uint64_t{lfe} + 4 * uint64_t{assocData} + 5 * uint64_t{validCc});
  r.byteAlign();
  r.skip(8 * uint64_t{r.bits(8)});  // comment_field_bytes
  return channels;
}

bool hasGaSpecificConfig(uint8_t type) {
  switch (type) {
    case 1: case 2: case 3: case 4: case 6: case 7: case 17: case 19: case 20: case 21: case 22: case 23:
      return true;
    default:
      return false;
  }
}

bool hasEpConfig(uint8_t type) {
  return (type >= 17 && type <= 27) || type == 39;
}

// GASpecificConfig(). Gives the PCE's channel count when there is one.
uint32_t readGaSpecificConfig(FieldReader& r, uint8_t channelConfiguration, uint8_t type, bool& pce) {
  r.skip(1);                 // frameLengthFlag
  if (r.flag()) r.skip(14);  // dependsOnCoreCoder: coreCoderDelay
  const bool extensionFlag = r.flag();
  uint32_t channels = 0;
  if (channelConfiguration == 0) {
    channels = readProgramConfigChannels(r);
    pce = true;
  }
  if (type == 6 || type == 20) r.skip(3);  // layerNr
  if (extensionFlag) {
    if (type == kAotErBsac) r.skip(5 + 11);  // numOfSubFrame, layer_length
    if (type == 17 || type == 19 || type == 20 || type == 23) r.skip(3);  // resilience flags
    r.skip(1);  // extensionFlag3
  }
  return channels;
}

}  // namespace

bool parseAudioSpecificConfig(std::span<const uint8_t> asc, AudioSpecificConfig& config) {
  config = AudioSpecificConfig{};
  FieldReader r(asc);
  config.audioObjectType = readObjectType(r);
  config.samplingFrequency = readFrequency(r);
  config.channelConfiguration = static_cast<uint8_t>(r.bits(4));
  if (!r.ok() || config.audioObjectType == 0 || config.samplingFrequency == 0) return false;
  uint8_t type = config.audioObjectType;
  if (type == kAotSbr || type == kAotPs) {
    // Hierarchical signalling: the extension first, then the core's object type.
    config.extensionObjectType = kAotSbr;
    config.sbrPresent = 1;
    if (type == kAotPs) config.psPresent = 1;
    config.extensionSamplingFrequency = readFrequency(r);
    type = readObjectType(r);
    if (type == kAotErBsac) r.skip(4);  // extensionChannelConfiguration
    if (!r.ok() || config.extensionSamplingFrequency == 0) return false;
  }
  config.coreObjectType = type;

  uint32_t pceChannels = 0;
  bool gaConfigRead = false;
  if (hasGaSpecificConfig(type)) {
    pceChannels = readGaSpecificConfig(r, config.channelConfiguration, type, config.programConfigElement);
    if (!r.ok()) return false;
    gaConfigRead = true;
    if (hasEpConfig(type)) {
      const uint32_t epConfig = r.bits(2);
      // ErrorProtectionSpecificConfig() is not read, so nothing after it can be either.
      if (epConfig == 2 || epConfig == 3) gaConfigRead = false;
    }
  }

  // Backward-compatible signalling of SBR and PS after the core coder's configuration.
  if (gaConfigRead && config.extensionObjectType != kAotSbr && r.bitsLeft() >= 16) {
    if (r.bits(11) == 0x2B7) {
      const uint8_t extension = readObjectType(r);
      if (extension == kAotSbr) {
        config.extensionObjectType = kAotSbr;
        config.sbrPresent = r.flag() ? 1 : 0;
        if (config.sbrPresent == 1) {
          config.extensionSamplingFrequency = readFrequency(r);
          if (!r.ok() || config.extensionSamplingFrequency == 0) return false;
          if (r.bitsLeft() >= 12 && r.bits(11) == 0x548) config.psPresent = r.flag() ? 1 : 0;
        }
      } else if (extension == kAotErBsac) {
        config.extensionObjectType = kAotErBsac;
        config.sbrPresent = r.flag() ? 1 : 0;
        if (config.sbrPresent == 1) {
          config.extensionSamplingFrequency = readFrequency(r);
          if (!r.ok() || config.extensionSamplingFrequency == 0) return false;
        }
        r.skip(4);  // extensionChannelConfiguration
      }
    }
    // An extension that announced itself and then ran out is a cut record, not an absent one.
    if (!r.ok()) return false;
  }

  CodecDetails& d = config.details;
  d.profile = config.audioObjectType;
  d.sampleRate = config.sbrPresent == 1 ? config.extensionSamplingFrequency : config.samplingFrequency;
  uint32_t channels = config.programConfigElement ? pceChannels
                                                  : kConfigurationChannels[config.channelConfiguration];
  if (config.psPresent == 1 && channels == 1) channels = 2;  // PS makes stereo of a mono core
  d.channels = static_cast<uint8_t>(channels > 255 ? 255 : channels);
  d.valid = true;
  return true;
}

}  // namespace mp4demux
