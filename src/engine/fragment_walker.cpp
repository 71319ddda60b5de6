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

// Where each field lies in a run's records (-1: not stored, the default stands).
struct RecordLayout {
  int duration = -1;
  int size = -1;
  int flags = -1;
  int compositionOffset = -1;
  uint32_t width = 0;

  explicit RecordLayout(const TrackRunBox& run) {
    int at = 0;
    if (run.hasSampleDurations()) duration = at++;
    if (run.hasSampleSizes()) size = at++;
    if (run.hasSampleFlags()) flags = at++;
    if (run.hasCompositionOffsets()) compositionOffset = at++;
    width = static_cast<uint32_t>(at);
  }
};

// One pass over a 'moof': every decision is taken once, and the samples go into `out`, which
// grows as runs need it. Every loop is bounded by the records a box holds or by a count checked
// against the file size or the sample limit before it.
class WalkPass {
 public:
  WalkPass(const FragmentPlace& place, std::span<const FragmentTrack> tracks, uint64_t* times,
           FragmentSampleBuffer& out)
      : place_(place), tracks_(tracks), times_(times), out_(out) {}

  // `first`: where the track fragment's samples start in `out` (its span is set by the caller,
  // once `out` no longer moves).
  Result trackFragment(const TrackFragmentBox& traf, uint32_t index, TrackFragmentSamples& rec, uint64_t& first);
  uint64_t produced() const { return produced_; }

 private:
  Result run(const TrackRunBox& run, bool first, const std::optional<uint64_t>& base, bool moofBase,
             const FragmentDefaults& d, TrackFragmentSamples& rec);
  FragmentSample makeSample(const TrackRunBox& run, const RecordLayout& layout, uint32_t k,
                            const FragmentDefaults& d, uint64_t offset, uint64_t time,
                            TrackFragmentSamples& rec) const;
  // The clock moved on by `duration`; at 2^64-1 with kFragmentTimeOverflow when it would wrap.
  void advance(uint64_t duration, TrackFragmentSamples& rec);

