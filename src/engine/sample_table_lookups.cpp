#include "engine/sample_table_lookups.h"

#include <algorithm>
#include <limits>

#include "boxes/container_boxes.h"
#include "boxes/sample_table_boxes.h"
#include "io/checked.h"

namespace mp4demux {

namespace {
constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();
}  // namespace

// ---------------------------------------------------------------------------------------------
// SampleToChunkLookup

SampleToChunkLookup::SampleToChunkLookup(const SampleToChunkBox* box) : box_(box) {
  if (box_ == nullptr) return;
  // A box of 16 bytes holds header, version and flags and the entry count only.
  noEntries_ = box_->size() <= 16;
  // The runs are taken as stored only as far as they are consistent: a first chunk of 0, a first
  // chunk not above the previous run's, or a first sample that does not follow from the previous
  // run (32-bit overflow in its computation) leaves the runs from there on unusable. The run before
  // such a run has no known end, so its samples are not placed either; everything earlier is.
  const size_t n = box_->runs().size();
  usableRuns_ = n;
  sampleLimit_ = kUnlimited;
  for (size_t r = 0; r < n; ++r) {
    const SampleToChunkRun& run = box_->runs()[r];
    bool sound = run.firstChunk != 0 && run.firstSample != 0;
    if (sound && r > 0) {
      const SampleToChunkRun& prev = box_->runs()[r - 1];
      if (run.firstChunk <= prev.firstChunk) {
        sound = false;
      } else {
        const uint64_t expected =
            uint64_t{prev.firstSample} +
            uint64_t{run.firstChunk - prev.firstChunk} * uint64_t{prev.samplesPerChunk};
        sound = expected == run.firstSample;
      }
    }
    if (!sound) {
      usableRuns_ = r > 0 ? r - 1 : 0;
      sampleLimit_ = r > 0 ? box_->runs()[r - 1].firstSample : 0;
      break;
    }
  }
}

size_t SampleToChunkLookup::runCount() const { return usableRuns_; }
uint32_t SampleToChunkLookup::firstChunkOf(size_t r) const { return box_->runs()[r].firstChunk; }
uint32_t SampleToChunkLookup::samplesPerChunkOf(size_t r) const {
  return box_->runs()[r].samplesPerChunk;
}
uint32_t SampleToChunkLookup::firstSampleOf(size_t r) const { return box_->runs()[r].firstSample; }
uint32_t SampleToChunkLookup::descriptionOf(size_t r) const {
  return box_->runs()[r].descriptionIndex;
}

Result SampleToChunkLookup::locate(uint32_t n, Location& out) {
  if (box_ == nullptr) return Result::kNoMemory;
  if (noEntries_) {
    out = {1, 1, 1, kUnlimited, kUnlimited};
    return Result::kOk;
  }
  if (n >= sampleLimit_) return Result::kNotFound;
  const size_t runs = runCount();
  if (runs == 0) return Result::kNotFound;
  size_t r = 0;
  if (runs == 1) {
    // ISO/IEC 14496-12 8.7.4: with one run every chunk holds its samples-per-chunk count; the
    // numbering starts at chunk 1 whatever the run's first chunk says.
    const uint32_t spc = samplesPerChunkOf(0);
    if (spc == 0) return Result::kNotFound;  // places no sample (and would divide by zero)
    const uint32_t chunk = (n - 1) / spc + 1;
    out = {chunk, (chunk - 1) * spc + 1, descriptionOf(0), uint64_t{chunk} * spc + 1,
           sampleLimit_};
    return Result::kOk;
  }
  if (sequential_) {
    // Increasing n: move forward from the remembered run. Passing several runs at once skips runs
    // of 0 samples per chunk, which hold no sample.
    if (sampleRun_ >= runs || firstSampleOf(sampleRun_) > n) sampleRun_ = 0;
    while (sampleRun_ + 1 < runs && firstSampleOf(sampleRun_ + 1) <= n) ++sampleRun_;
    r = sampleRun_;
  } else {
    // The last run whose first sample is <= n (the first of equal first samples holds nothing).
    size_t lo = 0;
    size_t hi = runs;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (firstSampleOf(mid) <= n) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo == 0) return Result::kNotFound;
    r = lo - 1;
  }
  const uint32_t fs = firstSampleOf(r);
  const uint32_t spc = samplesPerChunkOf(r);
  if (fs > n || spc == 0) return Result::kNotFound;
  const uint32_t chunksIn = (n - fs) / spc;
  const std::optional<uint32_t> chunk = checkedAdd(firstChunkOf(r), chunksIn);
  if (!chunk) return Result::kInvalidArgument;
  // fs + chunksIn * spc <= n: no overflow.
  uint64_t runEnd = sampleLimit_;
  if (r + 1 < runs) runEnd = std::min<uint64_t>(runEnd, firstSampleOf(r + 1));
  out = {*chunk, fs + chunksIn * spc, descriptionOf(r),
         sequential_ ? uint64_t{fs} + (uint64_t{chunksIn} + 1) * spc : 0, sequential_ ? runEnd : 0};
  return Result::kOk;
}

