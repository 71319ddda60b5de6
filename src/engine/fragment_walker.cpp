#include "engine/fragment_walker.h"

#include <algorithm>
#include <cassert>
#include <new>
#include <optional>

#include "boxes/box.h"
#include "boxes/fragment_boxes.h"
#include "io/checked.h"

namespace mp4demux {

RecordLayout RecordLayout::of(const TrackRunView& run) {
  RecordLayout l;
  int at = 0;
  if (run.hasSampleDurations()) l.duration = at++;
  if (run.hasSampleSizes()) l.size = at++;
  if (run.hasSampleFlags()) l.flags = at++;
  if (run.hasCompositionOffsets()) l.compositionOffset = at++;
  l.width = static_cast<uint32_t>(at);
  return l;
}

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

// One pass over a 'moof': every decision is taken once; the kept samples go into `spans` and,
// where asked for, into `samples`, both growing as runs need them. Every loop is bounded by the
// records a box holds or by a count checked against the file size or the sample limit before it.
class WalkPass {
 public:
  WalkPass(const FragmentPlace& place, std::span<const FragmentTrack> tracks, uint64_t* times,
           WalkStore<FragmentSample>* samples, WalkStore<FragmentRunSpan>& spans)
      : place_(place), tracks_(tracks), times_(times), samples_(samples), spans_(spans) {}

  Result trackFragment(const TrackFragmentView& traf, std::span<const TrackRunView> runs, uint32_t index,
                       TrackFragmentSamples& rec);
  uint64_t produced() const { return produced_; }

 private:
  Result run(const TrackRunView& run, bool first, const std::optional<uint64_t>& base, bool moofBase,
             const FragmentDefaults& d, TrackFragmentSamples& rec);
  // The clock moved on by `duration`; at 2^64-1 with kFragmentTimeOverflow when it would wrap.
  void advance(uint64_t duration, TrackFragmentSamples& rec);

