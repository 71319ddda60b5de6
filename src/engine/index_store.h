// The file-wide sample index as it is kept: one entry per sample (per chunk for PCM audio) in file
// order, packed. Entries are grouped in blocks of kIndexBlockEntries; each field of an entry is
// stored as its difference from a base, the first value of the block (for the file-wide fields) or
// of the block's entries of one track (a lane, for the per-track fields), in the fewest whole bytes
// that hold every difference of the block. Offsets and decode numbers only grow within a block or
// lane, so their differences are kept as they are; the others may go either way and are kept
// zigzagged (0, -1, 1, -2, ... as 0, 1, 2, 3, ...). Decode times are kept less decodeIndex x a
// duration, display numbers less the decode number, and composition offsets less (display - decode
// number) x the duration: constant durations, in-order tracks and the composition offsets of a
// constant frame rate cost no bytes at all.
// Every value the 56-byte SampleEntry can hold is kept exactly: a block of unusual values only takes
// wider differences. Reading an entry back is a few loads and adds, with no search.
//
// The blocks, their data and any display numbers kept apart are allocated through the host
// callbacks and owned by the index (see IndexPacker and releaseSampleIndex).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "engine/engine_types.h"

namespace mp4demux {

// Signed differences as unsigned ones, small either way; a bijection on 64 bits.
constexpr uint64_t zigzag(uint64_t d) { return d << 1 ^ (0 - (d >> 63)); }
constexpr uint64_t unzigzag(uint64_t z) { return z >> 1 ^ (0 - (z & 1)); }

inline constexpr uint32_t kIndexBlockShift = 8;
inline constexpr uint32_t kIndexBlockEntries = uint32_t{1} << kIndexBlockShift;

// The packed fields of an entry. The tag is the entry's lane (track) in the block, whether its sync
// offset is its own offset, and whether it is a sync sample.
enum IndexColumn : uint8_t {
  kColumnOffset,
  kColumnSize,
  kColumnSync,  // as codes (see IndexBlock::syncCodes) or as differences from the block's base
  kColumnTag,
  kColumnDecode,
  kColumnTime,
  kColumnDuration,
  kColumnComposition,
  kColumnDisplay,
  kIndexColumns
};
inline constexpr uint32_t kBlockColumns = 3;  // the columns with a base per block, first
inline constexpr uint32_t kTagLaneShift = 2;
inline constexpr uint32_t kTagSelfSync = 2;
inline constexpr uint32_t kTagSync = 1;

inline constexpr uint32_t kLaneBase = kColumnDecode;  // lane bases are indexed from the decode column

// The entries of one track within one block.
struct IndexLane {
  uint32_t trackId = 0;
  uint32_t duration = 0;     // decode times are kept less decodeIndex x this
  uint64_t carry = 0;        // the sync offset of the lane's entries that code it as their own index
  const uint32_t* display = nullptr;  // the track's display numbers by decode index, when kept apart
  uint64_t base[kIndexColumns - kLaneBase] = {};
};

// The fields from their differences: the packer's residuals undone (see IndexPacker::add). `d` is a
// column's difference as stored, zigzagged where the column is.
inline uint32_t decodeFrom(const IndexLane& l, uint64_t d) {
  return static_cast<uint32_t>(l.base[kColumnDecode - kLaneBase] + d);
}
inline int64_t timeFrom(const IndexLane& l, uint64_t d, uint32_t decode) {
  return static_cast<int64_t>(l.base[kColumnTime - kLaneBase] + unzigzag(d) + uint64_t{decode} * l.duration);
}
inline uint32_t durationFrom(const IndexLane& l, uint64_t d) {
  return static_cast<uint32_t>(l.base[kColumnDuration - kLaneBase] + unzigzag(d));
}
// Display - decode number as packed. Display numbers kept apart were settled after packing: the
// packed ones still serve the composition offsets.
inline uint64_t displayResidualFrom(const IndexLane& l, uint64_t d) {
  return l.base[kColumnDisplay - kLaneBase] + unzigzag(d);
}
inline int64_t compositionFrom(const IndexLane& l, uint64_t d, uint64_t displayResidual) {
  return static_cast<int64_t>(l.base[kColumnComposition - kLaneBase] + unzigzag(d) + displayResidual * l.duration);
}
inline uint32_t displayFrom(const IndexLane& l, uint32_t decode, uint64_t displayResidual) {
  return l.display != nullptr ? l.display[decode] : static_cast<uint32_t>(decode + displayResidual);
}

// The bits of a difference of each width, 0 to 8 bytes.
inline constexpr uint64_t kWidthMask[9] = {0,          0xff,         0xffff,         0xffffff,
                                           0xffffffff, 0xffffffffff, 0xffffffffffff, 0xffffffffffffff,
                                           ~uint64_t{0}};

// A difference of the width `mask` stands for, read from `at` (8 bytes are readable there).
inline uint64_t loadDifference(const uint8_t* at, uint64_t mask) {
  uint64_t v;
  std::memcpy(&v, at, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v & mask;
}

struct IndexBlock {
  const uint8_t* data = nullptr;  // the lanes, then each column's differences
  uint64_t base[kBlockColumns] = {};
  uint16_t at[kIndexColumns] = {};  // where each column starts in data
  uint8_t width[kIndexColumns] = {};  // bytes per difference, 0 to 8
  // The sync column holds, for an entry whose tag does not say its sync offset is its own, the
  // block position of the entry whose offset it is, or the entry's own position for its lane's carry.
  uint8_t syncCodes = 0;
  uint8_t laneCount = 0;  // less one: a block has 1 to 256 lanes

  const IndexLane* lanes() const { return reinterpret_cast<const IndexLane*>(data); }
  // The k-th difference of column c; every column is followed by at least 8 readable bytes.
  uint64_t raw(IndexColumn c, uint32_t k) const {
    return loadDifference(data + at[c] + k * width[c], kWidthMask[width[c]]);
  }
  uint64_t offsetFrom(uint64_t d) const { return base[kColumnOffset] + d; }
  uint32_t sizeFrom(uint64_t d) const { return static_cast<uint32_t>(base[kColumnSize] + unzigzag(d)); }
};

// Reads a block's columns in order, each from entry k0 on: next(c) gives column c's next difference.
class ColumnReader {
 public:
  ColumnReader(const IndexBlock& b, uint32_t k0) : b_(b) {
    for (uint32_t c = 0; c < kIndexColumns; ++c) {
      at_[c] = b.data + b.at[c] + size_t{k0} * b.width[c];
      mask_[c] = kWidthMask[b.width[c]];
    }
  }
  uint64_t next(IndexColumn c) {
    const uint64_t v = loadDifference(at_[c], mask_[c]);
    at_[c] += b_.width[c];
    return v;
  }

 private:
  const IndexBlock& b_;
  const uint8_t* at_[kIndexColumns];
  uint64_t mask_[kIndexColumns];
};

// The file-wide sample table, sorted by file offset. Owned by the FileDemuxer, shared by reference
// with its tracks and dispatchers; never written after it is built.
struct SampleIndex {
  uint32_t count = 0;
  IndexBlock* blocks = nullptr;
  void* owned = nullptr;  // the chain of host allocations that hold the blocks and their data
  uint64_t bytes = 0;     // the bytes of those allocations

  SampleEntry operator[](uint32_t i) const;
  uint64_t offset(uint32_t i) const {
    const IndexBlock& b = block(i);
    return b.offsetFrom(b.raw(kColumnOffset, i % kIndexBlockEntries));
  }
  uint32_t size(uint32_t i) const {
    const IndexBlock& b = block(i);
    return b.sizeFrom(b.raw(kColumnSize, i % kIndexBlockEntries));
  }
  uint32_t trackId(uint32_t i) const {
    const IndexBlock& b = block(i);
    return laneOf(b, i % kIndexBlockEntries).trackId;
  }
  uint32_t duration(uint32_t i) const {
    const IndexBlock& b = block(i);
    const uint32_t k = i % kIndexBlockEntries;
    return durationFrom(laneOf(b, k), b.raw(kColumnDuration, k));
  }
  uint32_t displayIndex(uint32_t i) const {
    const IndexBlock& b = block(i);
    const uint32_t k = i % kIndexBlockEntries;
    const IndexLane& lane = laneOf(b, k);
    return displayFrom(lane, decodeFrom(lane, b.raw(kColumnDecode, k)),
                       displayResidualFrom(lane, b.raw(kColumnDisplay, k)));
  }

 private:
  const IndexBlock& block(uint32_t i) const { return blocks[i >> kIndexBlockShift]; }
  static const IndexLane& laneOf(const IndexBlock& b, uint32_t k) {
    return b.lanes()[b.raw(kColumnTag, k) >> kTagLaneShift];
  }
};

inline SampleEntry SampleIndex::operator[](uint32_t i) const {
  const IndexBlock& b = block(i);
  const uint32_t k = i % kIndexBlockEntries;
  const uint32_t tag = static_cast<uint32_t>(b.raw(kColumnTag, k));
  const IndexLane& lane = b.lanes()[tag >> kTagLaneShift];
  SampleEntry e;
  e.offset = b.offsetFrom(b.raw(kColumnOffset, k));
  e.size = b.sizeFrom(b.raw(kColumnSize, k));
  e.trackId = lane.trackId;
  e.isSync = static_cast<uint8_t>(tag & kTagSync);
  e.decodeIndex = decodeFrom(lane, b.raw(kColumnDecode, k));
  e.decodeTime = timeFrom(lane, b.raw(kColumnTime, k), e.decodeIndex);
  e.duration = durationFrom(lane, b.raw(kColumnDuration, k));
  const uint64_t displayResidual = displayResidualFrom(lane, b.raw(kColumnDisplay, k));
  e.compOffset = compositionFrom(lane, b.raw(kColumnComposition, k), displayResidual);
  e.displayIndex = displayFrom(lane, e.decodeIndex, displayResidual);
  if ((tag & kTagSelfSync) != 0) {
    e.syncOffset = e.offset;
  } else if (b.syncCodes != 0) {
    const uint32_t code = static_cast<uint32_t>(b.raw(kColumnSync, k));
    e.syncOffset = code == k ? lane.carry : b.offsetFrom(b.raw(kColumnOffset, code));
  } else {
    e.syncOffset = b.base[kColumnSync] + unzigzag(b.raw(kColumnSync, k));
  }
  return e;
}

// The fields the seek tables are made of, for every entry in order: f(i, key) where the key holds
// the entry's offset, track id, decode and display numbers and duration (the other fields are 0).
// One pass over the packed data, a block at a time.
template <typename F>
void forEachKey(const SampleIndex& index, F&& f) {
  SampleEntry key;
  for (uint32_t first = 0; first < index.count; first += kIndexBlockEntries) {
    const IndexBlock& b = index.blocks[first / kIndexBlockEntries];
    const IndexLane* const lanes = b.lanes();
    const uint32_t n = index.count - first < kIndexBlockEntries ? index.count - first : kIndexBlockEntries;
    ColumnReader column(b, 0);
    for (uint32_t k = 0; k < n; ++k) {
      const IndexLane& lane = lanes[column.next(kColumnTag) >> kTagLaneShift];
      key.offset = b.offsetFrom(column.next(kColumnOffset));
      key.trackId = lane.trackId;
      key.decodeIndex = decodeFrom(lane, column.next(kColumnDecode));
      key.duration = durationFrom(lane, column.next(kColumnDuration));
      key.displayIndex =
          displayFrom(lane, key.decodeIndex, displayResidualFrom(lane, column.next(kColumnDisplay)));
      f(first + k, static_cast<const SampleEntry&>(key));
    }
  }
}

// Reads an index in order, as a dispatcher walks it: the entries of a block are read back a group
// at a time, when the first of them is asked for (groups of 32: a seek reads little it does not
// use). Only what a delivery reads is read: the display number and the sync offset are left 0
// (the seek path reads those through the index).
class IndexCursor {
 public:
  // Entry i of `index` (i below its count), but for the display number and the sync offset; valid
  // until the next call.
  const SampleEntry& at(const SampleIndex& index, uint32_t i) {
    const uint32_t g = i / kGroup;
    // An index made again (a growing file's) has new blocks and more entries.
    if (g != group_ || index.blocks != blocks_ || index.count != count_) readGroup(index, g);
    return entries_[i % kGroup];
  }

 private:
  static constexpr uint32_t kGroup = 32;
  static_assert(kIndexBlockEntries % kGroup == 0);
  void readGroup(const SampleIndex& index, uint32_t group);

  const IndexBlock* blocks_ = nullptr;
  uint32_t count_ = 0;
  uint32_t group_ = UINT32_MAX;
  SampleEntry entries_[kGroup];
};

// Packs entries given in file order into an index. Each entry's differences are taken as it comes;
// a full block is written with the widths its differences need, into host allocations sized by
// what the entries have taken so far.
class IndexPacker {
 public:
  // `index` must be empty; it takes what the packer allocates even when a call fails (release
  // it whatever the outcome).
  IndexPacker(const HostCallbacks& cb, SampleIndex& index) : cb_(cb), index_(index) {}
  IndexPacker(const IndexPacker&) = delete;
  IndexPacker& operator=(const IndexPacker&) = delete;

  // Room for up to `entries` entries; false when the block table cannot be allocated.
  bool reserve(uint32_t entries);
  // The display numbers of `trackId`'s entries, `count` of them by decode index, replace the packed
  // ones (display numbers settled after the entries were packed): they are copied into the index.
  // False when the copy cannot be allocated.
  bool setDisplayApart(uint32_t trackId, const uint32_t* display, uint32_t count);
  // Appends an entry (no more than reserved); false when a block's data cannot be allocated.
  // `slot` (below 256) should tell the entry's track apart from the others: the trak's place
  // among the movie's traks, say. Entries of other tracks may share it, at some cost.
  [[gnu::always_inline]] bool add(const SampleEntry& e, uint32_t slot) {
    // A full block whose data could not be allocated is tried again before anything is added.
    if (pendingCount_ == kIndexBlockEntries && !flush()) return false;
    const uint32_t k = pendingCount_;
    if (k == 0) startBlock(e);
    last_ = laneOfSlot_[slot];
    if (last_ >= laneCount_ || lanes_[last_].trackId != e.trackId) findLane(e, slot);
    const IndexLane& lane = lanes_[last_];
    lane_[k] = static_cast<uint8_t>(last_);
    const uint64_t displayResidual = residualOfDisplay(e);
    const bool self = e.syncOffset == e.offset;
    auto put = [&](IndexColumn c, uint64_t difference) {
      values_[c][k] = difference;
      bits_[c] |= difference;
    };
    put(kColumnOffset, e.offset - base_[kColumnOffset]);
    put(kColumnSize, zigzag(uint64_t{e.size} - base_[kColumnSize]));
    put(kColumnTag, uint64_t{last_} << kTagLaneShift | (self ? kTagSelfSync : 0) | (e.isSync != 0 ? kTagSync : 0));
    put(kColumnDecode, uint64_t{e.decodeIndex} - lane.base[kColumnDecode - kLaneBase]);
    put(kColumnTime, zigzag(residualOfTime(e, lane.duration) - lane.base[kColumnTime - kLaneBase]));
    put(kColumnDuration, zigzag(uint64_t{e.duration} - lane.base[kColumnDuration - kLaneBase]));
    put(kColumnComposition,
        zigzag(residualOfComposition(e, displayResidual, lane.duration) - lane.base[kColumnComposition - kLaneBase]));
    put(kColumnDisplay, zigzag(displayResidual - lane.base[kColumnDisplay - kLaneBase]));
    // The sync offset as a code: the entry's own, that of its lane's latest own, or its lane's
    // carried one; anything else is settled when the block is written.
    syncValue_[k] = e.syncOffset;
    if (self) {
      lastSelf_[last_] = static_cast<int32_t>(k);
      values_[kColumnSync][k] = k;
    } else {
      allSelf_ = false;
      const int32_t j = lastSelf_[last_];
      if (j >= 0 && values_[kColumnOffset][j] + base_[kColumnOffset] == e.syncOffset) {
        values_[kColumnSync][k] = static_cast<uint64_t>(j);
      } else if (!carried_[last_] || lanes_[last_].carry == e.syncOffset) {
        carried_[last_] = true;
        lanes_[last_].carry = e.syncOffset;
        values_[kColumnSync][k] = k;
      } else {
        unresolved_ = true;
      }
    }
    pendingCount_ = k + 1;
    return pendingCount_ < kIndexBlockEntries || flush();
  }
  // Writes the last block and sets the index's count; false as for add.
  bool finish();

 private:
  bool flush();
  void startBlock(const SampleEntry& e);
  void findLane(const SampleEntry& e, uint32_t slot);
  void settleSyncCodes();
  void* allocateOwned(size_t bytes);
  static uint64_t residualOfTime(const SampleEntry& e, uint32_t duration) {
    return static_cast<uint64_t>(e.decodeTime) - uint64_t{e.decodeIndex} * duration;
  }
  static uint64_t residualOfDisplay(const SampleEntry& e) {
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(e.displayIndex - e.decodeIndex)));
  }
  static uint64_t residualOfComposition(const SampleEntry& e, uint64_t displayResidual, uint32_t duration) {
    return static_cast<uint64_t>(e.compOffset) - displayResidual * duration;
  }
  uint8_t* space(size_t bytes);