bool SampleToChunkLookup::placesInOrder() const {
  if (box_ == nullptr || noEntries_ || sampleLimit_ != kUnlimited) return false;
  const std::span<const SampleToChunkRun> usable = runs();
  if (usable.empty() || usable.size() != box_->runs().size() || usable[0].firstSample != 1) return false;
  if (usable.size() > 1 && usable[0].firstChunk != 1) return false;
  for (const SampleToChunkRun& run : usable)
    if (run.samplesPerChunk == 0) return false;
  return true;
}

std::span<const SampleToChunkRun> SampleToChunkLookup::runs() const {
  return box_ == nullptr ? std::span<const SampleToChunkRun>() : box_->runs().first(usableRuns_);
}

uint32_t SampleToChunkLookup::samplesPerChunk(uint32_t k) {
  if (box_ == nullptr || noEntries_) return 0;
  const size_t runs = runCount();
  if (runs == 0) return 0;
  if (runs == 1 && usableRuns_ == box_->runs().size()) return samplesPerChunkOf(0);
  // The run holding chunk k is the last one whose first chunk is <= k; chunks after the first
  // chunk of the last run give 0 (the index then repeats the previous chunk's count).
  size_t r = sequential_ ? chunkRun_ : 0;
  if (r >= runs || firstChunkOf(r) > k) r = 0;
  while (r + 1 < runs && firstChunkOf(r + 1) <= k) ++r;
  if (sequential_) chunkRun_ = r;
  if (firstChunkOf(r) == k) return samplesPerChunkOf(r);
  if (firstChunkOf(r) > k) return 0;  // before the first run
  if (r + 1 < runs) return samplesPerChunkOf(r);
  return 0;  // beyond the first chunk of the last run
}

std::optional<uint64_t> SampleToChunkLookup::placeableSamples(uint32_t chunkCount) const {
  if (box_ == nullptr || noEntries_) return std::nullopt;
  const size_t runs = runCount();
  uint64_t total = 0;
  if (runs == 1) {
    total = uint64_t{chunkCount} * samplesPerChunkOf(0);  // < 2^64
  } else {
    for (size_t r = 0; r < runs; ++r) {
      const uint64_t first = firstChunkOf(r);
      if (first > chunkCount) break;
      const uint64_t end = r + 1 < runs
                               ? std::min<uint64_t>(firstChunkOf(r + 1), uint64_t{chunkCount} + 1)
                               : uint64_t{chunkCount} + 1;
      // The chunks counted are distinct and at most chunkCount: the sum stays below 2^64.
      total += (end - first) * samplesPerChunkOf(r);
    }
  }
  // Samples from the limit on are not placed (see the constructor).
  if (sampleLimit_ != kUnlimited) total = std::min(total, sampleLimit_ > 0 ? sampleLimit_ - 1 : 0);
  return total;
}

// ---------------------------------------------------------------------------------------------
// SampleSizeLookup

SampleSizeLookup::SampleSizeLookup(const SampleSizeBox* box) : box_(box) {}

