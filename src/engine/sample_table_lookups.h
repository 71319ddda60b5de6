// Lookups over one track's sample tables (ISO/IEC 14496-12 8.6, 8.7), each with the small
// remembered position that makes one sequential pass over the samples (1, 2, 3 ...) cost constant
// work per sample. The boxes hold the tables; these classes hold only positions and point into the
// boxes without owning them, so the box tree must outlive them (the open's survey, the index build).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "boxes/sample_table_boxes.h"
#include "engine/engine_types.h"
#include "io/checked.h"
#include "io/result.h"

namespace mp4demux {

class SampleTableBox;
class SampleToChunkBox;
class SampleSizeBox;
class ChunkOffsetBox;
class TimeToSampleBox;
class CompositionOffsetBox;
class SyncSampleBox;

// 'stsc' (8.7.4): sample to chunk, and samples per chunk for PCM tracks.
class SampleToChunkLookup {
 public:
  struct Location {
    uint32_t chunk = 0;             // 1-based
    uint32_t firstSample = 0;       // first sample of that chunk, 1-based
    uint32_t descriptionIndex = 0;  // as stored; not checked against 'stsd' here
    // In sequential mode (0 otherwise): the first sample of the next chunk, and the first sample
    // that the run holding this chunk no longer places (the next run, the limit of the usable runs).
    uint64_t chunkEnd = 0;
    uint64_t runEnd = 0;
  };

  explicit SampleToChunkLookup(const SampleToChunkBox* box);

  // Sequential mode serves increasing sample (chunk) numbers from the remembered run; otherwise
  // each query searches the runs.
  void setSequential(bool on) { sequential_ = on; }

  // kOk, kNotFound (no usable run places n), kInvalidArgument (chunk number beyond 32 bits).
  Result locate(uint32_t n, Location& out);
  // The samples per chunk of chunk k; 0 when no run gives it (k beyond the first chunk of the last
  // run, before the first run, no runs).
  uint32_t samplesPerChunk(uint32_t k);
  // Upper bound of the samples the runs can place into chunks 1..chunkCount; nullopt when unbounded
  // (no runs: every sample lies in chunk 1).
  std::optional<uint64_t> placeableSamples(uint32_t chunkCount) const;
  // Whether the runs are all usable, each places samples, and they number samples and chunks from 1
  // (a single run always numbers its chunks from 1): then sample n of a pass in order lies in the
  // chunks the runs give one after another, with no lookup.
  bool placesInOrder() const;
  std::span<const SampleToChunkRun> runs() const;  // the usable ones

 private:
  size_t runCount() const;
  uint32_t firstChunkOf(size_t r) const;
  uint32_t samplesPerChunkOf(size_t r) const;
  uint32_t firstSampleOf(size_t r) const;
  uint32_t descriptionOf(size_t r) const;

  const SampleToChunkBox* box_;
  size_t usableRuns_ = 0;       // runs before the first inconsistent one
  uint64_t sampleLimit_ = 0;    // samples at or above this number are not placed (UINT64_MAX: all)
  bool noEntries_ = false;      // a box of 16 bytes or less: everything in chunk 1
  bool sequential_ = false;
  size_t sampleRun_ = 0;        // remembered run of sample lookups
  size_t chunkRun_ = 0;         // remembered run of chunk lookups
};

// 'stsz' (8.7.3.2): size of sample n and its offset inside its chunk, with the running offset of
// the chunk last asked.
class SampleSizeLookup {
 public:
  explicit SampleSizeLookup(const SampleSizeBox* box);

  // Sample n (1-based) whose chunk starts at sample s. kOk, kInvalidArgument (n above the sample
  // count, offset beyond 64 bits), kNotFound (s = 0 or s > n).
  Result offsetInChunk(uint32_t n, uint32_t s, uint64_t& offset, uint32_t& size);
  // Shortcuts of the sequential pass, for n = the last sample asked + 1: in the same chunk, or as
  // the first sample of the next chunk. The size of n when the table holds it, with the state
  // updated as offsetInChunk would; false (nothing changed) otherwise.
  bool nextInChunk(uint32_t n, uint32_t& size);
  bool firstOfNextChunk(uint32_t n, uint32_t& size);

 private:
  const SampleSizeBox* box_;
  uint32_t chunkFirst_ = 0;  // first sample of the chunk last asked
  uint32_t lastAsked_ = 0;
  uint64_t running_ = 0;     // offset inside that chunk of the sample after the last asked
};

// 'stts' (8.6.1.2): duration of the next sample in decode order.
class TimeToSampleIterator {
 public:
  explicit TimeToSampleIterator(const TimeToSampleBox* box);
  // Past the end of the table the last run's delta is repeated; 0 without a table or runs.
  // Inline but where runs of no samples are passed over (asked once per sample).
  uint32_t next() {
    if (box_ != nullptr) {
      const std::span<const TimeToSampleEntry> runs = box_->entries();
      if (runs.size() == 1) return runs[0].sampleDelta;
      if (run_ < runs.size() && runs[run_].sampleCount != 0) return takeFromRun(runs);
    }
    return nextAcrossRuns();
  }
  // The sum of the next `count` deltas, moving on past them as `count` calls of next() would.
  uint64_t sumOfNext(uint64_t count);

