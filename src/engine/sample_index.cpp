#include "engine/sample_index.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>

#include "boxes/container_boxes.h"
#include "boxes/sample_description.h"
#include "boxes/sample_table_boxes.h"
#include "engine/sample_table_lookups.h"
#include "engine/pcm_layout.h"
#include "engine/track_accessors.h"
#include "esparse/codec_table.h"
#include "io/checked.h"
#include "io/fourcc.h"

namespace mp4demux {

namespace {

constexpr uint32_t kFallbackTimescale = 600;

bool isIndexedHandler(uint32_t handler, bool extensions) {
  if (handler == fourcc("vide") || handler == fourcc("soun") || handler == fourcc("odsm") ||
      handler == fourcc("sdsm"))
    return true;
  // Timed text, with the extensions.
  return extensions && (handler == fourcc("text") || handler == fourcc("sbtl") || handler == fourcc("subt"));
}

// What the counting pass decided for one trak.
struct TrackPlan {
  bool indexed = false;
  uint32_t trackId = 0;
  bool pcm = false;
  uint32_t entries = 0;  // entries to make from the tables (the loop bound)
  uint32_t stored = 0;   // the count the tables give (chunks for PCM, else 'stsz')
  const SampleDescriptionEntry* first = nullptr;
  const FragmentSampleList* fragments = nullptr;  // after the tables' samples (not for PCM)
  size_t fragmentCount() const { return fragments != nullptr ? fragments->size() : 0; }
};

// `count` elements of T allocated through the host callbacks, left uninitialised: every entry
// is written whole before it is counted (T is a trivially copyable record).
template <typename T>
T* allocateThroughHost(const HostCallbacks& cb, uint32_t count) {
  static_assert(std::is_trivially_copyable_v<T>);
  const std::optional<size_t> bytes = checkedMul(size_t{count}, sizeof(T));
  if (!bytes || *bytes == 0) return nullptr;
  return static_cast<T*>(cb.allocate(cb.userData, *bytes));
}

// The number of samples of a track that is not PCM. The sample size table's count is bounded by
// what the tables can actually place, so that a few bytes of file cannot make the index allocate
// billions of entries: a size table by its length, a constant size by the samples the chunk offset
// and sample-to-chunk tables place into existing chunks. One run's samples per chunk is a file
// value too, so samples of a constant size z are also bounded by the bytes they would need: no
// more of them than `dataEnd` / z can lie inside the file (`dataEnd` is the file's size, or the
// end of the media data where the size is not known).
uint32_t boundedSampleCount(const TrackBox& trak, const SampleTableLookups& lookups, uint64_t dataEnd) {
  const uint32_t stored = trackSampleCount(trak);
  const SampleTableBox* stbl = trackSampleTable(trak);
  if (stbl == nullptr || stbl->sampleSize() == nullptr) return stored;
  std::optional<uint64_t> bound = lookups.placeableSamples();
  const uint32_t z = stbl->sampleSize()->sampleSize();
  if (z != 0) bound = std::min(bound.value_or(UINT64_MAX), dataEnd / z);
  return static_cast<uint32_t>(std::min<uint64_t>(stored, bound.value_or(stored)));
}

// Rounds half away from zero, without undefined behaviour for any ratio.
int64_t roundedRatio(double c, double d) {
  if (c > 0) return saturatingToInt64(c / d + 0.5);
  if (c < 0) return saturatingToInt64(c / d - 0.5);
  return 0;
}

// Bits set in v, inline (the builtin becomes a library call on processors without the
// instruction, the baseline this library is built for).
inline uint32_t bitCount(uint64_t v) {
  v = v - ((v >> 1) & 0x5555555555555555ull);
  v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<uint32_t>((v * 0x0101010101010101ull) >> 56);
}

// Closes gaps in the display numbers that a reordered start leaves at later seek points: at each
// seek point after the first, a group whose smallest display number lies more than one above the
// largest so far is moved down to follow it, together with everything after it. One pass; the
// moves accumulate in `shift`, so the work is linear in the samples. `display` and `seekPoint`
// (the sample's sync offset is its own offset) are in decode order. True when a number changed.
bool closeDisplayGaps(uint32_t* display, const uint8_t* seekPoint, uint32_t count) {
  if (count == 0) return false;
  uint32_t largest = 0;
  for (uint32_t k = 0; k < count; ++k) largest = std::max(largest, display[k]);
  if (largest == count - 1) return false;
  // Display numbers are unsigned 32-bit; the subtraction wraps as they do.
  uint32_t shift = 0;
  uint64_t maxSoFar = 0;
  bool moved = false;
  for (uint32_t k = 0; k < count; ++k) {
    if (k > 0 && seekPoint[k] != 0) {
      uint32_t m = display[k] - shift;
      for (uint32_t j = k + 1; j < count && seekPoint[j] == 0; ++j) {
        m = std::min(m, display[j] - shift);
      }
      if (m > maxSoFar + 1) {
        shift += wrapToUint32(m - maxSoFar - 1);
        moved = true;
      }
    }
    display[k] -= shift;
    maxSoFar = std::max<uint64_t>(maxSoFar, display[k]);
  }
  return moved;
}

// Display numbers with holes that no seek point closes (a group cut at the end of a recording
// lacks some of its reordered frames) would leave numbers below the sample count that no sample
// carries, so samples a host counts 0 .. count - 1 could never be sought. Such a track's numbers are
// made dense: each becomes the rank of its value among the track's distinct values, so the order
// and equal numbers stay as they are. A track without holes (every well-formed track) is left
// untouched and costs one bitmap pass. `changed` tells whether a number changed; kNoMemory when the
// work space cannot be had.
Result closeDisplayHoles(uint32_t* display, uint32_t count, bool& changed) {
  changed = false;
  if (count == 0) return Result::kOk;
  uint32_t largest = 0;
  for (uint32_t k = 0; k < count; ++k) largest = std::max(largest, display[k]);
  // Numbers up to a small multiple of the count are ranked through a bitmap of the values present
  // and the count of values before each word of it; sparser ones are sorted.
  const uint64_t bitmapLimit = uint64_t{count} * 8 + 4096;
  if (largest < bitmapLimit) {
    const size_t words = size_t{largest} / 64 + 1;
    std::unique_ptr<uint64_t[]> seen(new (std::nothrow) uint64_t[words]());
    if (!seen) return Result::kNoMemory;
    for (uint32_t k = 0; k < count; ++k) seen[display[k] / 64] |= uint64_t{1} << (display[k] % 64);
    // Every value 0 .. largest present: no holes (only possible when largest < count).
    bool holes = false;
    for (size_t w = 0; w + 1 < words && !holes; ++w) holes = seen[w] != ~uint64_t{0};
    const uint32_t lastBits = largest % 64 + 1;
    const uint64_t lastMask = lastBits == 64 ? ~uint64_t{0} : (uint64_t{1} << lastBits) - 1;
    if (!holes && seen[words - 1] == lastMask) return Result::kOk;
    std::unique_ptr<uint32_t[]> before(new (std::nothrow) uint32_t[words]);
    if (!before) return Result::kNoMemory;
    uint32_t distinct = 0;
    for (size_t w = 0; w < words; ++w) {
      before[w] = distinct;
      distinct += bitCount(seen[w]);
    }
    for (uint32_t k = 0; k < count; ++k) {
      const uint32_t v = display[k];
      const uint64_t below = seen[v / 64] & ((uint64_t{1} << (v % 64)) - 1);
      display[k] = before[v / 64] + bitCount(below);
    }
    changed = true;
    return Result::kOk;
  }
  // Sorted by value, then by sample: the rank of each distinct value is its new number.
  std::unique_ptr<uint64_t[]> keys(new (std::nothrow) uint64_t[count]);
  if (!keys) return Result::kNoMemory;
  for (uint32_t k = 0; k < count; ++k) keys[k] = (uint64_t{display[k]} << 32) | k;
  std::sort(keys.get(), keys.get() + count);
  uint32_t rank = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (i > 0 && (keys[i] >> 32) != (keys[i - 1] >> 32)) ++rank;
    display[static_cast<uint32_t>(keys[i])] = rank;
  }
  changed = true;
  return Result::kOk;
}

// Steps through one trak's samples (chunks for PCM) in decode order, one entry per call, so that
// the tracks can be merged by offset as they are walked and the index is written once, in its
// final order.
class TrackWalker {
 public:
  // The trak's lookups, made once: the counting pass asks them before the walk starts.
  const SampleTableLookups& prepare(const TrackBox& trak) {
    lookups_.emplace(trackSampleTable(trak));
    return *lookups_;
  }
  // After prepare(), with nothing asked of the lookups but their const queries.
  // `emptyAllowed`: a track whose tables hold no sample is sound (an initialisation segment).
  // `inOrder`: sound tables may take the lookups' pass in order.
  void start(const TrackBox& trak, const TrackPlan& plan, uint32_t trackId, uint32_t handler,
             bool emptyAllowed, bool inOrder) {
    emptyAllowed_ = emptyAllowed;
    lookups_->setSequential(true);
    plan_ = &plan;
    fragments_ = FragmentSampleList::Cursor(plan.fragments);
    trackId_ = trackId;
    video_ = handler == fourcc("vide");
    composition_ = !plan.pcm && lookups_->hasCompositionTable();
    // Samples of fragments carry their own composition offsets.
    if (!plan.pcm && !composition_ && plan.fragments != nullptr && plan.fragments->hasCompositionOffsets())
      composition_ = true;
    // The offset of a composition table of one run is not applied to the times: what it would
    // have shifted every sample by is what the times leave out.
    if (!plan.pcm && lookups_->hasSingleCompositionRun()) unappliedOffset_ = lookups_->nextCompositionOffset();
    if (plan.pcm) bytesPerFrame_ = pcmLayoutOf(trak, *plan.first).bytesPerFrame;
    // Tables that need no lookup per sample are stepped through in order.
    inOrder_ = inOrder && !plan.pcm && lookups_->beginInOrder(plan.entries);
  }

