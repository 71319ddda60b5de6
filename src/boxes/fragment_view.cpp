#include "boxes/fragment_view.h"

#include <algorithm>
#include <bit>

#include "boxes/fragment_boxes.h"
#include "io/fourcc.h"

namespace mp4demux {

namespace {

using Tfhd = TrackFragmentHeaderBox;
using Trun = TrackRunBox;

// A word of the file in host order.
uint32_t hostOrder(uint32_t stored) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(stored);
  return stored;
}

constexpr uint64_t kNoRecords = ~uint64_t{0};

}  // namespace

TrackRunView TrackRunView::of(const TrackRunBox& run) {
  TrackRunView v;
  v.version = run.version();
  v.flags = run.flags();
  v.sampleCount = run.sampleCount();
  v.dataOffset = static_cast<uint32_t>(run.dataOffset().value_or(0));
  v.firstSampleFlags = run.firstSampleFlags().value_or(0);
  v.records = run.records();
  v.recordsHeld = run.hasRecords();
  return v;
}

std::optional<int32_t> TrackRunView::dataOffsetIfPresent() const {
  return ifFlag(flags, Trun::kDataOffsetPresent, static_cast<int32_t>(dataOffset));
}
std::optional<uint32_t> TrackRunView::firstSampleFlagsIfPresent() const {
  return ifFlag(flags, Trun::kFirstSampleFlagsPresent, firstSampleFlags);
}
bool TrackRunView::hasSampleDurations() const { return (flags & Trun::kSampleDurationPresent) != 0; }
bool TrackRunView::hasSampleSizes() const { return (flags & Trun::kSampleSizePresent) != 0; }
bool TrackRunView::hasSampleFlags() const { return (flags & Trun::kSampleFlagsPresent) != 0; }
bool TrackRunView::hasCompositionOffsets() const { return (flags & Trun::kSampleCompositionOffsetPresent) != 0; }
uint32_t TrackRunView::recordWidth() const { return Trun::recordWidthOf(flags); }

std::optional<uint64_t> TrackFragmentView::baseDataOffsetIfPresent() const {
  return ifFlag(headerFlags, Tfhd::kBaseDataOffsetPresent, baseDataOffset);
}
std::optional<uint32_t> TrackFragmentView::sampleDescriptionIndexIfPresent() const {
  return ifFlag(headerFlags, Tfhd::kSampleDescriptionIndexPresent, sampleDescriptionIndex);
}
std::optional<uint32_t> TrackFragmentView::defaultSampleDurationIfPresent() const {
  return ifFlag(headerFlags, Tfhd::kDefaultSampleDurationPresent, defaultSampleDuration);
}
std::optional<uint32_t> TrackFragmentView::defaultSampleSizeIfPresent() const {
  return ifFlag(headerFlags, Tfhd::kDefaultSampleSizePresent, defaultSampleSize);
}
std::optional<uint32_t> TrackFragmentView::defaultSampleFlagsIfPresent() const {
  return ifFlag(headerFlags, Tfhd::kDefaultSampleFlagsPresent, defaultSampleFlags);
}
bool TrackFragmentView::durationIsEmpty() const { return (headerFlags & Tfhd::kDurationIsEmpty) != 0; }
bool TrackFragmentView::defaultBaseIsMoof() const { return (headerFlags & Tfhd::kDefaultBaseIsMoof) != 0; }