 private:
  uint32_t nextAcrossRuns();
  // The delta of run run_ (which holds samples), stepping one sample on.
  uint32_t takeFromRun(std::span<const TimeToSampleEntry> runs) {
    const uint32_t delta = runs[run_].sampleDelta;
    if (++pos_ >= runs[run_].sampleCount) {
      pos_ = 0;
      ++run_;
    }
    return delta;
  }

  const TimeToSampleBox* box_;
  size_t run_ = 0;
  uint32_t pos_ = 0;
};

// 'ctts' (8.6.1.3): composition offset of the next sample in decode order, as signed 32 bits.
class CompositionOffsetIterator {
 public:
  explicit CompositionOffsetIterator(const CompositionOffsetBox* box);
  size_t runCount() const;
  // 0 past the last run; with exactly one run always that run's offset. Inline but where runs of
  // no samples are passed over (asked once per sample).
  int32_t next() {
    if (box_ != nullptr) {
      const std::span<const CompositionOffsetEntry> table = box_->entries();
      if (table.size() == 1) return static_cast<int32_t>(table[0].sampleOffset);
      if (run_ < table.size() && table[run_].sampleCount != 0) {
        prevRun_ = run_;
        prevPos_ = pos_;
        return takeFromRun(table);
      }
    }
    return nextAcrossRuns();
  }
  // Undoes the last next() (one sample back); nothing with 0 or 1 runs.
  void stepBack();

 private:
  int32_t nextAcrossRuns();
  // The offset of run run_ (which holds samples), stepping one sample on; stepBack can undo it.
  int32_t takeFromRun(std::span<const CompositionOffsetEntry> table) {
    canStepBack_ = true;
    const int32_t value = static_cast<int32_t>(table[run_].sampleOffset);
    if (++pos_ >= table[run_].sampleCount) {
      pos_ = 0;
      ++run_;
    }
    return value;
  }
  const CompositionOffsetBox* box_;
  size_t run_ = 0;
  uint32_t pos_ = 0;
  size_t prevRun_ = 0;
  uint32_t prevPos_ = 0;
  bool canStepBack_ = false;
};

// 'stss' (8.6.2): sync sample queries for increasing sample numbers.
class SyncSampleLookup {
 public:
  explicit SyncSampleLookup(const SyncSampleBox* box);
  bool present() const { return box_ != nullptr; }
  const SyncSampleBox* box() const { return box_; }
  // The greatest sync sample number <= n, or 0.
  uint32_t greatestAtOrBefore(uint32_t n);
  bool isSync(uint32_t n);

 private:
  const SyncSampleBox* box_;
  size_t greatestPos_ = 0;  // first entry >= the last n asked
  size_t syncPos_ = 0;      // entry of the last sync sample found
};

// Everything about one sample of a non-PCM track.
struct SampleLocation {
  uint64_t offset = 0;
  uint64_t syncOffset = 0;  // offset of the latest sync sample met so far; 0 for none
  uint32_t size = 0;
  uint32_t duration = 0;    // timescale units
};

// The lookups of one track's sample table, for one sequential indexing pass.
class SampleTableLookups {
 public:
  explicit SampleTableLookups(const SampleTableBox* stbl);

  // Sample n (1-based). kOk, or the first failing step's code: kNoMemory without 'stsc' or
  // 'stsz'; kNotFound, kInvalidArgument from the lookups; kNotFound for a chunk beyond the chunk
  // offset table; kInvalidArgument when offset + size overflows 64 bits.
  Result getSample(uint32_t n, SampleLocation& out);
  // With 'stss' its answer; without one every sample is a sync sample (ISO/IEC 14496-12 8.6.2.1).
  bool isSyncSample(uint32_t n);
  uint32_t samplesPerChunk(uint32_t k);  // 0 without 'stsc'
  // File offset of chunk k (1-based): 'co64' entries as they are, 'stco' zero-extended; nullopt
  // when k lies outside the table or there is none.
  std::optional<uint64_t> chunkOffset(uint32_t k) const;
  uint32_t chunkCount() const { return chunkCount_; }
  bool hasChunkOffsets() const { return chunkOffsets_ != nullptr; }
  // Composition is applied only with a table of more than one run.
  bool hasCompositionTable() const { return composition_.runCount() > 1; }
  // A composition table of one run is not applied; its offset, which every sample has, is.
  bool hasSingleCompositionRun() const { return composition_.runCount() == 1; }
  int32_t nextCompositionOffset() { return composition_.next(); }
  void stepBackCompositionOffset() { composition_.stepBack(); }
  void setSequential(bool on) { toChunk_.setSequential(on); }
  bool hasSyncTable() const { return sync_.present(); }

  // How many samples the tables can place; nullopt when nothing bounds them (no chunk offset
  // table, or an 'stsc' without entries) and the sample sizes are constant.
  std::optional<uint64_t> placeableSamples() const;

