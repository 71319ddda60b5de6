// The samples of one movie fragment (ISO/IEC 14496-12 8.8): from a parsed 'moof', where it lies
// in the file, the 'trex' defaults of the movie's tracks and where each track's decode time
// stands, the walk works out every sample's position, size, times, flags and description, track
// fragment by track fragment, in the order of the 'traf' boxes and their runs.
//
// The walk reads the boxes only; it owns the sample and track fragment records it makes, which
// live until the next walk or the walker's destruction. A walker that walks many 'moof' boxes
// reuses its sample store. Nothing from the file is trusted: every
// offset and time is computed with checked arithmetic, and no allocation is sized by a count that
// the box or the file size has not bounded.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <span>

#include "boxes/fragment_view.h"
#include "io/result.h"
#include "io/walk_store.h"

namespace mp4demux {

class MovieFragmentBox;
class TrackExtendsBox;

// sample_is_non_sync_sample in the sample flags (ISO/IEC 14496-12 8.8.3.1).
constexpr uint32_t kSampleIsNonSync = 0x00010000;

// One track as the walk sees it: its 'trex' defaults and where its decode time stands.
struct FragmentTrack {
  uint32_t trackId = 0;
  uint32_t defaultSampleDescriptionIndex = 0;
  uint32_t defaultSampleDuration = 0;
  uint32_t defaultSampleSize = 0;
  uint32_t defaultSampleFlags = 0;
  // In the track's timescale: where its previous fragment ended (before its first fragment, the
  // duration of its 'moov' samples, or 0). A fragment without 'tfdt' starts here; the walk moves
  // it to the end of each of the track's fragments.
  uint64_t decodeTime = 0;

  static FragmentTrack fromTrackExtends(const TrackExtendsBox& trex, uint64_t decodeTime = 0);
};

// Where the 'moof' lies and what the walk may produce.
struct FragmentPlace {
  uint64_t moofOffset = 0;  // file offset of the 'moof' box's first byte
  uint64_t moofEnd = 0;     // file offset of the first byte after it
  uint64_t fileSize = 0;    // every sample produced ends at or before it
  // Most samples one walk may produce; more gives kNoMemory before anything is allocated.
  uint64_t sampleLimit = std::numeric_limits<uint32_t>::max();
};

struct FragmentSample {
  uint32_t trackId = 0;
  uint32_t size = 0;
  uint64_t offset = 0;       // file offset of the first byte
  uint64_t decodeTime = 0;   // track timescale
  uint32_t duration = 0;     // track timescale
  // Presentation time minus decode time. Version 0 runs store it unsigned: values above
  // INT32_MAX are saturated to INT32_MAX (and the track fragment says so).
  int32_t compositionOffset = 0;
  uint32_t sampleFlags = 0;  // the effective flags: first-sample, per-sample, 'tfhd' or 'trex'
  uint32_t sampleDescriptionIndex = 0;  // 'tfhd' or 'trex', 1-based as stored, not checked
  bool isSync = false;                  // sample_is_non_sync_sample is 0
};

// The sample values a track fragment gives every sample that does not carry its own.
struct FragmentDefaults {
  uint32_t duration = 0;
  uint32_t size = 0;
  uint32_t flags = 0;
  uint32_t descriptionIndex = 0;
};

// Where each field lies in a run's records (-1: not stored, the default stands).
struct RecordLayout {
  int duration = -1;
  int size = -1;
  int flags = -1;
  int compositionOffset = -1;
  uint32_t width = 0;  // 32-bit words per sample

  static RecordLayout of(const TrackRunView& run);
};

// Consecutive samples of one 'trun' that the walk kept, from which each can be made again in
// order without being stored: the records stay where the 'trun' box holds them, so the box must
// outlive the span.
struct FragmentRunSpan {
  const uint32_t* records = nullptr;  // the run's records; null for a run without them
  RecordLayout layout;
  FragmentDefaults defaults;
  uint32_t trackId = 0;
  int32_t trackIndex = -1;       // into the walk's tracks
  bool signedOffsets = false;    // composition offsets of a version 1 run
  bool hasFirstFlags = false;    // first-sample flags stand for sample 0's
  uint32_t firstFlags = 0;
  uint32_t first = 0;            // the run's sample the span starts at
  uint32_t count = 0;
  uint64_t offset = 0;           // of sample `first`
  uint64_t decodeTime = 0;       // of sample `first`

  // Run sample k (`first` <= k < `first` + `count`) lying at `offset` and decoded at `time`,
  // every field of `s` written. `saturated` is set when a version 0 composition offset above
  // INT32_MAX was saturated.
  void fill(FragmentSample& s, uint32_t k, uint64_t offset, uint64_t time, bool& saturated) const {
    s.trackId = trackId;
    s.offset = offset;
    s.decodeTime = time;
    const uint32_t* r = layout.width != 0 ? records + uint64_t{k} * layout.width : nullptr;
    s.sampleFlags = readFields(s, k, r, saturated);
    s.sampleDescriptionIndex = defaults.descriptionIndex;
  }

