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

// The bytes that hold every difference whose bits, or-ed together, are `bits`.
uint8_t widthFor(uint64_t bits) {
  return static_cast<uint8_t>((std::bit_width(bits) + 7) / 8);
}

// Writes all 8 bytes: the bytes past the difference's width belong to the entries and columns
// written after it (or to the slack after the last), which overwrite them.
void writeDifference(uint8_t* to, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(to, &v, sizeof v);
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
    // Sized for the entries still to come at the bytes an entry has taken so far (about 12 before
    // the first block), a little over: the last allocation is not much larger than what it holds.
    const double perEntry = made_ > 0 ? static_cast<double>(dataUsed_) / made_ : 12.0;
    const double wanted = static_cast<double>(capacity_ - made_) * perEntry * 1.0625 + 1024;
    const size_t size = std::max(bytes, wanted >= kLargestSlab ? kLargestSlab : std::max(kFirstSlab, static_cast<size_t>(wanted)));
    slab_ = static_cast<uint8_t*>(allocateOwned(size));
    if (slab_ == nullptr) return nullptr;
    slabLeft_ = size;
  }
  uint8_t* p = slab_;
  dataUsed_ += bytes;
  slab_ += bytes;
  slabLeft_ -= bytes;
  return p;
}

bool IndexPacker::flush() {
  const uint32_t n = pendingCount_;
  if (n == 0) return true;
  pendingCount_ = 0;
  IndexBlock out;
  IndexLane* const lanes = lanes_;
  uint32_t laneCount = 0;
  uint32_t last = 0;
  // Each field of each entry as its difference from the base (the block's or its lane's first
  // value); the bits of all differences of a column, or-ed, give the column's width. The
  // arithmetic wraps: a value comes back exactly whatever it is.
  uint64_t bits[kIndexColumns] = {};
  out.base[kColumnOffset] = pending_[0].offset;
  out.base[kColumnSize] = pending_[0].size;
  for (uint32_t k = 0; k < n; ++k) {
    const SampleEntry& e = pending_[k];
    const uint64_t displayResidual =
        static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(e.displayIndex - e.decodeIndex)));
    if (laneCount == 0 || lanes[last].trackId != e.trackId) {
      // Lanes: the block's tracks, in the order they first appear.
      last = 0;
      while (last < laneCount && lanes[last].trackId != e.trackId) ++last;
      if (last == laneCount) {
        IndexLane& lane = lanes[laneCount++];
        lane = IndexLane{};
        lane.trackId = e.trackId;
        lane.duration = e.duration;
        lane.base[kColumnDecode - kColumnDecode] = e.decodeIndex;
        lane.base[kColumnTime - kColumnDecode] = static_cast<uint64_t>(e.decodeTime) - uint64_t{e.decodeIndex} * e.duration;
        lane.base[kColumnDuration - kColumnDecode] = e.duration;
        lane.base[kColumnComposition - kColumnDecode] = static_cast<uint64_t>(e.compOffset) - displayResidual * e.duration;
        lane.base[kColumnDisplay - kColumnDecode] = displayResidual;
      }
    }
    const IndexLane& lane = lanes[last];
    lane_[k] = static_cast<uint8_t>(last);
    const uint64_t time = static_cast<uint64_t>(e.decodeTime) - uint64_t{e.decodeIndex} * lane.duration;
    const bool self = e.syncOffset == e.offset;
    auto put = [&](IndexColumn c, uint64_t difference) {
      values_[c][k] = difference;
      bits[c] |= difference;
    };
    put(kColumnOffset, e.offset - out.base[kColumnOffset]);
    put(kColumnSize, zigzag(uint64_t{e.size} - out.base[kColumnSize]));
    put(kColumnTag, uint64_t{last} << kTagLaneShift | (self ? kTagSelfSync : 0) | (e.isSync != 0 ? kTagSync : 0));
    put(kColumnDecode, uint64_t{e.decodeIndex} - lane.base[kColumnDecode - kColumnDecode]);
    put(kColumnTime, zigzag(time - lane.base[kColumnTime - kColumnDecode]));
    put(kColumnDuration, zigzag(uint64_t{e.duration} - lane.base[kColumnDuration - kColumnDecode]));
    put(kColumnComposition, zigzag(static_cast<uint64_t>(e.compOffset) - displayResidual * lane.duration -
                                   lane.base[kColumnComposition - kColumnDecode]));
    put(kColumnDisplay, zigzag(displayResidual - lane.base[kColumnDisplay - kColumnDecode]));
  }

  // Sync offsets: as codes when each is its own offset, another entry's offset or its lane's
  // single carried value; otherwise as differences from the first that is not an entry's own.
  uint64_t* const sync = values_[kColumnSync];
  bool allSelf = true;
  bool codes = true;
  {
    int32_t lastSelf[kIndexBlockEntries];
    bool carried[kIndexBlockEntries];
    std::fill(lastSelf, lastSelf + laneCount, -1);
    std::fill(carried, carried + laneCount, false);
    for (uint32_t k = 0; k < n && codes; ++k) {
      const SampleEntry& e = pending_[k];
      const uint32_t l = lane_[k];
      if (e.syncOffset == e.offset) {
        lastSelf[l] = static_cast<int32_t>(k);
        sync[k] = k;
        continue;
      }
      allSelf = false;
      if (lastSelf[l] >= 0 && pending_[lastSelf[l]].offset == e.syncOffset) {
        sync[k] = static_cast<uint64_t>(lastSelf[l]);
      } else if (!carried[l] || lanes[l].carry == e.syncOffset) {
        carried[l] = true;
        lanes[l].carry = e.syncOffset;
        sync[k] = k;
      } else {
        uint32_t j = 0;
        while (j < n && pending_[j].offset != e.syncOffset) ++j;
        if (j == n) codes = false;
        sync[k] = j;
      }
    }
  }
  if (codes) {
    bits[kColumnSync] = allSelf ? 0 : 0xff;
  } else {
    uint32_t first = 0;
    while (pending_[first].syncOffset == pending_[first].offset) ++first;  // one is not: codes failed
    out.base[kColumnSync] = pending_[first].syncOffset;
    bits[kColumnSync] = 0;
    // Entries whose tag gives their sync offset take the base, which widens nothing.
    for (uint32_t k = 0; k < n; ++k) {
      const SampleEntry& e = pending_[k];
      sync[k] = e.syncOffset != e.offset ? zigzag(e.syncOffset - out.base[kColumnSync]) : 0;
      bits[kColumnSync] |= sync[k];
    }
  }
  out.syncCodes = codes ? 1 : 0;

  size_t bytes = size_t{laneCount} * sizeof(IndexLane);
  for (uint32_t c = 0; c < kIndexColumns; ++c) {
    out.width[c] = widthFor(bits[c]);
    out.at[c] = static_cast<uint16_t>(bytes);
    bytes += size_t{n} * out.width[c];
  }
  uint8_t* const data = space(bytes + kReadSlack);
  if (data == nullptr) return false;
  std::memcpy(data, lanes, size_t{laneCount} * sizeof(IndexLane));
  for (uint32_t c = 0; c < kIndexColumns; ++c) {
    const uint32_t w = out.width[c];
    if (w == 0) continue;
    const uint64_t* const v = values_[c];
    uint8_t* to = data + out.at[c];
    for (uint32_t k = 0; k < n; ++k, to += w) writeDifference(to, v[k]);
  }
  std::memset(data + bytes, 0, kReadSlack);
  out.data = data;
  out.laneCount = static_cast<uint8_t>(laneCount - 1);
  index_.blocks[made_ / kIndexBlockEntries] = out;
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