  const FragmentPlace& place_;
  std::span<const FragmentTrack> tracks_;
  uint64_t* times_;     // one decode time per track, moved on as fragments end
  WalkStore<FragmentSample>* samples_;  // null: spans only
  WalkStore<FragmentRunSpan>& spans_;
  uint64_t produced_ = 0;
  uint32_t trackId_ = 0;
  int32_t trackIndex_ = -1;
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

Result WalkPass::run(const TrackRunView& run, bool first, const std::optional<uint64_t>& base,
                     bool moofBase, const FragmentDefaults& d, TrackFragmentSamples& rec) {
  const uint32_t count = run.sampleCount;
  // ISO/IEC 14496-12 8.8.8.1: a data offset is relative to the base; without one the run follows
  // the previous run, or starts at the base when it is the first.
  std::optional<uint64_t> start;
  if (const std::optional<int32_t> off = run.dataOffsetIfPresent()) {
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
  const RecordLayout layout = RecordLayout::of(run);
  // The run's bytes and duration, and the leading samples that end within the file (the run is
  // cut at the first that does not). Each sum is of fewer than 2^32 values below 2^32: no wrap.
  uint64_t bytes = 0;
  uint64_t duration = 0;
  uint32_t kept = 0;
  uint64_t keptBytes = 0;     // of the kept samples
  uint64_t keptDuration = 0;
  const bool startsInFile = start && *start <= place_.fileSize;
  if (layout.size < 0 && layout.duration < 0) {
    bytes = uint64_t{count} * d.size;
    duration = uint64_t{count} * d.duration;
    if (startsInFile)
      kept = d.size == 0 ? count : static_cast<uint32_t>(std::min<uint64_t>(count, (place_.fileSize - *start) / d.size));
    keptBytes = uint64_t{kept} * d.size;
    keptDuration = uint64_t{kept} * d.duration;
  } else {
    // Records hold the sizes or the durations: the count is bounded by the box's bytes.
    const uint32_t* r = run.records;
    const uint64_t room = startsInFile ? place_.fileSize - *start : 0;
    bool cut = !startsInFile;
    for (uint32_t k = 0; k < count; ++k, r += layout.width) {
      const uint32_t size = layout.size >= 0 ? r[layout.size] : d.size;
      const uint32_t sampleDuration = layout.duration >= 0 ? r[layout.duration] : d.duration;
      if (!cut && size > room - keptBytes) cut = true;
      if (!cut) {
        keptBytes += size;
        keptDuration += sampleDuration;
        ++kept;
      }
      bytes += size;
      duration += sampleDuration;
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
  FragmentRunSpan span;
  span.records = run.records;
  span.layout = layout;
  span.defaults = d;
  span.trackId = trackId_;
  span.trackIndex = trackIndex_;
  span.signedOffsets = run.compositionOffsetsSigned();
  if (const std::optional<uint32_t> flags = run.firstSampleFlagsIfPresent()) {
    span.hasFirstFlags = true;
    span.firstFlags = *flags;
  }
  span.offset = *start;
  span.decodeTime = clock_;
  span.count = kept;
  bool saturated = false;
  if (samples_ != nullptr) {
    if (!samples_->reserve(produced_ + kept)) return Result::kNoMemory;
    FragmentSample* into = samples_->data() + produced_;
    uint64_t offset = *start;
    uint64_t time = clock_;
    for (uint32_t k = 0; k < kept; ++k) {
      span.fill(into[k], k, offset, time, saturated);
      offset += into[k].size;
      time += into[k].duration;
    }
    samples_->setSize(produced_ + kept);
  } else if (layout.compositionOffset >= 0 && !span.signedOffsets) {
    const uint32_t* r = run.records + layout.compositionOffset;
    for (uint32_t k = 0; k < kept; ++k, r += layout.width)
      if (*r > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) saturated = true;
  }
  if (kept != 0) {
    if (!spans_.reserve(spans_.size() + 1)) return Result::kNoMemory;
    spans_.data()[spans_.size()] = span;
    spans_.setSize(spans_.size() + 1);
  }
  if (saturated) rec.problems |= kFragmentOffsetSaturated;
  produced_ += kept;
  if (kept < count) {
    if ((rec.problems & kFragmentPastFileEnd) == 0) {
      span.first = kept;
      span.count = 1;
      span.offset = *start + keptBytes;
      span.decodeTime = clock_ + keptDuration;
      span.fill(rec.firstCut, kept, span.offset, span.decodeTime, saturated);
      if (saturated) rec.problems |= kFragmentOffsetSaturated;
      rec.firstCutSpan = span;
    }
    rec.problems |= kFragmentPastFileEnd;
    rec.droppedSamples += count - kept;
  }
  clock_ += duration;
  cursor_ = end;
  return Result::kOk;
}

Result WalkPass::trackFragment(const TrackFragmentView& traf, std::span<const TrackRunView> runs, uint32_t index,
                               TrackFragmentSamples& rec) {
  rec = TrackFragmentSamples{};
  rec.trafIndex = index;
  for (const TrackRunView& r : runs) rec.declaredSamples += r.sampleCount;
  if (!traf.hasHeader) {
    rec.problems |= kFragmentNoHeader;
    rec.droppedSamples = rec.declaredSamples;
    dataEnd_.reset();
    return Result::kOk;
  }
  rec.trackId = traf.trackId;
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
  trackIndex_ = rec.trackIndex;

  // ISO/IEC 14496-12 8.8.7.1: the base data offset where given; the 'moof' with
  // default-base-is-moof and for the first track fragment; else where the previous fragment's
  // data ended.
  std::optional<uint64_t> base;
  bool moofBase = false;
  if (const std::optional<uint64_t> explicitBase = traf.baseDataOffsetIfPresent()) {
    base = *explicitBase;
  } else if (traf.defaultBaseIsMoof() || index == 0) {
    base = place_.moofOffset;
    moofBase = true;
  } else {
    base = dataEnd_;
  }

  FragmentDefaults d;
  d.duration = traf.defaultSampleDurationIfPresent().value_or(track->defaultSampleDuration);
  d.size = traf.defaultSampleSizeIfPresent().value_or(track->defaultSampleSize);
  d.flags = traf.defaultSampleFlagsIfPresent().value_or(track->defaultSampleFlags);
  d.descriptionIndex = traf.sampleDescriptionIndexIfPresent().value_or(track->defaultSampleDescriptionIndex);

  rec.hasDecodeTime = traf.hasDecodeTime;
  rec.startDecodeTime = traf.hasDecodeTime ? traf.decodeTime : times_[ti];
  clock_ = rec.startDecodeTime;

  if (traf.durationIsEmpty()) {
    // ISO/IEC 14496-12 8.8.7.1: no samples for the default duration.
    if (rec.declaredSamples != 0) rec.problems |= kFragmentEmptyDurationSamples;
    rec.droppedSamples = rec.declaredSamples;
    advance(d.duration, rec);
    dataEnd_ = base;
  } else {
    cursor_ = base;
    bool firstRun = true;
    for (const TrackRunView& r : runs) {
      MD_RETURN_IF_ERROR(run(r, firstRun, base, moofBase, d, rec));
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

Result FragmentWalker::walk(const MovieFragmentBox& moof, const FragmentPlace& place,
                            std::span<FragmentTrack> tracks, bool makeSamples) {
  if (!view_.fromBox(moof)) {
    fragments_ = nullptr;
    fragmentCount_ = 0;
    samples_.clear();
    spans_.clear();
    kept_ = 0;
    return Result::kNoMemory;
  }
  return walk(view_, place, tracks, makeSamples);
}

Result FragmentWalker::walk(const MovieFragmentView& moof, const FragmentPlace& place,
                            std::span<FragmentTrack> tracks, bool makeSamples) {
  fragments_ = nullptr;
  fragmentCount_ = 0;
  samples_.clear();
  spans_.clear();
  kept_ = 0;
  if (place.moofEnd < place.moofOffset) return Result::kInvalidArgument;

  const std::span<const TrackFragmentView> trafs = moof.trackFragments();
  const std::optional<uint32_t> trafCount = checkedNarrow<uint32_t>(trafs.size());
  if (!trafCount) return Result::kNoMemory;
  // The records, where each track fragment's samples and spans start (until neither store moves
  // any more) and the tracks' decode times: kept from walk to walk, as the samples are.
  if (!records_.reserve(trafs.size()) || !firsts_.reserve(uint64_t{*trafCount} * 2) || !times_.reserve(tracks.size()))
    return Result::kNoMemory;
  TrackFragmentSamples* records = records_.data();
  uint64_t* firsts = firsts_.data();
  uint64_t* times = times_.data();

  // The decode times are moved on a copy, kept only when the whole walk succeeds.
  for (size_t i = 0; i < tracks.size(); ++i) times[i] = tracks[i].decodeTime;
  WalkPass pass(place, tracks, times, makeSamples ? &samples_ : nullptr, spans_);
  for (uint32_t i = 0; i < *trafCount; ++i) {
    firsts[2 * i] = samples_.size();
    firsts[2 * i + 1] = spans_.size();
    const Result r = pass.trackFragment(trafs[i], moof.runs(trafs[i]), i, records[i]);
    if (r != Result::kOk) {
      samples_.clear();
      spans_.clear();
      return r;
    }
  }
  for (uint32_t i = 0; i < *trafCount; ++i) {
    const bool last = i + 1 == *trafCount;
    const uint64_t samplesEnd = last ? samples_.size() : firsts[2 * i + 2];
    const uint64_t spansEnd = last ? spans_.size() : firsts[2 * i + 3];
    if (samplesEnd > firsts[2 * i])
      records[i].samples = {samples_.data() + firsts[2 * i], static_cast<size_t>(samplesEnd - firsts[2 * i])};
    if (spansEnd > firsts[2 * i + 1])
      records[i].spans = {spans_.data() + firsts[2 * i + 1], static_cast<size_t>(spansEnd - firsts[2 * i + 1])};
  }

  for (size_t i = 0; i < tracks.size(); ++i) tracks[i].decodeTime = times[i];
  records_.setSize(trafs.size());
  fragments_ = records_.data();
  fragmentCount_ = trafs.size();
  kept_ = pass.produced();
  return Result::kOk;
}

}  // namespace mp4demux