  // The fields of run sample k that its record (at `r`, null for a run without records) or the
  // defaults give: `size`, `duration`, `compositionOffset` and `isSync` of `s`. Returns the
  // sample's effective flags.
  template <typename S>
  uint32_t readFields(S& s, uint32_t k, const uint32_t* r, bool& saturated) const {
    s.size = layout.size >= 0 ? r[layout.size] : defaults.size;
    s.duration = layout.duration >= 0 ? r[layout.duration] : defaults.duration;
    s.compositionOffset = 0;
    if (layout.compositionOffset >= 0) {
      const uint32_t c = r[layout.compositionOffset];
      if (!signedOffsets && c > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
        // Unsigned offsets beyond the signed range cannot be presented after their decode time
        // by any reader that takes offsets as signed; saturated, the sample keeps its order.
        s.compositionOffset = std::numeric_limits<int32_t>::max();
        saturated = true;
      } else {
        s.compositionOffset = static_cast<int32_t>(c);
      }
    }
    // ISO/IEC 14496-12 8.8.8.1: first-sample flags stand for the first sample's flags.
    const uint32_t flags = k == 0 && hasFirstFlags ? firstFlags
                           : layout.flags >= 0     ? r[layout.flags]
                                                   : defaults.flags;
    s.isSync = (flags & kSampleIsNonSync) == 0;
    return flags;
  }
};

// What kept some or all samples of a track fragment out of the walk's result (a bit set).
enum FragmentProblem : uint32_t {
  kFragmentNoHeader = 1u << 0,          // 'traf' without 'tfhd': passed over
  kFragmentUnknownTrack = 1u << 1,      // no 'trex' (or no track) for its track id: passed over
  kFragmentCutRecords = 1u << 2,        // a 'trun' whose records the data did not hold
  kFragmentBadDataOffset = 1u << 3,     // a run whose data wraps, lies before a base that is the
                                        // 'moof', overlaps the 'moof', or follows such a run
                                        // without a position of its own
  kFragmentPastFileEnd = 1u << 4,       // a run cut at the samples that end within the file size
  kFragmentEmptyConstantRun = 1u << 5,  // a run without per-sample fields and of size 0 samples:
                                        // nothing bounds its count, so none of it is taken
  kFragmentTimeOverflow = 1u << 6,      // decode times past 64 bits: the samples there are dropped
  kFragmentEmptyDurationSamples = 1u << 7,  // duration-is-empty with samples: they are passed over
  kFragmentOffsetSaturated = 1u << 8,   // a version 0 composition offset above INT32_MAX (kept,
                                        // saturated)
};

struct TrackFragmentSamples {
  uint32_t trafIndex = 0;    // position among the 'moof''s track fragments
  uint32_t trackId = 0;      // from 'tfhd'; 0 without one
  int32_t trackIndex = -1;   // into the walk's tracks; -1 when the fragment names none of them
  bool hasDecodeTime = false;    // 'tfdt' present
  uint64_t startDecodeTime = 0;  // 'tfdt', or the track's carried decode time
  // Where the fragment ends: the start plus the duration of every sample its runs declare (also
  // those not produced), or of the default duration for duration-is-empty. Saturated at 2^64-1.
  uint64_t endDecodeTime = 0;
  uint64_t declaredSamples = 0;  // the runs' sample counts added up
  uint64_t droppedSamples = 0;   // declared but not in `samples`
  uint32_t problems = 0;         // FragmentProblem bits
  // The first sample that runs past the file size (its whole size as declared): valid with
  // kFragmentPastFileEnd; a reader may deliver the part of it the file holds.
  FragmentSample firstCut;
  FragmentRunSpan firstCutSpan;  // the same sample as a span of one
  std::span<const FragmentSample> samples;  // in decode order; points into the walker
  std::span<const FragmentRunSpan> spans;   // the same samples, run by run; points into the walker
};

class FragmentWalker {
 public:
  FragmentWalker();
  ~FragmentWalker();
  FragmentWalker(const FragmentWalker&) = delete;
  FragmentWalker& operator=(const FragmentWalker&) = delete;

  // Walks every 'traf' of `moof`. `tracks` are the movie's tracks (searched by track id, the
  // first of an id counts); each one's decodeTime is moved to where its last fragment here ends.
  // Data offsets (ISO/IEC 14496-12 8.8.7.1, 8.8.8.1): a base data offset where 'tfhd' has one;
  // else the 'moof''s first byte with default-base-is-moof and for the first 'traf'; else the end
  // of the previous 'traf''s data. A run without data offset starts at the base (the first run)
  // or right after the previous run's data.
  // kOk (problems are reported per track fragment, see FragmentProblem); kInvalidArgument for a
  // place whose 'moof' ends before it starts; kNoMemory when more than place.sampleLimit samples
  // would be produced or the records cannot be allocated. The previous result is gone either way;
  // on an error the tracks' decode times are unchanged.
  // With `makeSamples` false only the spans are produced: each track fragment's `samples` is
  // empty, its `spans` say the same.
  Result walk(const MovieFragmentBox& moof, const FragmentPlace& place, std::span<FragmentTrack> tracks,
              bool makeSamples = true);
  // The same over the fields of a 'moof' as a view gives them (a box tree's, or a plain 'moof''s
  // read from its bytes); the records it points to must outlive the spans.
  Result walk(const MovieFragmentView& moof, const FragmentPlace& place, std::span<FragmentTrack> tracks,
              bool makeSamples = true);

  std::span<const TrackFragmentSamples> trackFragments() const { return {fragments_, fragmentCount_}; }
  // The samples the walk kept (also when they were not made).
  uint64_t sampleCount() const { return kept_; }

 private:
  // The result: records_ once the walk succeeded, else nothing.
  const TrackFragmentSamples* fragments_ = nullptr;
  size_t fragmentCount_ = 0;
  WalkStore<TrackFragmentSamples> records_;
  WalkStore<uint64_t> firsts_;
  WalkStore<uint64_t> times_;
  WalkStore<FragmentSample> samples_;
  WalkStore<FragmentRunSpan> spans_;
  MovieFragmentView view_;  // of the box tree walked
  uint64_t kept_ = 0;
};

}  // namespace mp4demux
