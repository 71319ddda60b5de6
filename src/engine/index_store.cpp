#include "engine/index_store.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <optional>

#include "io/checked.h"

namespace mp4demux {

namespace {

// Each host allocation of the index starts with this header, which chains it to the one before.
struct Owned {
  Owned* next;
  uint64_t bytes;
};
static_assert(sizeof(Owned) % alignof(IndexLane) == 0, "what follows the header stays aligned");

constexpr size_t kFirstSlab = size_t{4} << 10;
constexpr size_t kLargestSlab = size_t{4} << 20;
constexpr size_t kReadSlack = 8;  // a difference is read as 8 bytes whatever its width

// The bytes that hold every difference up to `span`.
uint8_t widthFor(uint64_t span) {
  return static_cast<uint8_t>((std::bit_width(span) + 7) / 8);
}

void writeDifference(uint8_t* to, uint64_t v, uint32_t width) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(to, &v, width);
}

}  // namespace

void* IndexPacker::allocateOwned(size_t bytes) {
  const std::optional<size_t> total = checkedAdd(bytes, sizeof(Owned));
  if (!total) return nullptr;
  Owned* o = static_cast<Owned*>(cb_.allocate(cb_.userData, *total));
  if (o == nullptr) return nullptr;
  o->next = static_cast<Owned*>(index_.owned);
  o->bytes = *total;
  index_.owned = o;
  index_.bytes += *total;
  return o + 1;
}

bool IndexPacker::reserve(uint32_t entries) {
  capacity_ = entries;
  // About 12 bytes an entry: the first data allocation holds a small index whole.
  nextSlab_ = std::clamp<size_t>(size_t{entries} * 12 + 1024, kFirstSlab, kLargestSlab);
  if (entries == 0) return true;
  const size_t blocks = (size_t{entries} + kIndexBlockEntries - 1) / kIndexBlockEntries;
  const std::optional<size_t> bytes = checkedMul(blocks, sizeof(IndexBlock));
  void* p = bytes ? allocateOwned(*bytes) : nullptr;
  if (p == nullptr) return false;
  index_.blocks = static_cast<IndexBlock*>(p);
  return true;
}

uint8_t* IndexPacker::space(size_t bytes) {
  bytes = (bytes + 7) & ~size_t{7};
  if (slabLeft_ < bytes) {
    const size_t size = std::max(bytes, nextSlab_);
    nextSlab_ = std::min(nextSlab_ * 2, kLargestSlab);
    slab_ = static_cast<uint8_t*>(allocateOwned(size));
    if (slab_ == nullptr) return nullptr;
    slabLeft_ = size;
  }
  uint8_t* p = slab_;
  slab_ += bytes;
  slabLeft_ -= bytes;
  return p;
}

