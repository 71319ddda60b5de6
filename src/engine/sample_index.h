// The file-wide sample index: one SampleEntry per sample (per chunk for PCM audio) of every
// video, audio and MPEG-4 systems trak, sorted by file offset, and the MovieInfo summary.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/engine_types.h"
#include "engine/index_store.h"
#include "engine/fragment_samples.h"
#include "io/result.h"

namespace mp4demux {

class MovieBox;

// What the index takes beyond the core format (the extensions).
struct IndexOptions {
  bool emptyAllowed = false;  // tracks without samples are sound, a movie of none is empty
  bool extensions = false;    // the codec table's extension rows and the timed-text handlers
  // The fragments' samples of each trak (by trak index), in decode order, after its tables' ones.
  std::span<const FragmentSampleList> fragments;  // may be shorter than the traks
  // Every table sample through the lookups, none through the pass in order that sound tables
  // take: the reference that pass is compared with. The index is the same either way.
  bool lookupsOnly = false;
  // Also writes every entry, as the index must give it back, into a plain table of SampleEntry
  // allocated through the callbacks (the caller frees `entries` through them): the reference the
  // packed index is compared with.
  struct Reference {
    SampleEntry* entries = nullptr;
    uint32_t count = 0;
  };
  Reference* reference = nullptr;
};

// Builds `index` (its blocks allocated through `cb`), `positions` (one per trak, unsorted index
// ranges) and `info`. Only the first kMaxTracks traks are looked at (the summaries, positions and
// merge cursors hold that many); info.trackCount counts those. Any previous index must have been
// released.
// kOk; kNoMovie when the indexed traks hold no samples; kInvalidArgument when two indexed traks
// share a track id; kNoMemory when description 1 of an indexed
// trak is missing, the entry count exceeds 32 bits or the index cannot be allocated; otherwise the
// code of the last lookup of the last indexed trak. A lookup code comes with the entries made
// before it: release the index whatever the result.
// `fileSize` (0: unknown, the end of the media data is taken instead) bounds how many samples of a
// constant size a track can have: no more than fit in the file.
Result buildSampleIndex(const MovieBox& movie, const HostCallbacks& cb, uint64_t mediaDataOffset,
                        uint64_t mediaDataSize, SampleIndex& index, MovieInfo& info,
                        TrackPosition (&positions)[kMaxTracks], uint64_t fileSize = 0,
                        const IndexOptions& options = IndexOptions{});

// What buildSampleIndex gives but the index: the same `info`, `positions` and result, for the same
// movie and options, with nothing allocated through the callbacks. Sound tables are taken a chunk at
// a time; others are walked sample by sample as the build walks them. Lets an open report the
// movie, and fail as the build would, before the index is made.
Result surveySampleIndex(const MovieBox& movie, uint64_t mediaDataOffset, uint64_t mediaDataSize, MovieInfo& info,
                         TrackPosition (&positions)[kMaxTracks], uint64_t fileSize = 0,
                         const IndexOptions& options = IndexOptions{});

}  // namespace mp4demux