  // Writes the next entry into `e`; false at the end of the track (last() tells why it ended).
  bool next(SampleEntry& e) {
    if (ended_) return false;
    const bool made = plan_->pcm ? nextChunk(e) : nextSample(e);
    if (!made) {
      ended_ = true;
      if (!plan_->pcm) probePastTheEnd();
      return false;
    }
    e.decodeTime = time_;
    // Saturates: only broken tables come near 2^63 units.
    if (__builtin_add_overflow(time_, int64_t{e.duration}, &time_)) time_ = INT64_MAX;
    ++made_;
    totalBytes_ += e.size;  // each size < 2^32, at most 2^32 of them
    durationUnits_ += e.duration;
    lowestOffset_ = std::min(lowestOffset_, e.offset);
    dataEnd_ = std::max(dataEnd_, checkedAdd(e.offset, uint64_t{e.size}).value_or(UINT64_MAX));
    return true;
  }

  // Walks to the end of the track as next() would, keeping only what the summaries take: the
  // count, sums and extremes, the result and the first delay. A pass in order takes its first
  // sample through next() (which settles the delay) and the rest a chunk at a time.
  void skim() {
    SampleEntry e;
    if (inOrder_ && made_ == 0 && plan_->entries > 0 && next(e)) {
      const uint32_t rest = plan_->entries - made_;
      const SampleTotals t = lookups_->totalInOrder(rest);
      addTotals(t);
      // Durations are never negative: saturating once is saturating at each sample.
      if (t.durations > static_cast<uint64_t>(INT64_MAX - time_)) time_ = INT64_MAX;
      else time_ += static_cast<int64_t>(t.durations);
      if (t.count < rest) {
        last_ = Result::kInvalidArgument;  // as nextInOrder answers the sample that ends past 64 bits
        ended_ = true;
        return;
      }
    }
    // The fragments' samples (the first through next(), when it settles the delay), a span at a
    // time.
    if (!plan_->pcm && !ended_ && made_ >= plan_->entries && (made_ > 0 || next(e))) {
      // next() makes no sample once the count reaches 2^32 - 1.
      addTotals(fragments_.total(UINT32_MAX - made_));
    }
    while (next(e)) {
    }
  }