Result SampleSizeLookup::offsetInChunk(uint32_t n, uint32_t s, uint64_t& offset, uint32_t& size) {
  if (box_ == nullptr) return Result::kNoMemory;
  if (n > box_->sampleCount()) return Result::kInvalidArgument;
  if (s == 0 || s > n) return Result::kNotFound;
  const uint32_t z = box_->sampleSize();
  if (z != 0) {
    const std::optional<uint64_t> at = checkedMul(uint64_t{n - s}, uint64_t{z});
    if (!at) return Result::kInvalidArgument;
    offset = *at;
    size = z;
    return Result::kOk;
  }
  const std::span<const uint32_t> table = box_->sizes();
  // The table holds sampleCount entries; a shorter one (a box cut short) is not read beyond.
  if (n - 1 >= table.size()) return Result::kInvalidArgument;
  size = table[n - 1];
  const bool sameChunk = lastAsked_ != 0 && s == chunkFirst_;
  if (sameChunk && n == lastAsked_ + 1) {
    offset = running_;
    running_ += size;
  } else if (sameChunk && n == lastAsked_) {
    offset = running_ - size;  // the same sample again
  } else {
    // A new chunk, or a jump inside the chunk: sum the sizes before n in its chunk. In the
    // sequential pass this happens at the first sample of each chunk, where the sum is empty.
    chunkFirst_ = s;
    uint64_t sum = 0;
    for (uint32_t i = s - 1; i < n - 1; ++i) sum += table[i];  // < 2^32 terms of < 2^32 each
    offset = sum;
    running_ = sum + size;
  }
  lastAsked_ = n;
  return Result::kOk;
}

bool SampleSizeLookup::nextInChunk(uint32_t n, uint32_t& size) {
  if (box_ == nullptr || n > box_->sampleCount()) return false;
  const uint32_t z = box_->sampleSize();
  if (z != 0) {
    size = z;  // the constant-size path keeps no state
    return true;
  }
  if (lastAsked_ == 0 || n != lastAsked_ + 1) return false;
  const std::span<const uint32_t> table = box_->sizes();
  if (n - 1 >= table.size()) return false;
  size = table[n - 1];
  running_ += size;
  lastAsked_ = n;
  return true;
}

bool SampleSizeLookup::firstOfNextChunk(uint32_t n, uint32_t& size) {
  if (box_ == nullptr || n == 0 || n > box_->sampleCount() || n == chunkFirst_) return false;
  const uint32_t z = box_->sampleSize();
  if (z != 0) {
    size = z;
    return true;
  }
  const std::span<const uint32_t> table = box_->sizes();
  if (n - 1 >= table.size()) return false;
  size = table[n - 1];
  chunkFirst_ = n;
  running_ = size;
  lastAsked_ = n;
  return true;
}

// ---------------------------------------------------------------------------------------------
// TimeToSampleIterator

TimeToSampleIterator::TimeToSampleIterator(const TimeToSampleBox* box) : box_(box) {}

uint32_t TimeToSampleIterator::nextAcrossRuns() {
  if (box_ == nullptr) return 0;
  const std::span<const TimeToSampleEntry> runs = box_->entries();
  if (runs.empty()) return 0;
  if (runs.size() == 1) return runs[0].sampleDelta;
  // Runs of 0 samples describe none and are passed over (each would otherwise answer forever).
  while (run_ < runs.size() && runs[run_].sampleCount == 0) ++run_;
  // Past the table the last delta goes on: a table that stops short usually omits a repetition.
  if (run_ >= runs.size()) return runs.back().sampleDelta;
  return takeFromRun(runs);
}

uint64_t TimeToSampleIterator::sumOfNext(uint64_t count) {
  if (box_ == nullptr || count == 0) return 0;
  const std::span<const TimeToSampleEntry> runs = box_->entries();
  if (runs.empty()) return 0;
  // Each delta is below 2^32 and a pass has fewer than 2^32 samples: no product or sum wraps.
  if (runs.size() == 1) return count * runs[0].sampleDelta;
  uint64_t sum = 0;
  while (count > 0) {
    while (run_ < runs.size() && runs[run_].sampleCount == 0) ++run_;
    if (run_ >= runs.size()) return sum + count * runs.back().sampleDelta;
    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(count, runs[run_].sampleCount - pos_));
    sum += uint64_t{take} * runs[run_].sampleDelta;
    count -= take;
    pos_ += take;
    if (pos_ >= runs[run_].sampleCount) {
      pos_ = 0;
      ++run_;
    }
  }
  return sum;
}

// ---------------------------------------------------------------------------------------------
// CompositionOffsetIterator

CompositionOffsetIterator::CompositionOffsetIterator(const CompositionOffsetBox* box) : box_(box) {}

size_t CompositionOffsetIterator::runCount() const {
  return box_ == nullptr ? 0 : box_->entries().size();
}