bool IndexPacker::flush() {
  const uint32_t n = pendingCount_;
  if (n == 0) return true;
  pendingCount_ = 0;

  // Lanes: the block's tracks, in the order they first appear.
  IndexLane lanes[kIndexBlockEntries];
  uint32_t laneCount = 0;
  uint32_t last = 0;
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t id = pending_[k].trackId;
    if (laneCount == 0 || lanes[last].trackId != id) {
      last = 0;
      while (last < laneCount && lanes[last].trackId != id) ++last;
      if (last == laneCount) {
        lanes[laneCount] = IndexLane{};
        lanes[laneCount].trackId = id;
        lanes[laneCount].duration = pending_[k].duration;
        ++laneCount;
      }
    }
    lane_[k] = static_cast<uint8_t>(last);
  }

  // Each field as the value its difference is taken of. The arithmetic wraps: a value comes back
  // exactly whatever it is.
  uint64_t* const offset = values_[kColumnOffset];
  for (uint32_t k = 0; k < n; ++k) {
    const SampleEntry& e = pending_[k];
    const IndexLane& lane = lanes[lane_[k]];
    const bool self = e.syncOffset == e.offset;
    offset[k] = e.offset;
    values_[kColumnSize][k] = e.size;
    values_[kColumnTag][k] = uint64_t{lane_[k]} << kTagLaneShift | (self ? kTagSelfSync : 0) |
                             (e.isSync != 0 ? kTagSync : 0);
    values_[kColumnDecode][k] = e.decodeIndex;
    values_[kColumnTime][k] = static_cast<uint64_t>(e.decodeTime) - uint64_t{e.decodeIndex} * lane.duration;
    values_[kColumnDuration][k] = e.duration;
    values_[kColumnComposition][k] = static_cast<uint64_t>(e.compOffset);
    values_[kColumnDisplay][k] =
        static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(e.displayIndex - e.decodeIndex)));
  }

  // Sync offsets: as codes when each is its own offset, another entry's offset or its lane's
  // single carried value; otherwise as values.
  IndexBlock block;
  uint64_t* const sync = values_[kColumnSync];
  bool allSelf = true;
  bool codes = true;
  {
    int32_t lastSelf[kIndexBlockEntries];
    bool carried[kIndexBlockEntries] = {};
    std::fill(lastSelf, lastSelf + laneCount, -1);
    for (uint32_t k = 0; k < n && codes; ++k) {
      const SampleEntry& e = pending_[k];
      const uint32_t l = lane_[k];
      if (e.syncOffset == e.offset) {
        lastSelf[l] = static_cast<int32_t>(k);
        sync[k] = k;
        continue;
      }
      allSelf = false;
      if (lastSelf[l] >= 0 && offset[lastSelf[l]] == e.syncOffset) {
        sync[k] = static_cast<uint64_t>(lastSelf[l]);
      } else if (!carried[l] || lanes[l].carry == e.syncOffset) {
        carried[l] = true;
        lanes[l].carry = e.syncOffset;
        sync[k] = k;
      } else {
        const uint64_t* const j = std::find(offset, offset + n, e.syncOffset);
        if (j == offset + n) codes = false;
        sync[k] = static_cast<uint64_t>(j - offset);
      }
    }
  }
  if (!codes) {
    uint64_t fill = 0;
    for (uint32_t k = 0; k < n; ++k) {
      if (pending_[k].syncOffset != pending_[k].offset) {
        fill = pending_[k].syncOffset;
        break;
      }
    }
    // Entries whose tag gives their sync offset take a value that widens nothing.
    for (uint32_t k = 0; k < n; ++k) sync[k] = pending_[k].syncOffset != pending_[k].offset ? pending_[k].syncOffset : fill;
  }
  block.syncCodes = codes ? 1 : 0;

  // Bases and widths: the least value (as signed) of the block or lane, and the bytes of the
  // largest difference.
  size_t bytes = size_t{laneCount} * sizeof(IndexLane);
  for (uint32_t c = 0; c < kIndexColumns; ++c) {
    const uint64_t* const v = values_[c];
    uint64_t span = 0;
    if (c == kColumnTag) {
      span = *std::max_element(v, v + n);
    } else if (c == kColumnSync && codes) {
      span = allSelf ? 0 : 0xff;
    } else if (c < kBlockColumns) {
      int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
      for (uint32_t k = 0; k < n; ++k) {
        lo = std::min(lo, static_cast<int64_t>(v[k]));
        hi = std::max(hi, static_cast<int64_t>(v[k]));
      }
      block.base[c] = static_cast<uint64_t>(lo);
      span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    } else {
      int64_t lo[kIndexBlockEntries], hi[kIndexBlockEntries];
      std::fill(lo, lo + laneCount, std::numeric_limits<int64_t>::max());
      std::fill(hi, hi + laneCount, std::numeric_limits<int64_t>::min());
      for (uint32_t k = 0; k < n; ++k) {
        lo[lane_[k]] = std::min(lo[lane_[k]], static_cast<int64_t>(v[k]));
        hi[lane_[k]] = std::max(hi[lane_[k]], static_cast<int64_t>(v[k]));
      }
      for (uint32_t l = 0; l < laneCount; ++l) {
        lanes[l].base[c - kColumnDecode] = static_cast<uint64_t>(lo[l]);
        span = std::max(span, static_cast<uint64_t>(hi[l]) - static_cast<uint64_t>(lo[l]));
      }
    }
    block.width[c] = widthFor(span);
    block.at[c] = static_cast<uint16_t>(bytes);
    bytes += size_t{n} * block.width[c];
  }

  uint8_t* const data = space(bytes + kReadSlack);
  if (data == nullptr) return false;
  std::memcpy(data, lanes, size_t{laneCount} * sizeof(IndexLane));
  for (uint32_t c = 0; c < kIndexColumns; ++c) {
    const uint32_t w = block.width[c];
    if (w == 0) continue;
    const uint64_t* const v = values_[c];
    uint8_t* to = data + block.at[c];
    const bool perLane = c >= kColumnDecode;
    const bool raw = c == kColumnTag || (c == kColumnSync && codes);
    for (uint32_t k = 0; k < n; ++k, to += w) {
      const uint64_t base = raw ? 0 : perLane ? lanes[lane_[k]].base[c - kColumnDecode] : block.base[c];
      writeDifference(to, v[k] - base, w);
    }
  }
  std::memset(data + bytes, 0, kReadSlack);
  block.data = data;
  block.laneCount = static_cast<uint8_t>(laneCount - 1);
  index_.blocks[made_ / kIndexBlockEntries] = block;
  made_ += n;
  return true;
}

bool IndexPacker::finish() {
  if (!flush()) return false;
  index_.count = made_;
  return true;
}

bool IndexPacker::setDisplayApart(uint32_t trackId, const uint32_t* display, uint32_t count) {
  const std::optional<size_t> bytes = checkedMul(size_t{count}, sizeof(uint32_t));
  uint32_t* const copy = bytes ? static_cast<uint32_t*>(allocateOwned(*bytes)) : nullptr;
  if (copy == nullptr) return false;
  std::copy(display, display + count, copy);
  const uint32_t blocks = (made_ + kIndexBlockEntries - 1) / kIndexBlockEntries;
  for (uint32_t b = 0; b < blocks; ++b) {
    IndexBlock& block = index_.blocks[b];
    // The packer made the lanes: it may still write them.
    IndexLane* const lanes = reinterpret_cast<IndexLane*>(const_cast<uint8_t*>(block.data));
    for (uint32_t l = 0; l <= block.laneCount; ++l)
      if (lanes[l].trackId == trackId) lanes[l].display = copy;
  }
  return true;
}

Result packSampleIndex(const SampleEntry* entries, uint32_t count, const HostCallbacks& callbacks,
                       SampleIndex& index) {
  const HostCallbacks cb = callbacks.withDefaults();
  std::unique_ptr<IndexPacker> packer(new (std::nothrow) IndexPacker(cb, index));
  if (!packer || !packer->reserve(count)) return Result::kNoMemory;
  for (uint32_t i = 0; i < count; ++i)
    if (!packer->add(entries[i])) return Result::kNoMemory;
  return packer->finish() ? Result::kOk : Result::kNoMemory;
}

void releaseSampleIndex(SampleIndex& index, const HostCallbacks& callbacks) {
  const HostCallbacks cb = callbacks.withDefaults();
  for (Owned* o = static_cast<Owned*>(index.owned); o != nullptr;) {
    Owned* const next = o->next;
    cb.free(cb.userData, o);
    o = next;
  }
  index = SampleIndex{};
}

}  // namespace mp4demux
