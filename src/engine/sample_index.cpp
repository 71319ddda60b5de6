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
#include "engine/track_accessors.h"
#include "io/checked.h"
#include "io/fourcc.h"

namespace mp4demux {

namespace {

constexpr uint32_t kFallbackTimescale = 600;

bool isIndexedHandler(uint32_t handler) {
  return handler == fourcc("vide") || handler == fourcc("soun") || handler == fourcc("odsm") ||
         handler == fourcc("sdsm");
}

// What the counting pass decided for one trak.
struct TrackPlan {
  bool indexed = false;
  uint32_t trackId = 0;
  bool pcm = false;
  uint32_t entries = 0;  // entries to make (the loop bound)
  uint32_t stored = 0;   // the count the tables give (chunks for PCM, else 'stsz')
  const SampleDescriptionEntry* first = nullptr;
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
uint32_t boundedSampleCount(const TrackBox& trak, uint64_t dataEnd) {
  const uint32_t stored = trackSampleCount(trak);
  const SampleTableBox* stbl = trackSampleTable(trak);
  if (stbl == nullptr || stbl->sampleSize() == nullptr) return stored;
  const SampleTableLookups lookups(stbl);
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

// Closes gaps in the display numbers that a reordered start leaves at later seek points: at each
// seek point after the first, a group whose smallest display number lies more than one above the
// largest so far is moved down to follow it, together with everything after it. One pass; the
// moves accumulate in `shift`, so the work is linear in the entries.
void closeDisplayGaps(SampleEntry* e, uint32_t count) {
  if (count == 0) return;
  uint32_t largest = 0;
  for (uint32_t k = 0; k < count; ++k) largest = std::max(largest, e[k].displayIndex);
  if (largest == count - 1) return;
  // Display numbers are unsigned 32-bit; the subtraction wraps as they do.
  uint32_t shift = 0;
  uint64_t maxSoFar = 0;
  for (uint32_t k = 0; k < count; ++k) {
    if (k > 0 && e[k].syncOffset == e[k].offset) {
      uint32_t m = e[k].displayIndex - shift;
      for (uint32_t j = k + 1; j < count && e[j].syncOffset != e[j].offset; ++j) {
        m = std::min(m, e[j].displayIndex - shift);
      }
      if (m > maxSoFar + 1) shift += wrapToUint32(m - maxSoFar - 1);
    }
    e[k].displayIndex -= shift;
    maxSoFar = std::max<uint64_t>(maxSoFar, e[k].displayIndex);
  }
}

// Display numbers with holes that no seek point closes (a group cut at the end of a recording
// lacks some of its reordered frames) would leave numbers below the sample count that no sample
// carries, so samples a host counts 0 .. count - 1 could never be sought. Such a track's numbers are
// made dense: each becomes the rank of its value among the track's distinct values, so the order
// and equal numbers stay as they are. A track without holes (every sound track, every well-formed
// video track) is left untouched and costs one bitmap pass. kNoMemory when the work space cannot
// be had.
Result closeDisplayHoles(SampleEntry* e, uint32_t count) {
  if (count == 0) return Result::kOk;
  uint32_t largest = 0;
  for (uint32_t k = 0; k < count; ++k) largest = std::max(largest, e[k].displayIndex);
  if (largest < count) {
    // At most count numbers: a bitmap of 0 .. largest tells whether every one is there.
    const size_t bytes = size_t{largest} / 8 + 1;
    std::unique_ptr<uint8_t[]> seen(new (std::nothrow) uint8_t[bytes]());
    if (!seen) return Result::kNoMemory;
    for (uint32_t k = 0; k < count; ++k) {
      seen[e[k].displayIndex / 8] = static_cast<uint8_t>(seen[e[k].displayIndex / 8] | (1u << (e[k].displayIndex % 8)));
    }
    bool holes = false;
    for (uint32_t v = 0; v <= largest && !holes; ++v) holes = (seen[v / 8] & (1u << (v % 8))) == 0;
    if (!holes) return Result::kOk;
  }
  // Sorted by value, then by entry: the rank of each distinct value is its new number.
  std::unique_ptr<uint64_t[]> keys(new (std::nothrow) uint64_t[count]);
  if (!keys) return Result::kNoMemory;
  for (uint32_t k = 0; k < count; ++k) keys[k] = (uint64_t{e[k].displayIndex} << 32) | k;
  std::sort(keys.get(), keys.get() + count);
  uint32_t rank = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (i > 0 && (keys[i] >> 32) != (keys[i - 1] >> 32)) ++rank;
    e[static_cast<uint32_t>(keys[i])].displayIndex = rank;
  }
  return Result::kOk;
}

struct TrackTotals {
  Result last = Result::kOk;  // the result of the track's last lookup
  uint32_t made = 0;
  double time = 0.0;          // running time t, seconds
};

TrackTotals indexPcmTrack(const TrackBox& trak, const TrackPlan& plan, uint32_t trackId,
                          double timescale, SampleEntry* out) {
  TrackTotals totals;
  SampleTableLookups lookups(trackSampleTable(trak));
  lookups.setSequential(true);
  const uint32_t bytesPerFrame =
      uint32_t{plan.first->channelCount} * ((uint32_t{plan.first->sampleSize} + 7) / 8);
  uint32_t frames = 0;
  for (uint32_t k = 1; k <= plan.entries; ++k) {
    // A chunk no run gives a count keeps the previous chunk's count (chunks of the last run).
    const uint32_t found = lookups.samplesPerChunk(k);
    if (found != 0) frames = found;
    const std::optional<uint64_t> offset = lookups.chunkOffset(k);
    const std::optional<uint32_t> size = checkedMul(frames, bytesPerFrame);
    // A chunk whose byte size does not fit in 32 bits, or runs past 64-bit offsets, ends the track.
    if (!offset || !size || !checkedAdd(*offset, uint64_t{*size})) {
      totals.last = offset ? Result::kInvalidArgument : Result::kNotFound;
      break;
    }
    SampleEntry& e = out[totals.made];
    e = SampleEntry{};
    e.trackId = trackId;
    e.decodeIndex = k - 1;
    e.displayIndex = k - 1;
    e.offset = *offset;
    e.size = *size;
    e.pcmFrames = frames;
    e.duration = frames / timescale;
    e.decodeTime = totals.time;
    totals.time += e.duration;
    ++totals.made;
  }
  lookups.setSequential(false);
  return totals;
}

TrackTotals indexSampleTrack(const TrackBox& trak, const TrackPlan& plan, uint32_t trackId,
                             uint32_t handler, double timescale, SampleEntry* out) {
  TrackTotals totals;
  SampleTableLookups lookups(trackSampleTable(trak));
  lookups.setSequential(true);
  const bool video = handler == fourcc("vide");
  const bool composition = lookups.hasCompositionTable();
  // The track's initial delay: B display numbers and f sample durations, fixed at sample 1.
  int64_t initialShift = 0;
  double initialDelay = 0.0;
  for (uint32_t n = 1; n <= plan.entries; ++n) {
    SampleLocation loc;
    totals.last = lookups.getSample(n, loc);
    if (isError(totals.last)) break;
    SampleEntry& e = out[totals.made];
    e = SampleEntry{};
    e.trackId = trackId;
    e.offset = loc.offset;
    e.size = loc.size;
    // Without a sync-sample table every video sample is its own seek point.
    e.syncOffset = (video && loc.syncOffset == 0) ? loc.offset : loc.syncOffset;
    e.isSync = (n == 1 || lookups.isSyncSample(n)) ? 1 : 0;
    int64_t a = 0;
    if (composition) {
      const double c = lookups.nextCompositionOffset();
      const double d = loc.duration;
      // A duration of 0 gives no ratio: such a sample keeps its decode position, and at sample 1
      // no initial delay is taken, so its offset is used as it stands.
      if (d != 0) {
        a = roundedRatio(c, d);
        if (n == 1) {
          initialDelay = c / d;
          if (c > 0) {
            const double c2 = lookups.nextCompositionOffset();
            lookups.stepBackCompositionOffset();
            if (c > c2 + d) {
              initialDelay = (c2 + d) / d;
              initialShift = saturatingToInt64(initialDelay);
            } else {
              initialShift = a;
            }
          }
        }
      }
      // Divided by the same timescale as the durations: the accessor's own value could be 0.
      e.compOffset = (c - initialDelay * d) / timescale;
    }
    // |a| and |B| stay below 2^33: no overflow. A negative result wraps like the unsigned field.
    e.displayIndex = wrapToUint32(static_cast<uint64_t>(a - initialShift + int64_t{n - 1}));
    e.decodeIndex = n - 1;
    e.duration = loc.duration / timescale;
    e.decodeTime = totals.time;
    totals.time += e.duration;
    ++totals.made;
  }
  // The sample after the last one indexed is asked too when the table counts more (or none at
  // all), so that the track reports why it ends where the full walk would have failed: sample 1
  // of an empty track, the first sample the chunk tables no longer place. When that sample is
  // sound after all (it lies beyond the end of the media data) the track ends without a failure.
  if (!isError(totals.last) && totals.made == plan.entries &&
      (plan.entries < plan.stored || plan.entries == 0)) {
    SampleLocation loc;
    const Result probe = lookups.getSample(plan.entries + 1, loc);
    if (isError(probe)) totals.last = probe;
  }
  lookups.setSequential(false);
  return totals;
}

// Sorts the index by offset: a merge of the tracks' runs, each already in its own order. On equal
// offsets the earlier trak wins. The merge makes a permutation (4 bytes per entry) that is then
// applied in place, cycle by cycle, so the index is never held twice.
Result mergeByOffset(SampleIndex& index, const HostCallbacks& cb, uint32_t trakCount,
                     const TrackPosition (&positions)[kMaxTracks]) {
  uint32_t* from = allocateThroughHost<uint32_t>(cb, index.count);
  if (from == nullptr) return Result::kNoMemory;
  uint64_t cursor[kMaxTracks] = {};
  for (uint32_t i = 0; i < trakCount; ++i) cursor[i] = positions[i].firstIndex;
  SampleEntry* const e = index.entries;
  for (uint32_t out = 0; out < index.count; ++out) {
    uint32_t best = kMaxTracks;
    for (uint32_t i = 0; i < trakCount; ++i) {
      if (positions[i].empty || cursor[i] > positions[i].lastIndex) continue;
      if (best == kMaxTracks || e[cursor[i]].offset < e[cursor[best]].offset) best = i;
    }
    from[out] = static_cast<uint32_t>(cursor[best]++);  // < index.count
  }
  // Entry `out` of the sorted index is entry from[out] of the unsorted one. Each cycle of the
  // permutation is rotated once; a finished place is marked by from[j] == j.
  for (uint32_t i = 0; i < index.count; ++i) {
    if (from[i] == i) continue;
    const SampleEntry first = e[i];
    uint32_t j = i;
    for (;;) {
      const uint32_t k = from[j];
      from[j] = j;
      if (k == i) {
        e[j] = first;
        break;
      }
      e[j] = e[k];
      j = k;
    }
  }
  cb.free(cb.userData, from);
  return Result::kOk;
}

}  // namespace

Result buildSampleIndex(const MovieBox& movie, const HostCallbacks& callbacks,
                        uint64_t mediaDataOffset, uint64_t mediaDataSize, SampleIndex& index,
                        MovieInfo& info, TrackPosition (&positions)[kMaxTracks],
                        uint64_t fileSize) {
  const HostCallbacks cb = callbacks.withDefaults();
  index = SampleIndex{};
  info = MovieInfo{};
  for (TrackPosition& p : positions) p = TrackPosition{};
  info.mediaDataOffset = mediaDataOffset;
  info.mediaDataSize = mediaDataSize;

  // The summaries, positions and merge cursors hold 255 traks: later traks are ignored.
  const std::vector<TrackBox*>& traks = movie.tracks();
  const uint32_t trakCount = static_cast<uint32_t>(std::min(traks.size(), kMaxTracks));
  info.trackCount = trakCount;
  const uint64_t mediaDataEnd = checkedAdd(mediaDataOffset, mediaDataSize)
                                    .value_or(std::numeric_limits<uint64_t>::max());
  const uint64_t dataEnd = fileSize != 0 ? fileSize : mediaDataEnd;

  // Counting pass.
  TrackPlan plans[kMaxTracks];
  uint32_t total = 0;
  for (uint32_t i = 0; i < trakCount; ++i) {
    const TrackBox& trak = *traks[i];
    TrackPlan& plan = plans[i];
    plan.indexed = isIndexedHandler(trackHandlerType(trak));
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
    plan.pcm = plan.first->format == fourcc("twos");
    plan.stored = plan.pcm ? trackChunkCount(trak) : trackSampleCount(trak);
    plan.entries = plan.pcm ? plan.stored : boundedSampleCount(trak, dataEnd);
    const std::optional<uint32_t> sum = checkedAdd(total, plan.entries);
    if (!sum) return Result::kNoMemory;  // more entries than a 32-bit count holds
    total = *sum;
  }
  if (total == 0) return Result::kNoMovie;
  index.entries = allocateThroughHost<SampleEntry>(cb, total);
  if (index.entries == nullptr) return Result::kNoMemory;

  // Indexing pass, trak by trak in file order.
  Result result = Result::kOk;
  uint32_t made = 0;
  double longest = 0.0;
  for (uint32_t i = 0; i < trakCount; ++i) {
    const TrackBox& trak = *traks[i];
    const TrackPlan& plan = plans[i];
    TrackSummary& summary = info.summaries[i];
    summary.trackId = trackIdOf(trak);
    summary.handlerType = trackHandlerType(trak);
    TrackPosition& position = positions[i];
    position.firstIndex = made;
    if (!plan.indexed) continue;
    summary.sampleEntryType = plan.first->format;
    summary.sampleCount = trackSampleCount(trak);

    const uint32_t timescale = trackTimescale(trak);
    const double e = timescale != 0 ? timescale : kFallbackTimescale;
    SampleEntry* out = index.entries + made;
    const TrackTotals totals =
        plan.pcm ? indexPcmTrack(trak, plan, summary.trackId, e, out)
                 : indexSampleTrack(trak, plan, summary.trackId, summary.handlerType, e, out);
    result = totals.last;
    closeDisplayGaps(out, totals.made);
    if (!plan.pcm) {
      const Result dense = closeDisplayHoles(out, totals.made);
      if (isError(dense)) {
        index.count = made + totals.made;  // what was made is released by the caller
        return dense;
      }
    }
    for (uint32_t k = 0; k < totals.made; ++k) {
      summary.totalBytes += out[k].size;  // each size < 2^32, at most 2^32 of them
      summary.duration += out[k].duration;
      position.lowestOffset = std::min(position.lowestOffset, out[k].offset);
    }
    if (totals.made > 0) {
      position.empty = false;
      position.lastIndex = position.firstIndex + totals.made - 1;
    }
    made += totals.made;
    longest = std::max(longest, totals.time);
  }

  index.count = made;
  info.totalSamples = made;
  info.duration = longest;
  if (made == 0) {
    // Every lookup failed, or only PCM traks without chunks: nothing to deliver.
    releaseSampleIndex(index, cb);
    info.totalSamples = 0;
    return isError(result) ? result : Result::kNoMovie;
  }
  MD_RETURN_IF_ERROR(mergeByOffset(index, cb, trakCount, positions));
  return result;
}

void releaseSampleIndex(SampleIndex& index, const HostCallbacks& callbacks) {
  if (index.entries != nullptr) {
    const HostCallbacks cb = callbacks.withDefaults();
    cb.free(cb.userData, index.entries);
  }
  index = SampleIndex{};
}

}  // namespace mp4demux
