// Small questions asked of one trak of the movie box tree, each following
// trak -> mdia -> minf -> stbl. The results point into the box tree (non-owning).
#pragma once

#include <cstdint>
#include <span>

namespace mp4demux {

class TrackBox;
class SampleTableBox;
struct SampleDescriptionEntry;

// Failure value of the accessors below that answer with a code read as a value (-29).
inline constexpr uint32_t kNoValue = static_cast<uint32_t>(-29);

const SampleTableBox* trackSampleTable(const TrackBox& trak);  // null when any level is missing
uint32_t trackHandlerType(const TrackBox& trak);  // kNoValue without 'mdia' or 'hdlr'
uint32_t trackIdOf(const TrackBox& trak);         // kNoValue without 'tkhd'
uint32_t trackSampleCount(const TrackBox& trak);  // 'stsz' count; 0 without it
uint32_t trackChunkCount(const TrackBox& trak);   // 'stco'/'co64' entry count; 0 without it
// The n-th (1-based) sample description; null when there is none.
const SampleDescriptionEntry* trackSampleDescription(const TrackBox& trak, uint32_t n);
// The bytes of the first configuration box present ('esds', 'd263', 'damr', 'avcC'); empty if none.
std::span<const uint8_t> trackDecoderConfig(const TrackBox& trak);
// The configuration record as the file stores it where the decoder configuration is rebuilt from
// it (AVC); empty otherwise.
std::span<const uint8_t> trackStoredConfig(const TrackBox& trak);
// The payload of the first box of `type` in the first sample description (a configuration record
// as stored: 'hvcC', 'dOps', ...); empty when there is none.
std::span<const uint8_t> trackConfigBox(const TrackBox& trak, uint32_t type);
// The bytes of the first sample description as stored (its header included).
std::span<const uint8_t> trackFirstEntryBytes(const TrackBox& trak);
// Whether the first sample description is protected ('sinf'), with its original format and scheme.
bool trackProtection(const TrackBox& trak, uint32_t* originalFormat, uint32_t* schemeType);
// Bytes of the NAL unit length fields of an AVC track's samples (its 'avcC'); 4 without one.
uint32_t trackNalLengthSize(const TrackBox& trak);
// Units of the track's sample times; see track_accessors.cpp. 0 without 'mdia'.
uint32_t trackTimescale(const TrackBox& trak, bool extensions = false);
// True when sample description 1 is 16-bit big-endian PCM ('twos'): indexed per chunk.
bool trackIsPcm(const TrackBox& trak, bool extensions = false);

}  // namespace mp4demux