  Result last() const { return last_; }
  // Over the entries made: the sum of their sizes and of their durations, the lowest offset
  // (INT64_MAX for none) and one past the last byte of the entry that ends last.
  uint64_t totalBytes() const { return totalBytes_; }
  uint64_t durationUnits() const { return durationUnits_; }
  uint64_t lowestOffset() const { return lowestOffset_; }
  uint64_t dataEnd() const { return dataEnd_; }
  uint32_t made() const { return made_; }
  int64_t time() const { return time_; }
  // Units of composition offset that the first sample's time leaves out: the initial delay taken
  // off (its own f x d), or the offset of a composition table that is not applied.
  int64_t firstDelay() const { return composition_ ? delayUnits_ : unappliedOffset_; }
  bool composition() const { return composition_; }

 private:
  // Samples totalled without being made, counted as next() counts those it makes.
  void addTotals(const SampleTotals& t) {
    made_ += static_cast<uint32_t>(t.count);
    totalBytes_ += t.bytes;
    durationUnits_ += t.durations;
    lowestOffset_ = std::min(lowestOffset_, t.lowestOffset);
    dataEnd_ = std::max(dataEnd_, t.dataEnd);
  }

  bool nextChunk(SampleEntry& e) {
    if (made_ >= plan_->entries) return false;
    const uint32_t k = made_ + 1;
    // A chunk no run gives a count keeps the previous chunk's count (chunks of the last run).
    const uint32_t found = lookups_->samplesPerChunk(k);
    if (found != 0) frames_ = found;
    const std::optional<uint64_t> offset = lookups_->chunkOffset(k);
    const std::optional<uint32_t> size = checkedMul(frames_, bytesPerFrame_);
    // A chunk whose byte size does not fit in 32 bits, or runs past 64-bit offsets, ends the track.
    if (!offset || !size || !checkedAdd(*offset, uint64_t{*size})) {
      last_ = offset ? Result::kInvalidArgument : Result::kNotFound;
      return false;
    }
    e = SampleEntry{};
    e.trackId = trackId_;
    e.decodeIndex = k - 1;
    e.displayIndex = k - 1;
    e.offset = *offset;
    e.size = *size;
    e.duration = frames_;  // PCM times count audio frames
    return true;
  }