bool MovieFragmentView::fromBox(const MovieFragmentBox& moof) {
  trafs_.clear();
  runs_.clear();
  const auto& trafs = moof.trackFragments();
  if (!trafs_.reserve(trafs.size())) return false;
  uint64_t runCount = 0;
  for (const TrackFragmentBox* traf : trafs) runCount += traf->runs().size();
  if (!runs_.reserve(runCount)) return false;
  for (const TrackFragmentBox* traf : trafs) {
    TrackFragmentView t;
    if (const TrackFragmentHeaderBox* tfhd = traf->header()) {
      t.hasHeader = true;
      t.headerFlags = tfhd->flags();
      t.trackId = tfhd->trackId();
      t.baseDataOffset = tfhd->baseDataOffset().value_or(0);
      t.sampleDescriptionIndex = tfhd->sampleDescriptionIndex().value_or(0);
      t.defaultSampleDuration = tfhd->defaultSampleDuration().value_or(0);
      t.defaultSampleSize = tfhd->defaultSampleSize().value_or(0);
      t.defaultSampleFlags = tfhd->defaultSampleFlags().value_or(0);
    }
    if (const TrackFragmentDecodeTimeBox* tfdt = traf->decodeTime()) {
      t.hasDecodeTime = true;
      t.decodeTime = tfdt->baseMediaDecodeTime();
    }
    t.firstRun = runs_.size();
    for (const TrackRunBox* run : traf->runs()) {
      runs_.data()[runs_.size()] = TrackRunView::of(*run);
      runs_.setSize(runs_.size() + 1);
    }
    t.runCount = runs_.size() - t.firstRun;
    trafs_.data()[trafs_.size()] = t;
    trafs_.setSize(trafs_.size() + 1);
  }
  return true;
}

bool MovieFragmentView::sameAs(const MovieFragmentView& other) const {
  const auto a = trackFragments();
  const auto b = other.trackFragments();
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const TrackFragmentView& x = a[i];
    const TrackFragmentView& y = b[i];
    if (x.hasHeader != y.hasHeader || x.headerFlags != y.headerFlags || x.trackId != y.trackId ||
        x.baseDataOffset != y.baseDataOffset || x.sampleDescriptionIndex != y.sampleDescriptionIndex ||
        x.defaultSampleDuration != y.defaultSampleDuration || x.defaultSampleSize != y.defaultSampleSize ||
        x.defaultSampleFlags != y.defaultSampleFlags || x.hasDecodeTime != y.hasDecodeTime ||
        x.decodeTime != y.decodeTime || x.runCount != y.runCount)
      return false;
    const auto ra = runs(x);
    const auto rb = other.runs(y);
    for (size_t k = 0; k < ra.size(); ++k) {
      const TrackRunView& p = ra[k];
      const TrackRunView& q = rb[k];
      if (p.version != q.version || p.flags != q.flags || p.sampleCount != q.sampleCount ||
          p.dataOffset != q.dataOffset || p.firstSampleFlags != q.firstSampleFlags || p.recordsHeld != q.recordsHeld ||
          (p.records == nullptr) != (q.records == nullptr))
        return false;
      if (p.records != nullptr &&
          !std::equal(p.records, p.records + uint64_t{p.sampleCount} * p.recordWidth(), q.records))
        return false;
    }
  }
  return true;
}

