// The details of a track that hosts ask every demuxer for: picture size, language, media
// timescale, whether the track is enabled, profile and level from its configuration, its bytes
// and what its edit list puts before its first sample.
#pragma once

#include <cstdint>
#include <span>

#include "engine/engine_types.h"

namespace mp4demux {

class MovieBox;
class TrackBox;
struct SampleDescriptionEntry;

// Fills the detail fields of `info` (its codec, handler and audio fields already set) from the
// trak, its first sample description, its summary and its decoder configuration.
void fillTrackDetails(const MovieBox& movie, const TrackBox& trak, const SampleDescriptionEntry& entry,
                      const TrackSummary& summary, std::span<const uint8_t> config, TrackInfo& info);

// The ISO 639-2/T code of an 'mdhd' language field (ISO/IEC 14496-12 8.4.2.3: three 5-bit letters;
// values below 0x400 are QuickTime's Macintosh language codes); "und" when unset or unknown.
void languageCode(uint16_t field, char out[4]);

// 27 MHz ticks that the edit list puts before the first presented sample of the track: leading
// empty edits count positive, the first edit's media start (less the composition delay the index
// already takes off) negative. 0 without an edit list.
int64_t presentationStart(const MovieBox& movie, const TrackBox& trak, uint32_t mediaTimescale,
                          int64_t initialDelay);

}  // namespace mp4demux