  const FragmentPlace& place_;
  std::span<const FragmentTrack> tracks_;
  uint64_t* times_;     // one decode time per track, moved on as fragments end
  FragmentSampleBuffer& out_;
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

FragmentSample WalkPass::makeSample(const TrackRunBox& run, const RecordLayout& layout, uint32_t k,
                                    const FragmentDefaults& d, uint64_t offset, uint64_t time,
                                    TrackFragmentSamples& rec) const {
  const uint32_t* r = layout.width != 0 ? run.records() + uint64_t{k} * layout.width : nullptr;
  FragmentSample s;
  s.trackId = trackId_;
  s.offset = offset;
  s.size = layout.size >= 0 ? r[layout.size] : d.size;
  s.duration = layout.duration >= 0 ? r[layout.duration] : d.duration;
  s.decodeTime = time;
  if (layout.compositionOffset >= 0) {
    const uint32_t c = r[layout.compositionOffset];
    if (run.compositionOffsetsSigned()) {
      s.compositionOffset = static_cast<int32_t>(c);
    } else if (c > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
      // Unsigned offsets beyond the signed range cannot be presented after their decode time by
      // any reader that takes offsets as signed; saturated, the sample keeps its order.
      s.compositionOffset = std::numeric_limits<int32_t>::max();
      rec.problems |= kFragmentOffsetSaturated;
    } else {
      s.compositionOffset = static_cast<int32_t>(c);
    }
  }
  // ISO/IEC 14496-12 8.8.8.1: first-sample flags stand for the first sample's flags.
  if (k == 0 && run.firstSampleFlags()) {
    s.sampleFlags = *run.firstSampleFlags();
  } else if (layout.flags >= 0) {
    s.sampleFlags = r[layout.flags];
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
  const RecordLayout layout(run);
  // The run's bytes and duration, and the leading samples that end within the file (the run is
  // cut at the first that does not). Each sum is of fewer than 2^32 values below 2^32: no wrap.
  uint64_t bytes = 0;
  uint64_t duration = 0;
  uint32_t kept = 0;
  const bool startsInFile = start && *start <= place_.fileSize;
  if (layout.size < 0 && layout.duration < 0) {
    bytes = uint64_t{count} * d.size;
    duration = uint64_t{count} * d.duration;
    if (startsInFile)
      kept = d.size == 0 ? count : static_cast<uint32_t>(std::min<uint64_t>(count, (place_.fileSize - *start) / d.size));
  } else {
    // Records hold the sizes or the durations: the count is bounded by the box's bytes.
    const uint32_t* r = run.records();
    uint64_t room = startsInFile ? place_.fileSize - *start : 0;
    bool cut = !startsInFile;
    for (uint32_t k = 0; k < count; ++k, r += layout.width) {
      const uint32_t size = layout.size >= 0 ? r[layout.size] : d.size;
      bytes += size;
      duration += layout.duration >= 0 ? r[layout.duration] : d.duration;
      if (!cut) {
        if (size > room) {
          cut = true;
        } else {
          room -= size;
          ++kept;
        }
      }
    }
  }

  if (layout.width == 0 && d.size == 0) {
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

  if (produced_ + kept > place_.sampleLimit) return Result::kNoMemory;
  if (!out_.reserve(produced_ + kept)) return Result::kNoMemory;
  FragmentSample* into = out_.data() + produced_;
  uint64_t offset = *start;
  uint64_t time = clock_;
  for (uint32_t k = 0; k < kept; ++k) {
    into[k] = makeSample(run, layout, k, d, offset, time, rec);
    offset += into[k].size;
    time += into[k].duration;
  }
  produced_ += kept;
  if (kept < count) {
    if ((rec.problems & kFragmentPastFileEnd) == 0) {
      rec.firstCut = makeSample(run, layout, kept, d, offset, time, rec);
    }
    rec.problems |= kFragmentPastFileEnd;
    rec.droppedSamples += count - kept;
  }
  clock_ += duration;
  cursor_ = end;
  return Result::kOk;
}

Result WalkPass::trackFragment(const TrackFragmentBox& traf, uint32_t index, TrackFragmentSamples& rec,
                               uint64_t& firstSample) {
  rec = TrackFragmentSamples{};
  firstSample = produced_;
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
    cursor_ = base;
    bool firstRun = true;
    for (const TrackRunBox* r : traf.runs()) {
      MD_RETURN_IF_ERROR(run(*r, firstRun, base, moofBase, d, rec));
      firstRun = false;
    }
    dataEnd_ = cursor_;
  }
  rec.endDecodeTime = clock_;
  times_[ti] = clock_;
  return Result::kOk;
}

}  // namespace

FragmentWalker::FragmentWalker() = default;
FragmentWalker::~FragmentWalker() = default;

bool FragmentSampleBuffer::reserve(uint64_t count) {
  if (count <= capacity_) return true;
  uint64_t grown = std::max<uint64_t>(capacity_ * 2, 256);
  if (grown < count) grown = count;
  std::unique_ptr<FragmentSample[]> bigger = allocateArray<FragmentSample>(grown);
  if (!bigger) return false;
  if (size_ != 0) std::copy(data_.get(), data_.get() + size_, bigger.get());
  data_ = std::move(bigger);
  capacity_ = grown;
  return true;
}

Result FragmentWalker::walk(const MovieFragmentBox& moof, const FragmentPlace& place,
                            std::span<FragmentTrack> tracks) {
  fragments_.reset();
  fragmentCount_ = 0;
  samples_.clear();
  if (place.moofEnd < place.moofOffset) return Result::kInvalidArgument;

  const std::vector<const TrackFragmentBox*>& trafs = moof.trackFragments();
  const std::optional<uint32_t> trafCount = checkedNarrow<uint32_t>(trafs.size());
  if (!trafCount) return Result::kNoMemory;
  std::unique_ptr<TrackFragmentSamples[]> records = allocateArray<TrackFragmentSamples>(trafs.size());
  std::unique_ptr<uint64_t[]> firsts = allocateArray<uint64_t>(trafs.size());
  std::unique_ptr<uint64_t[]> times = allocateArray<uint64_t>(tracks.size());
  if ((trafs.size() != 0 && (!records || !firsts)) || (tracks.size() != 0 && !times)) return Result::kNoMemory;

  // The decode times are moved on a copy, kept only when the whole walk succeeds.
  for (size_t i = 0; i < tracks.size(); ++i) times[i] = tracks[i].decodeTime;
  WalkPass pass(place, tracks, times.get(), samples_);
  for (uint32_t i = 0; i < *trafCount; ++i) {
    const Result r = pass.trackFragment(*trafs[i], i, records[i], firsts[i]);
    samples_.setSize(pass.produced());
    if (r != Result::kOk) {
      samples_.clear();
      return r;
    }
  }
  // The samples no longer move: each track fragment gets its span.
  for (uint32_t i = 0; i < *trafCount; ++i) {
    const uint64_t next = i + 1 < *trafCount ? firsts[i + 1] : pass.produced();
    if (next > firsts[i])
      records[i].samples = {samples_.data() + firsts[i], static_cast<size_t>(next - firsts[i])};
  }

  for (size_t i = 0; i < tracks.size(); ++i) tracks[i].decodeTime = times[i];
  fragments_ = std::move(records);
  fragmentCount_ = trafs.size();
  return Result::kOk;
}

}  // namespace mp4demux