  // The composition offset of the next table sample (the iterator's next) or of fragment sample f.
  int32_t compositionOf(const FragmentSampleList::Indexed* f) {
    return f != nullptr ? f->compositionOffset : lookups_->nextCompositionOffset();
  }
  // The composition offset of the sample after sample 1, without moving on.
  int32_t peekSecondComposition() {
    if (plan_->entries >= 2) {
      const int32_t c2 = lookups_->nextCompositionOffset();
      lookups_->stepBackCompositionOffset();
      return c2;
    }
    const size_t k = plan_->entries == 1 ? 0 : 1;  // the fragment sample that is sample 2
    FragmentSampleList::Cursor from(plan_->fragments);
    FragmentSampleList::Indexed f;
    for (size_t i = 0; i <= k; ++i)
      if (!from.next(f)) return 0;
    return f.compositionOffset;
  }

  [[gnu::always_inline]] bool nextSample(SampleEntry& e) {
    const uint32_t n = made_ + 1;
    FragmentSampleList::Indexed fragment;  // on the stack: its fields stay in registers
    const FragmentSampleList::Indexed* f = nullptr;
    if (made_ >= plan_->entries) {
      // The tables' samples are done: the fragments' follow, their own times where a 'tfdt'
      // gives them.
      if (n == 0 || !fragments_.next(fragment)) return false;
      f = &fragment;
      time_ = static_cast<int64_t>(std::min<uint64_t>(f->decodeTime, INT64_MAX));
      e.offset = f->offset;
      if (f->isSync) lastSyncOffset_ = f->offset;
      // A fragment sample is a seek point when its flags say it does not depend on others.
      e.syncOffset = lastSyncOffset_ != 0 ? lastSyncOffset_ : f->offset;
      e.duration = f->duration;
      e.size = f->size;
      e.isSync = f->isSync;
    } else {
      SampleLocation loc;
      bool sync = false;
      if (inOrder_) {
        last_ = lookups_->nextInOrder(loc, sync);
        if (isError(last_)) return false;
      } else {
        last_ = lookups_->getSample(n, loc);
        if (isError(last_)) return false;
        sync = n == 1 || lookups_->isSyncSample(n);
      }
      e.offset = loc.offset;
      // Without a sync-sample table every video sample is its own seek point.
      e.syncOffset = (video_ && loc.syncOffset == 0) ? loc.offset : loc.syncOffset;
      e.duration = loc.duration;
      e.size = loc.size;
      e.isSync = (n == 1 || sync) ? 1 : 0;
      if (e.isSync) lastSyncOffset_ = loc.offset;
    }
    e.compOffset = 0;
    e.trackId = trackId_;
    e.decodeIndex = n - 1;
    int64_t a = 0;
    if (composition_) {
      const uint32_t dForDelay = e.duration;
      const int32_t c = compositionOf(f);
      const uint32_t d = dForDelay;
      // A duration of 0 gives no ratio: such a sample keeps its decode position, and at sample 1
      // no initial delay is taken, so its offset is used as it stands.
      if (d != 0) {
        a = roundedRatio(c, d);
        if (n == 1) {
          // The initial delay is f sample durations, f = C / d of sample 1 (or (C2 + d) / d
          // when sample 1 is shifted further than sample 2 ends); kept as the exact ratio
          // delayUnits_ / delayDuration_ and applied to each sample's own duration.
          delayUnits_ = c;
          delayDuration_ = d;
          if (c > 0) {
            const int32_t c2 = peekSecondComposition();
            if (int64_t{c} > int64_t{c2} + d) {
              delayUnits_ = int64_t{c2} + d;
              initialShift_ = delayUnits_ / d;
            } else {
              initialShift_ = a;
            }
          }
        }
      }
      e.compOffset = int64_t{c} - initialDelay(d);
    }
    // |a| and |B| stay below 2^33: no overflow. A negative result wraps like the unsigned field.
    e.displayIndex = wrapToUint32(static_cast<uint64_t>(a - initialShift_ + int64_t{n - 1}));
    return true;
  }