  const HostCallbacks& cb_;
  SampleIndex& index_;
  uint32_t capacity_ = 0;
  uint32_t made_ = 0;
  uint32_t pendingCount_ = 0;
  uint8_t* slab_ = nullptr;  // the free part of the current data allocation
  size_t slabLeft_ = 0;
  uint64_t dataUsed_ = 0;  // bytes of data given to blocks
  // The block being made: its lanes, each entry's lane, sync offset and differences, each
  // column's or-ed differences, and the state of the sync codes.
  uint64_t base_[kBlockColumns] = {};
  IndexLane lanes_[kIndexBlockEntries];
  uint32_t laneCount_ = 0;
  uint32_t last_ = 0;  // the lane of the entry being added
  uint8_t laneOfSlot_[kIndexBlockEntries] = {};  // the lane of the latest track given each slot
  uint8_t lane_[kIndexBlockEntries] = {};
  uint64_t syncValue_[kIndexBlockEntries] = {};
  uint64_t values_[kIndexColumns][kIndexBlockEntries] = {};
  uint64_t bits_[kIndexColumns] = {};
  int32_t lastSelf_[kIndexBlockEntries] = {};  // per lane: its latest entry whose sync offset is its own
  bool carried_[kIndexBlockEntries] = {};      // per lane: whether its carry is taken
  bool allSelf_ = true;
  bool unresolved_ = false;  // a sync offset the codes above did not give
  bool syncCodes_ = true;
};

// Packs `entries` (in file order) into `index`, which must be empty. kNoMemory when an allocation
// fails (release the index in any case).
Result packSampleIndex(const SampleEntry* entries, uint32_t count, const HostCallbacks& cb, SampleIndex& index);

// Frees everything the index holds through `cb` and empties it.
void releaseSampleIndex(SampleIndex& index, const HostCallbacks& cb);

}  // namespace mp4demux
