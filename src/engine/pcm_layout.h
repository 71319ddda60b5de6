// The layout of a PCM track's audio frames: how many bytes one frame of all channels takes, the
// sample width, byte order and number format, from its sample entry: the entry type, the sound
// description of version 0, 1 or 2 (QuickTime File Format), a 'wave' with 'enda', or 'pcmC'
// (ISO/IEC 23003-5).
#pragma once

#include <cstdint>

namespace mp4demux {

class TrackBox;
struct SampleDescriptionEntry;

struct PcmLayout {
  uint32_t bytesPerFrame = 0;  // one audio frame of every channel; 0 when the entry gives none
  uint32_t bitsPerSample = 0;
  uint32_t channels = 0;
  uint32_t sampleRate = 0;  // Hz, truncated; 0 when the entry gives none
  bool littleEndian = false;
  bool isFloat = false;
};

// The layout of the trak's first sample entry `entry` (its type decides which fields count).
PcmLayout pcmLayoutOf(const TrackBox& trak, const SampleDescriptionEntry& entry);

}  // namespace mp4demux