  // f x d for a sample of duration d, truncated toward zero: exact for the usual constant
  // durations, where it is the first sample's own offset.
  int64_t initialDelay(uint32_t d) const {
    if (delayDuration_ == 0) return 0;
    if (d == delayDuration_) return delayUnits_;
    const bool negative = delayUnits_ < 0;
    const uint64_t m = negative ? uint64_t{0} - static_cast<uint64_t>(delayUnits_)
                                : static_cast<uint64_t>(delayUnits_);  // below 2^33
    // m x d / D split so that no product passes 64 bits.
    const uint64_t q = m / delayDuration_, r = m % delayDuration_;
    const uint64_t scaled = q * d + r * d / delayDuration_;
    return negative ? -static_cast<int64_t>(scaled) : static_cast<int64_t>(scaled);
  }

  // The sample after the last one indexed is asked too when the table counts more (or none at
  // all), so that the track reports why it ends where the full walk would have failed: sample 1
  // of an empty track, the first sample the chunk tables no longer place. When that sample is
  // sound after all (it lies beyond the end of the media data) the track ends without a failure.
  void probePastTheEnd() {
    if (isError(last_) || made_ != plan_->entries) return;
    if (emptyAllowed_ && plan_->stored == 0) return;
    if (plan_->entries < plan_->stored || plan_->entries == 0) {
      SampleLocation loc;
      const Result probe = lookups_->getSample(plan_->entries + 1, loc);
      if (isError(probe)) last_ = probe;
    }
  }

  std::optional<SampleTableLookups> lookups_;
  const TrackPlan* plan_ = nullptr;
  FragmentSampleList::Cursor fragments_{nullptr};
  uint32_t trackId_ = 0;
  bool video_ = false;
  bool emptyAllowed_ = false;
  bool composition_ = false;
  bool inOrder_ = false;  // the table samples come from the lookups' pass in order
  bool ended_ = false;
  Result last_ = Result::kOk;
  uint32_t made_ = 0;
  int64_t time_ = 0;  // running time t: the sum of the durations so far
  // The track's initial delay: B display numbers and f sample durations, fixed at sample 1 as
  // the ratio delayUnits_ / delayDuration_ (no delay while delayDuration_ is 0).
  int64_t initialShift_ = 0;
  int64_t delayUnits_ = 0;
  uint32_t delayDuration_ = 0;
  int64_t unappliedOffset_ = 0;
  uint64_t lastSyncOffset_ = 0;  // of the latest sync sample met
  uint32_t bytesPerFrame_ = 0;  // PCM
  uint32_t frames_ = 0;         // PCM: frames of the previous chunk
  uint64_t totalBytes_ = 0;
  uint64_t durationUnits_ = 0;
  uint64_t lowestOffset_ = INT64_MAX;
  uint64_t dataEnd_ = 0;
};

// What a track with composition offsets keeps while it is walked, to settle its display numbers
// once all of them are known: in decode order, the number and whether the sample is a seek point.
struct DisplayRecord {
  std::unique_ptr<uint32_t[]> display;
  std::unique_ptr<uint8_t[]> seekPoint;

