// MPEG-4 Systems descriptor helpers (ISO/IEC 14496-1): the expandable descriptor size and the
// analysis of an AAC AudioSpecificConfig (ISO/IEC 14496-3 1.6.2.1). The ES_Descriptor itself is read
// by ESDescriptorBox (boxes layer).
#pragma once

#include <cstdint>

#include "io/byte_stream.h"
#include "io/result.h"

namespace mp4demux {

// ISO/IEC 14496-3 Table 1.18, samplingFrequencyIndex 0..11.
inline constexpr uint32_t kSamplingFrequencies[12] = {96000, 88200, 64000, 48000, 44100, 32000,
                                                      24000, 22050, 16000, 12000, 11025, 8000};

// The frequency of a samplingFrequencyIndex; 0 for 12..15 (reserved values and the explicit-frequency
// escape, which is not interpreted).
constexpr uint32_t samplingFrequencyForIndex(uint32_t index) {
  return index < 12 ? kSamplingFrequencies[index] : 0;
}

// Reads one expandable size (ISO/IEC 14496-1 8.3.3): up to 4 bytes of 7 bits each, continuing while
// the top bit is set. Adds the bytes it consumed to `bytesRead`. A size cut off by the end of the data
// ends with the bytes that arrived; `last`, when given, receives the code of the last byte read.
uint32_t readDescriptorLength(ByteStream& s, uint64_t& bytesRead, Result* last = nullptr);

struct AudioSpecificConfigInfo {
  uint32_t samplingFrequency = 0;  // Hz; 0 when the index has no table entry
  uint32_t channelConfiguration = 0;
};

// Sampling frequency and channel configuration of an AudioSpecificConfig. No escape values are
// interpreted; blocks of fewer than 2 bytes (too short for the fields) give both 0.
AudioSpecificConfigInfo analyseAudioSpecificConfig(const uint8_t* data, uint32_t size);

}  // namespace mp4demux
