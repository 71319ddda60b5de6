#include "engine/seek_lookup.h"

#include <algorithm>
#include <new>
#include <utility>

namespace mp4demux {

std::optional<uint32_t> findEntryLinear(const SampleIndex& all, uint32_t trackId, uint64_t k) {
  if (k > UINT32_MAX) return std::nullopt;
  for (uint32_t i = 0; i < all.count; ++i) {
    if (all.trackId(i) == trackId && all.displayIndex(i) == k) return i;
  }
  return std::nullopt;
}

std::optional<uint32_t> findOffsetBackLinear(const SampleIndex& all, uint32_t from,
                                             uint64_t offset) {
  if (from >= all.count) return std::nullopt;
  uint32_t i = from;
  while (all.offset(i) != offset) {
    if (i == 0) return std::nullopt;
    --i;
  }
  return i;
}

std::optional<PcmChunk> findPcmChunkLinear(const SampleIndex& all, uint32_t trackId,
                                           uint64_t maxChunks, uint64_t frame) {
  PcmChunk c;
  for (uint32_t i = 0; i < all.count && c.chunk < maxChunks; ++i) {
    if (all.trackId(i) != trackId) continue;
    ++c.chunk;
    // A PCM chunk's duration is its frames. Cannot wrap: under 2^32 × 2^32.
    const uint64_t total = c.framesBefore + all.duration(i);
    if (total > frame) return c;
    c.framesBefore = total;
  }
  return std::nullopt;
}

SeekLookup::SeekLookup(const SampleIndex& all, uint32_t trackId)
    : entries_(&all), blocks_(all.blocks), count_(all.count), trackId_(trackId) {}

bool SeekLookup::isFor(const SampleIndex& all, uint32_t trackId) const {
  return &all == entries_ && all.blocks == blocks_ && all.count == count_ && trackId == trackId_;
}

bool SeekLookup::buildByDisplay() {
  if (byDisplay_) return true;
  // The index can be far bigger than the cache, so it is read once, in order: the track's
  // (displayIndex, index) pairs are copied out packed into one integer each (ordered as integers,
  // they are in display order, the first in index order first), and all the rest works on those.
  std::unique_ptr<uint64_t[]> keys(new (std::nothrow) uint64_t[count_]);
  if (!keys) return false;
  uint32_t n = 0;
  uint32_t maxDisplay = 0;
  bool offsetsAscend = true;
  uint64_t previous = 0;
  forEachKey(*entries_, [&](uint32_t i, const SampleEntry& e) {
    if (e.offset < previous) offsetsAscend = false;
    previous = e.offset;
    if (e.trackId != trackId_) return;
    keys[n++] = uint64_t{e.displayIndex} << 32 | i;
    maxDisplay = std::max(maxDisplay, e.displayIndex);
  });
  // Display numbers run 0, 1, 2, ... but for a few gaps and repeats, so a table indexed by the
  // number itself is about as small as a sorted one; only sparse numbers are sorted instead.
  const bool direct = n > 0 && maxDisplay < UINT32_MAX && uint64_t{maxDisplay} < 2 * uint64_t{n};
  const uint32_t size = direct ? maxDisplay + 1 : n;
  // new[] of 0 elements still gives a pointer, which marks the table as built.
  std::unique_ptr<uint32_t[]> table(new (std::nothrow) uint32_t[size]);
  if (!table) return false;
  if (direct) {
    std::fill_n(table.get(), size, kNoEntry);
    for (uint32_t at = 0; at < n; ++at) {
      uint32_t& slot = table[keys[at] >> 32];
      if (slot == kNoEntry) slot = static_cast<uint32_t>(keys[at]);  // the first in index order
    }
  } else {
    std::sort(keys.get(), keys.get() + n);
    for (uint32_t pos = 0; pos < n; ++pos) table[pos] = static_cast<uint32_t>(keys[pos]);
  }
  byDisplay_ = std::move(table);
  byDisplayCount_ = size;
  displayDirect_ = direct;
  // The same pass settles the offset lookup when the index is in offset order (it then needs no
  // table), which spares the first seek a second walk over the entries.
  if (offsetsAscend) offsetsReady_ = true;
  return true;
}

bool SeekLookup::buildByOffset() {
  if (offsetsReady_) return true;
  bool sorted = true;
  uint64_t previous = 0;
  forEachKey(*entries_, [&](uint32_t, const SampleEntry& e) {
    sorted = sorted && previous <= e.offset;
    previous = e.offset;
  });
  if (!sorted) {
    // Only a track whose own offsets go backwards leaves the merged index unsorted. The keys are
    // copied out so that the sort never reads the entries.
    std::unique_ptr<uint32_t[]> order(new (std::nothrow) uint32_t[count_]);
    if (!order) return false;
    std::unique_ptr<std::pair<uint64_t, uint32_t>[]> keys(
        new (std::nothrow) std::pair<uint64_t, uint32_t>[count_]);
    if (!keys) return false;
    forEachKey(*entries_, [&](uint32_t i, const SampleEntry& e) { keys[i] = {e.offset, i}; });
    std::sort(keys.get(), keys.get() + count_);
    for (uint32_t pos = 0; pos < count_; ++pos) order[pos] = keys[pos].second;
    byOffset_ = std::move(order);
  }
  offsetsReady_ = true;
  return true;
}

bool SeekLookup::buildPcmTotals() {
  if (pcmTotals_) return true;
  uint32_t n = 0;
  forEachKey(*entries_, [&](uint32_t, const SampleEntry& e) { n += e.trackId == trackId_ ? 1 : 0; });
  std::unique_ptr<uint64_t[]> totals(new (std::nothrow) uint64_t[n]);
  if (!totals) return false;
  uint64_t sum = 0;
  uint32_t at = 0;
  forEachKey(*entries_, [&](uint32_t, const SampleEntry& e) {
    if (e.trackId != trackId_) return;
    sum += e.duration;  // a PCM chunk's frames
    totals[at++] = sum;
  });
  pcmTotals_ = std::move(totals);
  pcmCount_ = n;
  return true;
}

std::optional<uint32_t> SeekLookup::findEntry(uint64_t k) {
  if (k > UINT32_MAX) return std::nullopt;
  if (!buildByDisplay()) return findEntryLinear(*entries_, trackId_, k);
  const uint32_t want = static_cast<uint32_t>(k);
  if (displayDirect_) {
    if (want >= byDisplayCount_ || byDisplay_[want] == kNoEntry) return std::nullopt;
    return byDisplay_[want];
  }
  const std::span<const uint32_t> order(byDisplay_.get(), byDisplayCount_);
  const auto it =
      std::ranges::lower_bound(order, want, {}, [this](uint32_t i) { return entries_->displayIndex(i); });
  if (it == order.end() || entries_->displayIndex(*it) != want) return std::nullopt;
  return *it;
}

std::optional<uint32_t> SeekLookup::findOffsetBack(uint32_t from, uint64_t offset) {
  if (from >= count_) return std::nullopt;
  if (!buildByOffset()) return findOffsetBackLinear(*entries_, from, offset);
  auto entryAt = [this](uint32_t pos) { return byOffset_ ? byOffset_[pos] : pos; };
  // Positions are ordered by (offset, index): the answer is the last position at or before
  // (offset, from), if its offset is the one wanted.
  const std::pair key(offset, from);
  uint32_t lo = 0;
  uint32_t hi = count_;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const uint32_t i = entryAt(mid);
    if (std::pair(entries_->offset(i), i) <= key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == 0) return std::nullopt;
  const uint32_t i = entryAt(lo - 1);
  if (entries_->offset(i) != offset) return std::nullopt;
  return i;
}

std::optional<PcmChunk> SeekLookup::findPcmChunk(uint64_t maxChunks, uint64_t frame) {
  if (!buildPcmTotals()) return findPcmChunkLinear(*entries_, trackId_, maxChunks, frame);
  const uint64_t* totals = pcmTotals_.get();
  const uint64_t* end = totals + std::min<uint64_t>(pcmCount_, maxChunks);
  // The totals never decrease: the chunk is the first whose total exceeds the frame.
  const uint64_t* at = std::upper_bound(totals, end, frame);
  if (at == end) return std::nullopt;
  const uint64_t before = at == totals ? 0 : at[-1];
  return PcmChunk{static_cast<uint64_t>(at - totals) + 1, before};
}

}  // namespace mp4demux