  bool allocate(uint32_t count) {
    if (count == 0) return true;
    display.reset(new (std::nothrow) uint32_t[count]);
    seekPoint.reset(new (std::nothrow) uint8_t[count]);
    return display && seekPoint;
  }
};

}  // namespace

namespace {

// What the build and the survey share: the counting pass's plans, and a walker started on every
// indexed trak, with the summaries that need no sample filled in.
struct Walk {
  uint32_t trakCount = 0;
  uint32_t total = 0;     // entries planned over the traks
  int32_t lastIndexed = -1;
  TrackPlan plans[kMaxTracks];
  std::unique_ptr<TrackWalker[]> walkers;
};

Result startWalk(const MovieBox& movie, uint64_t mediaDataOffset, uint64_t mediaDataSize, uint64_t fileSize,
                 const IndexOptions& options, MovieInfo& info, TrackPosition (&positions)[kMaxTracks], Walk& walk) {
  const bool emptyAllowed = options.emptyAllowed;
  info = MovieInfo{};
  for (TrackPosition& p : positions) p = TrackPosition{};
  info.mediaDataOffset = mediaDataOffset;
  info.mediaDataSize = mediaDataSize;

  // The summaries, positions and merge cursors hold 255 traks: later traks are ignored.
  const std::vector<TrackBox*>& traks = movie.tracks();
  const uint32_t trakCount = static_cast<uint32_t>(std::min(traks.size(), kMaxTracks));
  walk.trakCount = trakCount;
  info.trackCount = trakCount;
  const uint64_t mediaDataEnd = checkedAdd(mediaDataOffset, mediaDataSize)
                                    .value_or(std::numeric_limits<uint64_t>::max());
  const uint64_t dataEnd = fileSize != 0 ? fileSize : mediaDataEnd;

  walk.walkers.reset(new (std::nothrow) TrackWalker[trakCount]);
  if (trakCount > 0 && !walk.walkers) return Result::kNoMemory;

  // Counting pass.
  TrackPlan* const plans = walk.plans;
  uint32_t total = 0;
  for (uint32_t i = 0; i < trakCount; ++i) {
    const TrackBox& trak = *traks[i];
    TrackPlan& plan = plans[i];
    plan.indexed = isIndexedHandler(trackHandlerType(trak), options.extensions);
    if (!plan.indexed) continue;
    // Entries, track copies, sinks and seeks all find a track by its id, so two indexed traks
    // with one id (ISO/IEC 14496-12 8.3.2 makes them unique) would hand each other's samples to
    // one stream: such a movie is refused.
    plan.trackId = trackIdOf(trak);
    for (uint32_t j = 0; j < i; ++j) {
      if (plans[j].indexed && plans[j].trackId == plan.trackId) return Result::kInvalidArgument;
    }
    plan.first = trackSampleDescription(trak, 1);
    if (plan.first == nullptr) return Result::kNoMemory;
    plan.pcm = isPcmFormat(plan.first->format, options.extensions);
    plan.stored = plan.pcm ? trackChunkCount(trak) : trackSampleCount(trak);
    const SampleTableLookups& lookups = walk.walkers[i].prepare(trak);
    plan.entries = plan.pcm ? plan.stored : boundedSampleCount(trak, lookups, dataEnd);
    if (!plan.pcm && i < options.fragments.size()) plan.fragments = &options.fragments[i];
    const std::optional<uint32_t> fragments = checkedNarrow<uint32_t>(plan.fragmentCount());
    const std::optional<uint32_t> trackTotal = fragments ? checkedAdd(plan.entries, *fragments) : std::nullopt;
    const std::optional<uint32_t> sum = trackTotal ? checkedAdd(total, *trackTotal) : std::nullopt;
    if (!sum) return Result::kNoMemory;  // more entries than a 32-bit count holds
    total = *sum;
  }
  walk.total = total;
  if (total == 0 && !emptyAllowed) return Result::kNoMovie;

  for (uint32_t i = 0; i < trakCount; ++i) {
    const TrackBox& trak = *traks[i];
    const TrackPlan& plan = plans[i];
    TrackSummary& summary = info.summaries[i];
    summary.trackId = trackIdOf(trak);
    summary.handlerType = trackHandlerType(trak);
    if (!plan.indexed) continue;
    walk.lastIndexed = static_cast<int32_t>(i);
    summary.sampleEntryType = plan.first->format;
    summary.sampleCount = uint64_t{trackSampleCount(trak)} + plan.fragmentCount();
    uint32_t timescale = trackTimescale(trak, options.extensions);
    // PCM chunks are timed by the sample rate, which a version 2 sound description gives apart.
    if (plan.pcm && options.extensions) {
      const uint32_t rate = pcmLayoutOf(trak, *plan.first).sampleRate;
      if (rate != 0) timescale = rate;
    }
    summary.timescale = timescale != 0 ? timescale : kFallbackTimescale;
    walk.walkers[i].start(trak, plan, summary.trackId, summary.handlerType, emptyAllowed, !options.lookupsOnly);
  }
  return Result::kOk;
}

// Once every walker has ended: the positions, the summaries that the samples give and the movie's
// totals. The result of the last indexed trak's walk, or kNoMovie (kOk where an empty movie is
// allowed) when no entry was made.
Result finishWalk(const Walk& walk, const IndexOptions& options, MovieInfo& info,
                  TrackPosition (&positions)[kMaxTracks]) {
  // Where each trak's entries would lie in an index of the traks one after another.
  Result result = Result::kOk;
  double longest = 0.0;
  uint64_t first = 0;
  for (uint32_t i = 0; i < walk.trakCount; ++i) {
    TrackPosition& position = positions[i];
    position.firstIndex = first;
    if (!walk.plans[i].indexed) continue;
    const TrackWalker& w = walk.walkers[i];
    if (static_cast<int32_t>(i) == walk.lastIndexed) result = w.last();
    if (w.made() > 0) {
      position.empty = false;
      position.lastIndex = first + w.made() - 1;
    }
    first += w.made();
    TrackSummary& summary = info.summaries[i];
    summary.totalBytes = w.totalBytes();
    summary.durationUnits = w.durationUnits();
    position.lowestOffset = w.lowestOffset();
    info.dataEnd = std::max(info.dataEnd, w.dataEnd());
    summary.initialDelay = w.firstDelay();
    summary.duration = secondsFromUnits(static_cast<int64_t>(std::min<uint64_t>(summary.durationUnits, INT64_MAX)),
                                        summary.timescale);
    longest = std::max(longest, summary.duration);
  }
  // At most `total` entries, below 2^32: each track makes no more than planned.
  info.totalSamples = static_cast<uint32_t>(first);
  info.duration = longest;
  if (first == 0) {
    // Every lookup failed, or only PCM traks without chunks: nothing to deliver.
    if (options.emptyAllowed && !isError(result)) return Result::kOk;
    return isError(result) ? result : Result::kNoMovie;
  }
  return result;
}

}  // namespace

