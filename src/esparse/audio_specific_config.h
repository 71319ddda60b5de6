// MPEG-4's audio configuration record (the AudioSpecificConfig of ISO/IEC 14496-3) read in full
// for the stream details: object types through the escape (31: 32 + 6 bits), sampling
// frequencies through the 24-bit escape (index 15), explicit SBR and PS signalling in both forms
// (object types 5 and 29 ahead of the core coder, or the sync extensions after its
// GASpecificConfig), and the channel count of a program_config_element. The analysis of
// descriptors.h, which reads only the first three fields without escapes, stays what the library
// uses with the extensions off.
#pragma once

#include <cstdint>
#include <span>

#include "esparse/codec_details.h"
#include "esparse/descriptors.h"

namespace mp4demux {

// The AAC sampling frequencies including index 12 (7350 Hz), which the shorter table of
// descriptors.h leaves out; 13 and 14 are reserved and 15 is the escape: 0 for those.
constexpr uint32_t mpeg4SamplingFrequency(uint32_t index) {
  return index < 12 ? kSamplingFrequencies[index] : (index == 12 ? 7350 : 0);
}

struct AudioSpecificConfig {
  uint8_t audioObjectType = 0;     // the first one of the record: 5 or 29 when SBR or PS lead
  uint8_t coreObjectType = 0;      // the object type of the core coder
  uint32_t samplingFrequency = 0;  // of the core coder, Hz
  uint8_t channelConfiguration = 0;
  int8_t sbrPresent = -1;          // -1: not signalled, 0: signalled absent, 1: present
  int8_t psPresent = -1;
  uint8_t extensionObjectType = 0;
  uint32_t extensionSamplingFrequency = 0;  // when SBR is present, Hz
  bool programConfigElement = false;        // channelConfiguration 0 with a PCE read
  // profile = audioObjectType; sampleRate = the extension frequency when SBR is present, else the
  // core's; channels from channelConfiguration (values 1 to 7 and 11 to 14) or the PCE, two for
  // a mono core with PS.
  CodecDetails details;
};

// Parses an AudioSpecificConfig (the DecoderSpecificInfo of an 'esds'). False when it is cut before
// the fields that give the frequency and channels, a program_config_element or an explicit SBR
// frequency are complete, or it names object type 0 or a reserved frequency index (13, 14; an
// escaped frequency of 0). Configurations after the core fields that are not GASpecificConfig are
// not read; neither are the sync extensions after one with error protection (epConfig 2 or 3).
bool parseAudioSpecificConfig(std::span<const uint8_t> asc, AudioSpecificConfig& config);

}  // namespace mp4demux
