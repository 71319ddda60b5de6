// Byte patterns that the library writes into delivered streams, defined once.
#pragma once

#include <cstdint>

namespace mp4demux {

// ISO/IEC 14496-10 Annex B: the four-byte start code (its last three bytes are the short form).
inline constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// RFC 4867 section 5: single-channel AMR and AMR-WB storage magic.
inline constexpr uint8_t kAmrMagic[6] = {'#', '!', 'A', 'M', 'R', '\n'};
inline constexpr uint8_t kAmrWbMagic[9] = {'#', '!', 'A', 'M', 'R', '-', 'W', 'B', '\n'};
// One AMR frame, 20 ms, in 27 MHz ticks: the span given to the magic.
inline constexpr uint32_t kAmrFrameTicks = 540000;

}  // namespace mp4demux