int32_t CompositionOffsetIterator::nextAcrossRuns() {
  const size_t runs = runCount();
  if (runs == 0) return 0;
  const std::span<const CompositionOffsetEntry> table = box_->entries();
  // Version 1 offsets are signed; version 0 ones are read the same way (ISO/IEC 14496-12 8.6.1.3).
  if (runs == 1) return static_cast<int32_t>(table[0].sampleOffset);
  prevRun_ = run_;
  prevPos_ = pos_;
  while (run_ < runs && table[run_].sampleCount == 0) ++run_;
  if (run_ >= runs) {
    canStepBack_ = false;  // nothing was consumed
    return 0;
  }
  return takeFromRun(table);
}

void CompositionOffsetIterator::stepBack() {
  if (runCount() <= 1 || !canStepBack_) return;
  run_ = prevRun_;
  pos_ = prevPos_;
  canStepBack_ = false;
}

// ---------------------------------------------------------------------------------------------
// SyncSampleLookup

SyncSampleLookup::SyncSampleLookup(const SyncSampleBox* box) : box_(box) {}

uint32_t SyncSampleLookup::greatestAtOrBefore(uint32_t n) {
  if (box_ == nullptr) return 0;
  const std::span<const uint32_t> e = box_->entries();
  if (e.empty()) return 0;
  // The remembered position is the first entry >= the previous n; a smaller n starts over.
  if (greatestPos_ > e.size() || (greatestPos_ > 0 && e[greatestPos_ - 1] >= n)) greatestPos_ = 0;
  while (greatestPos_ < e.size() && e[greatestPos_] < n) ++greatestPos_;
  if (greatestPos_ < e.size() && e[greatestPos_] == n) return n;
  return greatestPos_ > 0 ? e[greatestPos_ - 1] : 0;
}

