// What the configuration record of a codec says about its stream, in one shape for every codec, for
// the catalogue's stream details. Fields a codec has no notion of stay 0.
#pragma once

#include <cstdint>

namespace mp4demux {

struct CodecDetails {
  uint16_t width = 0;   // displayed picture size; 0 when the record does not give it or it exceeds 16 bits
  uint16_t height = 0;
  uint32_t sampleRate = 0;     // Hz, the rate a decoder puts out (after SBR for AAC, 48000 for Opus)
  uint8_t channels = 0;        // channels a decoder puts out
  uint8_t bitsPerSample = 0;   // audio: bits per decoded sample; video: luma bit depth
  uint8_t profile = 0;         // as the codec's record carries it (see each parser)
  uint8_t level = 0;
  uint8_t nalLengthSize = 0;   // HEVC: bytes of each NAL unit length in the samples (1 to 4)
  bool littleEndian = false;   // PCM
  bool floatSamples = false;   // PCM
  bool valid = false;          // set by a parser that accepted the record
};

}  // namespace mp4demux