  // The pass over samples 1, 2 ... `count` in order, for tables that answer every one of them
  // without a failure of their own (runs that place them all into chunks of the chunk offset table,
  // sizes for all, a sync table in order): true when these tables are such, and then nextInOrder
  // gives the samples. Only the end of 64-bit offsets can still stop the pass. A fresh object only;
  // getSample must not be asked in between.
  bool beginInOrder(uint32_t count);
  // The next sample of the pass, as getSample would answer it in a sequential pass, and whether
  // isSyncSample would call it a sync sample. Inline: asked once per sample.
  Result nextInOrder(SampleLocation& out, bool& sync) {
    ++order_.n;
    if (order_.leftInChunk == 0) enterNextChunk(order_);
    --order_.leftInChunk;
    const uint32_t size = order_.sizes != nullptr ? order_.sizes[order_.n - 1] : order_.constantSize;
    const uint64_t offset = order_.offset;
    if (!checkedAdd(offset, uint64_t{size})) return Result::kInvalidArgument;
    order_.offset = offset + size;
    out.offset = offset;
    out.size = size;
    out.duration = durations_.next();
    out.syncOffset = 0;
    sync = true;  // without a sync table every sample is one
    if (order_.sync != nullptr) {
      while (order_.syncAt < order_.syncCount && order_.sync[order_.syncAt] < order_.n) ++order_.syncAt;
      sync = order_.syncAt < order_.syncCount && order_.sync[order_.syncAt] == order_.n;
      if (sync) lastSyncOffset_ = offset;
      out.syncOffset = lastSyncOffset_;
    }
    return Result::kOk;
  }
  // The next `count` samples of the pass in order, totalled as nextInOrder would give them one by
  // one; the count stops before the first whose end lies beyond 64-bit offsets (all `count` when
  // none does). The work is per chunk but for a sum of the sizes. The pass cannot go on after it.
  SampleTotals totalInOrder(uint32_t count);

 private:
  // The pass in order moves to the first sample of the next chunk, of the next run where that run
  // begins.
  struct InOrder;
  [[gnu::always_inline]] void enterNextChunk(InOrder& o) const {
    ++o.chunk;
    if (o.chunk == o.nextRunChunk) {
      ++o.run;
      o.samplesPerChunk = o.runs[o.run].samplesPerChunk;
      o.nextRunChunk = o.run + 1 < o.runs.size() ? o.runs[o.run + 1].firstChunk : UINT64_MAX;
    }
    o.leftInChunk = o.samplesPerChunk;
    o.offset = offsets64_ != nullptr ? offsets64_[o.chunk - 1] : offsets32_[o.chunk - 1];
  }
  // The common end of getSample once the sample's place is known.
  Result finishSample(uint32_t n, uint64_t offset, uint32_t size, SampleLocation& out);

  const SampleToChunkBox* stsc_;
  const SampleSizeBox* stsz_;
  const ChunkOffsetBox* chunkOffsets_;
  SampleToChunkLookup toChunk_;
  SampleSizeLookup sizes_;
  TimeToSampleIterator durations_;
  CompositionOffsetIterator composition_;
  SyncSampleLookup sync_;
  uint64_t lastSyncOffset_ = 0;
  // With a sync table in increasing order, whether a number is in it is one question, asked once
  // per sample by getSample; isSyncSample(n) for that n takes the answer kept here.
  bool syncSorted_ = false;
  uint32_t syncAnswerFor_ = 0;  // 0: none kept
  bool syncAnswer_ = false;
  // The chunk offset table as held (one of the two), and its length.
  const uint32_t* offsets32_ = nullptr;
  const uint64_t* offsets64_ = nullptr;
  uint32_t chunkCount_ = 0;
  // The pass in order (beginInOrder): the last sample made, the chunk and run it lies in and the
  // samples of that chunk still to come, the next sample's offset, the next run's first chunk.
  struct InOrder {
    std::span<const SampleToChunkRun> runs;
    const uint32_t* sizes = nullptr;  // null: every sample has constantSize bytes
    uint32_t constantSize = 0;
    const uint32_t* sync = nullptr;   // null: no sync table
    size_t syncCount = 0;
    size_t syncAt = 0;                // first sync entry not below n
    uint32_t n = 0;
    uint64_t chunk = 0;
    size_t run = 0;
    uint64_t nextRunChunk = UINT64_MAX;
    uint32_t samplesPerChunk = 0;
    uint32_t leftInChunk = 0;
    uint64_t offset = 0;
  } order_;
  // The sequential pass's shortcuts, set by each sample found: sample fastNext_ lies in chunk
  // fastChunk_ right after the previous sample's last byte fastOffset_ when it is below
  // fastChunkEnd_, and is the first sample of the next chunk when it equals fastChunkEnd_ and is
  // below fastRunEnd_ (chunks of fastSpc_ samples).
  uint32_t fastNext_ = 0;
  uint32_t fastChunk_ = 0;
  uint32_t fastSpc_ = 0;
  uint64_t fastChunkEnd_ = 0;
  uint64_t fastRunEnd_ = 0;
  uint64_t fastOffset_ = 0;
};

}  // namespace mp4demux
