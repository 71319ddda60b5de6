#include "engine/fragment_walker.h"

#include <algorithm>
#include <cassert>
#include <new>
#include <optional>

#include "boxes/box.h"
#include "boxes/fragment_boxes.h"
#include "io/checked.h"

namespace mp4demux {

FragmentTrack FragmentTrack::fromTrackExtends(const TrackExtendsBox& trex, uint64_t decodeTime) {
  FragmentTrack t;
  t.trackId = trex.trackId();
  t.defaultSampleDescriptionIndex = trex.defaultSampleDescriptionIndex();
  t.defaultSampleDuration = trex.defaultSampleDuration();
  t.defaultSampleSize = trex.defaultSampleSize();
  t.defaultSampleFlags = trex.defaultSampleFlags();
  t.decodeTime = decodeTime;
  return t;
}

namespace {

constexpr uint64_t kMaxTime = std::numeric_limits<uint64_t>::max();

// A base moved by a signed 32-bit data offset; nullopt when the result leaves 0..2^64-1.
std::optional<uint64_t> moveBy(uint64_t base, int32_t delta) {
  if (delta >= 0) return checkedAdd<uint64_t>(base, static_cast<uint64_t>(delta));
  const uint64_t back = static_cast<uint64_t>(-static_cast<int64_t>(delta));
  if (back > base) return std::nullopt;
  return base - back;
}

// The sample values a track fragment gives every sample that does not carry its own.
struct FragmentDefaults {
  uint32_t duration = 0;
  uint32_t size = 0;
  uint32_t flags = 0;
  uint32_t descriptionIndex = 0;
};

// One pass over a 'moof'. The counting pass (out null) finds how many samples there are; the
// filling pass repeats every decision and writes them. Both bound every loop by the records a
// box holds or by the sample limit checked before the loop.
class WalkPass {
 public:
  WalkPass(const FragmentPlace& place, std::span<const FragmentTrack> tracks, uint64_t* times,
           FragmentSample* out)
      : place_(place), tracks_(tracks), times_(times), out_(out) {}

  Result trackFragment(const TrackFragmentBox& traf, uint32_t index, TrackFragmentSamples& rec);
  uint64_t produced() const { return produced_; }

 private:
  Result run(const TrackRunBox& run, bool first, const std::optional<uint64_t>& base, bool moofBase,
             const FragmentDefaults& d, TrackFragmentSamples& rec);
  FragmentSample makeSample(const TrackRunBox& run, uint32_t k, const TrackRunSample& r,
                            const FragmentDefaults& d, uint64_t offset, uint64_t time,
                            TrackFragmentSamples& rec) const;
  // The clock moved on by `duration`; at 2^64-1 with kFragmentTimeOverflow when it would wrap.
  void advance(uint64_t duration, TrackFragmentSamples& rec);