Result surveySampleIndex(const MovieBox& movie, uint64_t mediaDataOffset, uint64_t mediaDataSize, MovieInfo& info,
                         TrackPosition (&positions)[kMaxTracks], uint64_t fileSize, const IndexOptions& options) {
  std::unique_ptr<Walk> walk(new (std::nothrow) Walk);
  if (!walk) return Result::kNoMemory;
  MD_RETURN_IF_ERROR(startWalk(movie, mediaDataOffset, mediaDataSize, fileSize, options, info, positions, *walk));
  for (uint32_t i = 0; i < walk->trakCount; ++i)
    if (walk->plans[i].indexed) walk->walkers[i].skim();
  return finishWalk(*walk, options, info, positions);
}

Result buildSampleIndex(const MovieBox& movie, const HostCallbacks& callbacks,
                        uint64_t mediaDataOffset, uint64_t mediaDataSize, SampleIndex& index,
                        MovieInfo& info, TrackPosition (&positions)[kMaxTracks],
                        uint64_t fileSize, const IndexOptions& options) {
  const HostCallbacks cb = callbacks.withDefaults();
  index = SampleIndex{};
  std::unique_ptr<Walk> plan(new (std::nothrow) Walk);
  if (!plan) return Result::kNoMemory;
  MD_RETURN_IF_ERROR(startWalk(movie, mediaDataOffset, mediaDataSize, fileSize, options, info, positions, *plan));
  const uint32_t trakCount = plan->trakCount;
  std::unique_ptr<IndexPacker> packer(new (std::nothrow) IndexPacker(cb, index));
  if (!packer || !packer->reserve(plan->total)) return Result::kNoMemory;
  IndexOptions::Reference* const reference = options.reference;
  if (reference != nullptr) {
    *reference = IndexOptions::Reference{};
    reference->entries = allocateThroughHost<SampleEntry>(cb, plan->total);
    if (plan->total != 0 && reference->entries == nullptr) return Result::kNoMemory;
  }

  // Indexing pass: every indexed trak is walked in decode order at once, and the entry with the
  // lowest offset among the tracks' next ones is written next (on equal offsets the earlier trak
  // wins), so the index comes out sorted by offset without being held twice or moved.
  std::unique_ptr<SampleEntry[]> heads(new (std::nothrow) SampleEntry[trakCount]);
  std::unique_ptr<DisplayRecord[]> records(new (std::nothrow) DisplayRecord[trakCount]);
  if (trakCount > 0 && (!heads || !records)) return Result::kNoMemory;
  uint32_t active[kMaxTracks];
  uint32_t activeCount = 0;
  for (uint32_t i = 0; i < trakCount; ++i) {
    const TrackPlan& p = plan->plans[i];
    if (!p.indexed) continue;
    if (plan->walkers[i].composition() && !records[i].allocate(p.entries + static_cast<uint32_t>(p.fragmentCount())))
      return Result::kNoMemory;
    if (plan->walkers[i].next(heads[i])) active[activeCount++] = i;
  }

  bool packed = true;
  TrackWalker* const walker = plan->walkers.get();
  SampleEntry* const head = heads.get();
  IndexPacker& out = *packer;
  // Writes trak i's head into the index and makes its next; false when the trak has ended (or the
  // index cannot grow).
  auto take = [&](uint32_t i) __attribute__((always_inline)) {
    if (!packed) return false;  // the index could not grow: every trak stops
    const SampleEntry& e = head[i];
    if (uint32_t* const display = records[i].display.get()) {
      const uint32_t k = walker[i].made() - 1;  // the entry's place in its track
      display[k] = e.displayIndex;
      records[i].seekPoint[k] = e.syncOffset == e.offset ? 1 : 0;
    }
    if (reference != nullptr) reference->entries[reference->count++] = e;
    packed = out.add(e, i);
    return packed && walker[i].next(head[i]);
  };
  // Two traks (the usual video and audio): each goes on while its head comes first, the earlier
  // trak on equal offsets; no search over the heads.
  if (activeCount == 2) {
    const uint32_t first = active[0];
    const uint32_t second = active[1];
    for (;;) {
      bool more = true;
      while (more && head[first].offset <= head[second].offset) more = take(first);
      if (!more) {
        active[0] = second;
        activeCount = 1;
        break;
      }
      while (more && head[second].offset < head[first].offset) more = take(second);
      if (!more) {
        activeCount = 1;
        break;
      }
    }
  }
  while (activeCount > 0) {
    uint32_t slot = 0;  // in `active`, which stays in trak order
    for (uint32_t a = 1; a < activeCount; ++a) {
      if (head[active[a]].offset < head[active[slot]].offset) slot = a;
    }
    if (!take(active[slot])) {
      for (uint32_t a = slot; a + 1 < activeCount; ++a) active[a] = active[a + 1];
      --activeCount;
    }
  }
  if (!packed || !out.finish()) return Result::kNoMemory;

  const Result result = finishWalk(*plan, options, info, positions);
  if (info.totalSamples == 0) {
    releaseSampleIndex(index, cb);
    return result;
  }

  // Display numbers are settled per track once the track is complete; only tracks with
  // composition offsets can have numbers to change.
  for (uint32_t i = 0; i < trakCount; ++i) {
    DisplayRecord& r = records[i];
    if (!r.display) continue;
    const uint32_t count = walker[i].made();
    bool changed = closeDisplayGaps(r.display.get(), r.seekPoint.get(), count);
    bool dense = false;
    MD_RETURN_IF_ERROR(closeDisplayHoles(r.display.get(), count, dense));
    if (!changed && !dense) continue;
    if (!out.setDisplayApart(info.summaries[i].trackId, r.display.get(), count)) return Result::kNoMemory;
    if (reference == nullptr) continue;
    for (uint32_t j = 0; j < reference->count; ++j) {
      SampleEntry& e = reference->entries[j];
      if (e.trackId == info.summaries[i].trackId) e.displayIndex = r.display[e.decodeIndex];
    }
  }
  return result;
}

}  // namespace mp4demux