bool SyncSampleLookup::isSync(uint32_t n) {
  if (box_ == nullptr) return true;
  const std::span<const uint32_t> e = box_->entries();
  if (syncPos_ >= e.size() || e[syncPos_] > n) syncPos_ = 0;
  // The table is in increasing order (8.6.2.1): the scan stops at the first entry above n, so
  // each query costs only the entries between two sync samples.
  for (size_t i = syncPos_; i < e.size() && e[i] <= n; ++i) {
    if (e[i] == n) {
      syncPos_ = i;
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// SampleTableLookups

SampleTableLookups::SampleTableLookups(const SampleTableBox* stbl)
    : stsc_(stbl ? stbl->sampleToChunk() : nullptr),
      stsz_(stbl ? stbl->sampleSize() : nullptr),
      chunkOffsets_(stbl ? stbl->chunkOffset() : nullptr),
      toChunk_(stsc_),
      sizes_(stsz_),
      durations_(stbl ? stbl->timeToSample() : nullptr),
      composition_(stbl ? stbl->compositionOffset() : nullptr),
      sync_(stbl ? stbl->syncSample() : nullptr) {
  if (const SyncSampleBox* stss = stbl ? stbl->syncSample() : nullptr) {
    const std::span<const uint32_t> e = stss->entries();
    syncSorted_ = std::is_sorted(e.begin(), e.end());
  }
  if (chunkOffsets_ == nullptr) return;
  // The table actually held (equal to the stored count once the box was read).
  if (chunkOffsets_->is64()) {
    offsets64_ = chunkOffsets_->offsets64().data();
    chunkCount_ = static_cast<uint32_t>(chunkOffsets_->offsets64().size());
  } else {
    offsets32_ = chunkOffsets_->offsets32().data();
    chunkCount_ = static_cast<uint32_t>(chunkOffsets_->offsets32().size());
  }
}

std::optional<uint64_t> SampleTableLookups::chunkOffset(uint32_t k) const {
  if (k == 0 || k > chunkCount_) return std::nullopt;
  // 'co64' entries as they are, 'stco' entries zero-extended.
  if (offsets64_ != nullptr) return offsets64_[k - 1];
  return uint64_t{offsets32_[k - 1]};
}

uint32_t SampleTableLookups::samplesPerChunk(uint32_t k) { return toChunk_.samplesPerChunk(k); }

bool SampleTableLookups::isSyncSample(uint32_t n) {
  // In an ordered table both lookups answer whether n is in it.
  if (syncSorted_ && n != 0 && n == syncAnswerFor_) return syncAnswer_;
  return sync_.isSync(n);
}

std::optional<uint64_t> SampleTableLookups::placeableSamples() const {
  if (stsz_ == nullptr) return 0;
  // A size table is already held in memory, so its length bounds the count.
  if (stsz_->sampleSize() == 0) return std::min<uint64_t>(stsz_->sampleCount(), stsz_->sizes().size());
  if (chunkOffsets_ == nullptr) return std::nullopt;
  const std::optional<uint64_t> placed = toChunk_.placeableSamples(chunkCount());
  if (!placed) return std::nullopt;
  return std::min<uint64_t>(*placed, stsz_->sampleCount());
}

bool SampleTableLookups::beginInOrder(uint32_t count) {
  if (stsc_ == nullptr || stsz_ == nullptr || chunkCount_ == 0 || !toChunk_.placesInOrder()) return false;
  if (count > stsz_->sampleCount()) return false;
  const uint32_t z = stsz_->sampleSize();
  if (z == 0 && stsz_->sizes().size() < count) return false;
  // Every sample of the pass lies in a chunk of the table.
  const std::optional<uint64_t> placed = toChunk_.placeableSamples(chunkCount_);
  if (!placed || *placed < count) return false;
  if (sync_.present() && !syncSorted_) return false;
  order_ = InOrder{};
  order_.runs = toChunk_.runs();
  order_.samplesPerChunk = order_.runs[0].samplesPerChunk;
  if (order_.runs.size() > 1) order_.nextRunChunk = order_.runs[1].firstChunk;
  order_.sizes = z == 0 ? stsz_->sizes().data() : nullptr;
  order_.constantSize = z;
  if (const SyncSampleBox* stss = sync_.box()) {
    order_.sync = stss->entries().data();
    order_.syncCount = stss->entries().size();
  }
  return true;
}

SampleTotals SampleTableLookups::totalInOrder(uint32_t count) {
  SampleTotals t;
  // The pass's state in locals: the size table the loop reads cannot alias them.
  InOrder o = order_;
  uint32_t made = 0;
  uint64_t bytes = 0, lowest = UINT64_MAX, end = 0;
  while (made < count) {
    if (o.leftInChunk == 0) {
      // Whole chunks of the run the next chunk lies in, in one tight loop. Should an end pass 64
      // bits among them, they are taken again one chunk at a time below.
      if (o.chunk + 1 == o.nextRunChunk) {
        ++o.run;
        o.samplesPerChunk = o.runs[o.run].samplesPerChunk;
        o.nextRunChunk = o.run + 1 < o.runs.size() ? o.runs[o.run + 1].firstChunk : UINT64_MAX;
      }
      const uint32_t spc = o.samplesPerChunk;
      const uint32_t left = count - made;
      const uint64_t whole = std::min<uint64_t>(o.nextRunChunk - (o.chunk + 1), spc == 1 ? left : left / spc);
      if (whole > 0) {
        const uint32_t* const sizes = o.sizes;
        const uint64_t constantBytes = uint64_t{spc} * o.constantSize;
        uint64_t runBytes = 0, runLowest = lowest, runEnd = end, last = 0;
        bool past = false;
        uint32_t n = o.n;
        for (uint64_t c = o.chunk; c < o.chunk + whole; ++c) {
          const uint64_t start = offsets64_ != nullptr ? offsets64_[c] : offsets32_[c];
          uint64_t b = constantBytes;
          if (sizes != nullptr && spc == 1) {
            b = sizes[n];  // the usual chunk of one sample: no loop
          } else if (sizes != nullptr) {
            b = 0;
            for (uint32_t j = 0; j < spc; ++j) b += sizes[n + j];
          }
          n += spc;
          last = start + b;
          past |= last < start;
          runLowest = std::min(runLowest, start);
          runEnd = std::max(runEnd, last);
          runBytes += b;
        }
        if (!past) {
          made += static_cast<uint32_t>(whole) * spc;
          bytes += runBytes;
          lowest = runLowest;
          end = runEnd;
          o.n = n;
          o.chunk += whole;
          o.offset = last;
          continue;
        }
      }
      enterNextChunk(o);
    }
    const uint32_t take = std::min(count - made, o.leftInChunk);
    const uint64_t start = o.offset;
    const uint32_t* const sizes = o.sizes != nullptr ? o.sizes + o.n : nullptr;
    // A chunk holds fewer than 2^32 samples of fewer than 2^32 bytes: the sum fits in 64 bits.
    uint64_t chunkBytes = 0;
    if (sizes != nullptr) {
      for (uint32_t j = 0; j < take; ++j) chunkBytes += sizes[j];
    } else {
      chunkBytes = uint64_t{take} * o.constantSize;
    }
    uint32_t taken = take;
    if (start + chunkBytes < start) {
      // Only the samples before the first whose end passes 64 bits; the sum says there is one.
      chunkBytes = 0;
      for (taken = 0;; ++taken) {
        const uint32_t size = sizes != nullptr ? sizes[taken] : o.constantSize;
        if (!checkedAdd(start + chunkBytes, uint64_t{size})) break;
        chunkBytes += size;
      }
      if (taken == 0) break;
    }
    lowest = std::min(lowest, start);
    end = std::max(end, start + chunkBytes);
    made += taken;
    bytes += chunkBytes;
    o.n += taken;
    o.leftInChunk -= taken;
    o.offset = start + chunkBytes;
    if (taken < take) break;
  }
  order_ = o;
  t.count = made;
  t.bytes = bytes;
  t.lowestOffset = lowest;
  t.dataEnd = end;
  // The durations run on by themselves, whatever the chunks.
  t.durations = durations_.sumOfNext(made);
  return t;
}

Result SampleTableLookups::getSample(uint32_t n, SampleLocation& out) {
  if (stsc_ == nullptr || stsz_ == nullptr) return Result::kNoMemory;
  uint32_t size = 0;
  if (n == fastNext_) {
    // The sample after the last one found. In its chunk, the chunk lookups would answer that
    // chunk and an offset right after the previous sample; as the first of the next chunk of the
    // same run, that chunk and its start. Anything else, failures included, takes the full path.
    if (n < fastChunkEnd_ && n < fastRunEnd_ && sizes_.nextInChunk(n, size)) {
      if (checkedAdd(fastOffset_, uint64_t{size})) return finishSample(n, fastOffset_, size, out);
    } else if (n == fastChunkEnd_ && n < fastRunEnd_ && fastChunk_ < chunkCount_) {
      // Chunk fastChunk_ + 1 is in the table (and its number cannot overflow).
      const uint64_t start = offsets64_ != nullptr ? offsets64_[fastChunk_] : offsets32_[fastChunk_];
      if (sizes_.firstOfNextChunk(n, size) && checkedAdd(start, uint64_t{size})) {
        ++fastChunk_;
        fastChunkEnd_ += fastSpc_;
        return finishSample(n, start, size, out);
      }
    }
  }
  fastNext_ = 0;
  SampleToChunkLookup::Location where;
  MD_RETURN_IF_ERROR(toChunk_.locate(n, where));
  uint64_t inChunk = 0;
  MD_RETURN_IF_ERROR(sizes_.offsetInChunk(n, where.firstSample, inChunk, size));
  // Without a chunk offset table offsets count from 0; with one, a chunk it does not hold places
  // the sample nowhere.
  uint64_t chunkStart = 0;
  if (chunkOffsets_ != nullptr) {
    const std::optional<uint64_t> start = chunkOffset(where.chunk);
    if (!start) return Result::kNotFound;
    chunkStart = *start;
  }
  const std::optional<uint64_t> offset = checkedAdd(chunkStart, inChunk);
  if (!offset || !checkedAdd(*offset, uint64_t{size})) return Result::kInvalidArgument;
  fastChunk_ = where.chunk;
  fastChunkEnd_ = where.chunkEnd;
  fastRunEnd_ = where.runEnd;
  fastSpc_ = static_cast<uint32_t>(where.chunkEnd - where.firstSample);
  return finishSample(n, *offset, size, out);
}

Result SampleTableLookups::finishSample(uint32_t n, uint64_t offset, uint32_t size,
                                        SampleLocation& out) {
  out.offset = offset;
  out.size = size;
  out.duration = durations_.next();
  out.syncOffset = 0;
  if (sync_.present()) {
    const bool atSync = sync_.greatestAtOrBefore(n) == n;
    if (atSync) lastSyncOffset_ = offset;
    out.syncOffset = lastSyncOffset_;
    syncAnswerFor_ = n;
    syncAnswer_ = atSync;
  }
  fastNext_ = n + 1;  // wraps to 0 after the last number: never matched
  fastOffset_ = offset + size;
  return Result::kOk;
}

}  // namespace mp4demux