bool MovieFragmentView::readPlain(uint32_t* payload, uint64_t bytes) {
  trafs_.clear();
  runs_.clear();
  recordsAt_.clear();
  if (bytes % 4 != 0) return false;
  const uint64_t words = bytes / 4;
  auto word = [payload](uint64_t i) { return hostOrder(payload[i]); };
  auto u64 = [&](uint64_t i) { return (uint64_t{word(i)} << 32) | word(i + 1); };
  // The box at word `at` of a container ending at word `end`: its end, or 0 when its size is not
  // of the plain shape (below a header, 0, 1 for a 64-bit size, not a multiple of 4, past `end`).
  auto boxEnd = [&](uint64_t at, uint64_t end) -> uint64_t {
    if (end - at < 2) return 0;
    const uint32_t size = word(at);
    if (size < 8 || size % 4 != 0 || size / 4 > end - at) return 0;
    return at + size / 4;
  };

  bool header = false;
  for (uint64_t at = 0; at < words;) {
    const uint64_t end = boxEnd(at, words);
    if (end == 0) return false;
    const uint32_t type = word(at + 1);
    if (type == fourcc("mfhd")) {
      if (header || end - at != 4) return false;
      header = true;
    } else if (type != fourcc("traf")) {
      return false;
    } else {
      TrackFragmentView t;
      t.firstRun = runs_.size();
      for (uint64_t c = at + 2; c < end;) {
        const uint64_t childEnd = boxEnd(c, end);
        if (childEnd == 0 || childEnd - c < 3) return false;
        const uint32_t childType = word(c + 1);
        const uint32_t versionAndFlags = word(c + 2);
        const auto version = static_cast<uint8_t>(versionAndFlags >> 24);
        const uint32_t flags = versionAndFlags & 0xFFFFFF;
        const uint64_t size = childEnd - c;
        if (childType == fourcc("tfhd")) {
          const uint32_t f = flags;
          const uint64_t want = 4 + ((f & Tfhd::kBaseDataOffsetPresent) ? 2 : 0) +
                                ((f & Tfhd::kSampleDescriptionIndexPresent) ? 1 : 0) +
                                ((f & Tfhd::kDefaultSampleDurationPresent) ? 1 : 0) +
                                ((f & Tfhd::kDefaultSampleSizePresent) ? 1 : 0) +
                                ((f & Tfhd::kDefaultSampleFlagsPresent) ? 1 : 0);
          if (t.hasHeader || size != want) return false;
          t.hasHeader = true;
          t.headerFlags = f;
          t.trackId = word(c + 3);
          uint64_t i = c + 4;
          if (f & Tfhd::kBaseDataOffsetPresent) {
            t.baseDataOffset = u64(i);
            i += 2;
          }
          if (f & Tfhd::kSampleDescriptionIndexPresent) t.sampleDescriptionIndex = word(i++);
          if (f & Tfhd::kDefaultSampleDurationPresent) t.defaultSampleDuration = word(i++);
          if (f & Tfhd::kDefaultSampleSizePresent) t.defaultSampleSize = word(i++);
          if (f & Tfhd::kDefaultSampleFlagsPresent) t.defaultSampleFlags = word(i++);
        } else if (childType == fourcc("tfdt")) {
          if (t.hasDecodeTime || size != (version != 0 ? 5u : 4u)) return false;
          t.hasDecodeTime = true;
          t.decodeTime = version != 0 ? u64(c + 3) : word(c + 3);
        } else if (childType == fourcc("trun")) {
          const uint64_t fixed = 4 + ((flags & Trun::kDataOffsetPresent) ? 1 : 0) +
                                 ((flags & Trun::kFirstSampleFlagsPresent) ? 1 : 0);
          if (size < fixed) return false;
          TrackRunView r;
          r.version = version;
          r.flags = flags;
          r.sampleCount = word(c + 3);
          uint64_t i = c + 4;
          if (flags & Trun::kDataOffsetPresent) r.dataOffset = word(i++);
          if (flags & Trun::kFirstSampleFlagsPresent) r.firstSampleFlags = word(i++);
          const uint64_t recordWords = uint64_t{r.sampleCount} * Trun::recordWidthOf(flags);
          if (size - fixed != recordWords) return false;
          if (!runs_.reserve(runs_.size() + 1) || !recordsAt_.reserve(runs_.size() + 1)) return false;
          runs_.data()[runs_.size()] = r;
          recordsAt_.data()[runs_.size()] = recordWords != 0 ? i : kNoRecords;
          runs_.setSize(runs_.size() + 1);
          recordsAt_.setSize(runs_.size());
        } else {
          return false;
        }
        c = childEnd;
      }
      if (!t.hasHeader || !trafs_.reserve(trafs_.size() + 1)) return false;
      t.runCount = runs_.size() - t.firstRun;
      trafs_.data()[trafs_.size()] = t;
      trafs_.setSize(trafs_.size() + 1);
    }
    at = end;
  }
  // The shape is plain: only now is anything written, the records into host order.
  for (uint64_t k = 0; k < runs_.size(); ++k) {
    const uint64_t from = recordsAt_.data()[k];
    if (from == kNoRecords) continue;
    TrackRunView& r = runs_.data()[k];
    uint32_t* records = payload + from;
    const uint64_t n = uint64_t{r.sampleCount} * r.recordWidth();
    for (uint64_t i = 0; i < n; ++i) records[i] = hostOrder(records[i]);
    r.records = records;
  }
  return true;
}

}  // namespace mp4demux