  const FragmentPlace& place_;
  std::span<const FragmentTrack> tracks_;
  uint64_t* times_;     // one decode time per track, moved on as fragments end
  FragmentSample* out_;  // null in the counting pass
  uint64_t produced_ = 0;
  uint32_t trackId_ = 0;
  uint64_t clock_ = 0;                 // decode time of the next sample of the current fragment
  std::optional<uint64_t> cursor_;     // end of the previous run's data
  std::optional<uint64_t> dataEnd_;    // end of the previous track fragment's data
};

void WalkPass::advance(uint64_t duration, TrackFragmentSamples& rec) {
  const std::optional<uint64_t> t = checkedAdd(clock_, duration);
  if (!t) {
    clock_ = kMaxTime;
    rec.problems |= kFragmentTimeOverflow;
    return;
  }
  clock_ = *t;
}

FragmentSample WalkPass::makeSample(const TrackRunBox& run, uint32_t k, const TrackRunSample& r,
                                    const FragmentDefaults& d, uint64_t offset, uint64_t time,
                                    TrackFragmentSamples& rec) const {
  FragmentSample s;
  s.trackId = trackId_;
  s.offset = offset;
  s.size = run.hasSampleSizes() ? r.size : d.size;
  s.duration = run.hasSampleDurations() ? r.duration : d.duration;
  s.decodeTime = time;
  if (run.hasCompositionOffsets()) {
    if (run.compositionOffsetsSigned()) {
      s.compositionOffset = static_cast<int32_t>(r.compositionOffset);
    } else if (r.compositionOffset > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
      // Unsigned offsets beyond the signed range cannot be presented after their decode time by
      // any reader that takes offsets as signed; saturated, the sample keeps its order.
      s.compositionOffset = std::numeric_limits<int32_t>::max();
      rec.problems |= kFragmentOffsetSaturated;
    } else {
      s.compositionOffset = static_cast<int32_t>(r.compositionOffset);
    }
  }
  // ISO/IEC 14496-12 8.8.8.1: first-sample flags stand for the first sample's flags.
  if (k == 0 && run.firstSampleFlags()) {
    s.sampleFlags = *run.firstSampleFlags();
  } else if (run.hasSampleFlags()) {
    s.sampleFlags = r.flags;
  } else {
    s.sampleFlags = d.flags;
  }
  s.isSync = (s.sampleFlags & kSampleIsNonSync) == 0;
  s.sampleDescriptionIndex = d.descriptionIndex;
  return s;
}

Result WalkPass::run(const TrackRunBox& run, bool first, const std::optional<uint64_t>& base,
                     bool moofBase, const FragmentDefaults& d, TrackFragmentSamples& rec) {
  const uint32_t count = run.sampleCount();
  // ISO/IEC 14496-12 8.8.8.1: a data offset is relative to the base; without one the run follows
  // the previous run, or starts at the base when it is the first.
  std::optional<uint64_t> start;
  if (const std::optional<int32_t> off = run.dataOffset()) {
    if (base) start = moveBy(*base, *off);
  } else {
    start = first ? base : cursor_;
  }

  if (!run.hasRecords()) {
    // The data ended inside the records: nothing of the run is known but, with one duration for
    // all, how long it lasts.
    rec.problems |= kFragmentCutRecords;
    rec.droppedSamples += count;
    if (!run.hasSampleDurations()) advance(uint64_t{count} * d.duration, rec);
    cursor_.reset();
    return Result::kOk;
  }
  if (count == 0) {
    cursor_ = start;
    return Result::kOk;
  }
  // The run's bytes and duration. Each is a sum of fewer than 2^32 values below 2^32: no wrap.
  uint64_t bytes = 0;
  uint64_t duration = 0;
  if (run.hasSampleSizes() || run.hasSampleDurations()) {
    for (uint32_t k = 0; k < count; ++k) {
      const TrackRunSample r = run.sample(k);
      bytes += run.hasSampleSizes() ? r.size : d.size;
      duration += run.hasSampleDurations() ? r.duration : d.duration;
    }
  } else {
    bytes = uint64_t{count} * d.size;
    duration = uint64_t{count} * d.duration;
  }

  if (run.recordWidth() == 0 && d.size == 0) {
    // Nothing in the box bounds such a count, and its samples hold no data to deliver.
    rec.problems |= kFragmentEmptyConstantRun;
    rec.droppedSamples += count;
    advance(duration, rec);
    cursor_ = start;
    return Result::kOk;
  }

  const std::optional<uint64_t> end = start ? checkedAdd(*start, bytes) : std::nullopt;
  bool refused = !end;
  // With the 'moof' as base, data lies after it; with any base, never inside it.
  if (!refused && moofBase && *start < place_.moofEnd) refused = true;
  if (!refused && *start < place_.moofEnd && *end > place_.moofOffset) refused = true;
  if (refused) {
    rec.problems |= kFragmentBadDataOffset;
    rec.droppedSamples += count;
    advance(duration, rec);
    cursor_ = end;
    return Result::kOk;
  }
  if (!checkedAdd(clock_, duration)) {
    rec.problems |= kFragmentTimeOverflow;
    rec.droppedSamples += count;
    clock_ = kMaxTime;
    cursor_ = end;
    return Result::kOk;
  }

  // The leading samples that end within the file; the run is cut at the first that does not.
  uint32_t kept = 0;
  if (!run.hasSampleSizes()) {
    if (*start <= place_.fileSize) {
      kept = d.size == 0 ? count : static_cast<uint32_t>(std::min<uint64_t>(count, (place_.fileSize - *start) / d.size));
    }
  } else {
    uint64_t at = *start;
    for (; kept < count; ++kept) {
      const uint64_t next = at + run.sample(kept).size;  // within [start, end]: no wrap
      if (next > place_.fileSize) break;
      at = next;
    }
  }
  if (produced_ + kept > place_.sampleLimit) return Result::kNoMemory;

  uint64_t offset = *start;
  uint64_t time = clock_;
  for (uint32_t k = 0; k < kept; ++k) {
    const FragmentSample s = makeSample(run, k, run.sample(k), d, offset, time, rec);
    if (out_ != nullptr) out_[produced_ + k] = s;
    offset += s.size;
    time += s.duration;
  }
  produced_ += kept;
  if (kept < count) {
    if ((rec.problems & kFragmentPastFileEnd) == 0) {
      rec.firstCut = makeSample(run, kept, run.sample(kept), d, offset, time, rec);
    }
    rec.problems |= kFragmentPastFileEnd;
    rec.droppedSamples += count - kept;
  }
  clock_ += duration;
  cursor_ = end;
  return Result::kOk;
}

Result WalkPass::trackFragment(const TrackFragmentBox& traf, uint32_t index, TrackFragmentSamples& rec) {
  rec = TrackFragmentSamples{};
  rec.trafIndex = index;
  const TrackFragmentHeaderBox* tfhd = traf.header();
  for (const TrackRunBox* r : traf.runs()) rec.declaredSamples += r->sampleCount();
  if (tfhd == nullptr) {
    rec.problems |= kFragmentNoHeader;
    rec.droppedSamples = rec.declaredSamples;
    dataEnd_.reset();
    return Result::kOk;
  }
  rec.trackId = tfhd->trackId();
  const auto track = std::find_if(tracks_.begin(), tracks_.end(),
                                  [&](const FragmentTrack& t) { return t.trackId == rec.trackId; });
  if (track == tracks_.end()) {
    rec.problems |= kFragmentUnknownTrack;
    rec.droppedSamples = rec.declaredSamples;
    dataEnd_.reset();
    return Result::kOk;
  }
  const size_t ti = static_cast<size_t>(track - tracks_.begin());
  rec.trackIndex = static_cast<int32_t>(ti);
  trackId_ = rec.trackId;

  // ISO/IEC 14496-12 8.8.7.1: the base data offset where given; the 'moof' with
  // default-base-is-moof and for the first track fragment; else where the previous fragment's
  // data ended.
  std::optional<uint64_t> base;
  bool moofBase = false;
  if (const std::optional<uint64_t> explicitBase = tfhd->baseDataOffset()) {
    base = *explicitBase;
  } else if (tfhd->defaultBaseIsMoof() || index == 0) {
    base = place_.moofOffset;
    moofBase = true;
  } else {
    base = dataEnd_;
  }

  FragmentDefaults d;
  d.duration = tfhd->defaultSampleDuration().value_or(track->defaultSampleDuration);
  d.size = tfhd->defaultSampleSize().value_or(track->defaultSampleSize);
  d.flags = tfhd->defaultSampleFlags().value_or(track->defaultSampleFlags);
  d.descriptionIndex = tfhd->sampleDescriptionIndex().value_or(track->defaultSampleDescriptionIndex);

  const TrackFragmentDecodeTimeBox* tfdt = traf.decodeTime();
  rec.hasDecodeTime = tfdt != nullptr;
  rec.startDecodeTime = tfdt != nullptr ? tfdt->baseMediaDecodeTime() : times_[ti];
  clock_ = rec.startDecodeTime;

  if (tfhd->durationIsEmpty()) {
    // ISO/IEC 14496-12 8.8.7.1: no samples for the default duration.
    if (rec.declaredSamples != 0) rec.problems |= kFragmentEmptyDurationSamples;
    rec.droppedSamples = rec.declaredSamples;
    advance(d.duration, rec);
    dataEnd_ = base;
  } else {
    const uint64_t first = produced_;
    cursor_ = base;
    bool firstRun = true;
    for (const TrackRunBox* r : traf.runs()) {
      MD_RETURN_IF_ERROR(run(*r, firstRun, base, moofBase, d, rec));
      firstRun = false;
    }
    dataEnd_ = cursor_;
    if (out_ != nullptr) rec.samples = {out_ + first, static_cast<size_t>(produced_ - first)};
  }
  rec.endDecodeTime = clock_;
  times_[ti] = clock_;
  return Result::kOk;
}

}  // namespace

FragmentWalker::FragmentWalker() = default;
FragmentWalker::~FragmentWalker() = default;

Result FragmentWalker::walk(const MovieFragmentBox& moof, const FragmentPlace& place,
                            std::span<FragmentTrack> tracks) {
  fragments_.reset();
  fragmentCount_ = 0;
  samples_.reset();
  sampleCount_ = 0;
  if (place.moofEnd < place.moofOffset) return Result::kInvalidArgument;

  const std::vector<const TrackFragmentBox*>& trafs = moof.trackFragments();
  const std::optional<uint32_t> trafCount = checkedNarrow<uint32_t>(trafs.size());
  if (!trafCount) return Result::kNoMemory;
  std::unique_ptr<TrackFragmentSamples[]> records = allocateArray<TrackFragmentSamples>(trafs.size());
  std::unique_ptr<uint64_t[]> times = allocateArray<uint64_t>(tracks.size());
  if ((trafs.size() != 0 && !records) || (tracks.size() != 0 && !times)) return Result::kNoMemory;

  // Counting pass: the decode times it moves are a copy, so that it leaves no trace.
  for (size_t i = 0; i < tracks.size(); ++i) times[i] = tracks[i].decodeTime;
  WalkPass counting(place, tracks, times.get(), nullptr);
  for (uint32_t i = 0; i < *trafCount; ++i) MD_RETURN_IF_ERROR(counting.trackFragment(*trafs[i], i, records[i]));
  const uint64_t total = counting.produced();

  std::unique_ptr<FragmentSample[]> samples;
  if (total != 0) {
    samples = allocateArray<FragmentSample>(total);
    if (!samples) return Result::kNoMemory;
  }
  for (size_t i = 0; i < tracks.size(); ++i) times[i] = tracks[i].decodeTime;
  WalkPass filling(place, tracks, times.get(), samples.get());
  for (uint32_t i = 0; i < *trafCount; ++i) MD_RETURN_IF_ERROR(filling.trackFragment(*trafs[i], i, records[i]));
  // Both passes take the same decisions; a difference would be a fault of this file.
  assert(filling.produced() == total);
  if (filling.produced() != total) return Result::kInvalidArgument;

  for (size_t i = 0; i < tracks.size(); ++i) tracks[i].decodeTime = times[i];
  fragments_ = std::move(records);
  fragmentCount_ = trafs.size();
  samples_ = std::move(samples);
  sampleCount_ = total;
  return Result::kOk;
}

}  // namespace mp4demux
