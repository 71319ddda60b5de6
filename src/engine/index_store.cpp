#include "engine/index_store.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <optional>

#include "io/checked.h"
#include "io/page_advice.h"

namespace mp4demux {

namespace {

// Each host allocation of the index starts with this header, which chains it to the one before.
struct Owned {
  Owned* next;
  uint64_t bytes;
};
static_assert(sizeof(Owned) % alignof(IndexLane) == 0, "what follows the header stays aligned");

constexpr size_t kFirstSlab = size_t{4} << 10;
constexpr size_t kLargestSlab = size_t{64} << 20;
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
    // Sized for the entries still to come at the bytes an entry has taken so far, a little over,
    // so that the last allocation is not much larger than what it holds. The first holds an eighth
    // of the entries at 12 bytes each (most indexes take 10 to 13), which measures the rest.
    const double perEntry = made_ > 0 ? static_cast<double>(dataUsed_) / made_ : 12.0 / 8;
    const double wanted = static_cast<double>(capacity_ - made_) * perEntry * 1.0625 + 1024;
    // Never more than the entries would take in full: what an index ever asked of the host.
    const double largest =
        std::max<double>(kFirstSlab, std::min<double>(kLargestSlab, double{sizeof(SampleEntry)} * capacity_));
    const size_t size = std::max(bytes, static_cast<size_t>(std::clamp<double>(wanted, kFirstSlab, largest)));
    slab_ = static_cast<uint8_t*>(allocateOwned(size));
    if (slab_ == nullptr) return nullptr;
    // Every page of it is written once, in order, right now.
    adviseLargeBlock(slab_, size);
    slabLeft_ = size;
  }
  uint8_t* p = slab_;
  dataUsed_ += bytes;
  slab_ += bytes;
  slabLeft_ -= bytes;
  return p;
}

void IndexPacker::startBlock(const SampleEntry& e) {
  base_[kColumnOffset] = e.offset;
  base_[kColumnSize] = e.size;
  laneCount_ = 0;
  allSelf_ = true;
  unresolved_ = false;
  for (uint64_t& b : bits_) b = 0;
}

void IndexPacker::findLane(const SampleEntry& e, uint32_t slot) {
  last_ = 0;
  while (last_ < laneCount_ && lanes_[last_].trackId != e.trackId) ++last_;
  laneOfSlot_[slot] = static_cast<uint8_t>(last_);
  if (last_ < laneCount_) return;
  // The block's tracks, in the order they first appear; each lane's bases are its first entry's.
  IndexLane& lane = lanes_[laneCount_++];
  lane = IndexLane{};
  lane.trackId = e.trackId;
  lane.duration = e.duration;
  const uint64_t display = residualOfDisplay(e);
  lane.base[kColumnDecode - kLaneBase] = e.decodeIndex;
  lane.base[kColumnTime - kLaneBase] = residualOfTime(e, e.duration);
  lane.base[kColumnDuration - kLaneBase] = e.duration;
  lane.base[kColumnComposition - kLaneBase] = residualOfComposition(e, display, e.duration);
  lane.base[kColumnDisplay - kLaneBase] = display;
  lastSelf_[last_] = -1;
  carried_[last_] = false;
}

// Sync offsets that are neither an entry's own, nor its lane's latest own, nor its lane's carried
// one: as the code of any entry of the block whose offset it is, or, failing that, every sync
// offset of the block as its difference from the first that is not an entry's own.
void IndexPacker::settleSyncCodes() {
  const uint32_t n = pendingCount_;
  const uint64_t* const offset = values_[kColumnOffset];
  uint64_t* const sync = values_[kColumnSync];
  uint32_t first = n;
  for (uint32_t k = 0; k < n; ++k) {
    if (syncValue_[k] == offset[k] + base_[kColumnOffset]) continue;
    if (first == n) first = k;
    // What the entry's code says now (an unresolved entry's is left from before) may already hold.
    const IndexLane& lane = lanes_[lane_[k]];
    const bool coded = sync[k] == k ? carried_[lane_[k]] && lane.carry == syncValue_[k]
                                    : sync[k] < n && offset[sync[k]] + base_[kColumnOffset] == syncValue_[k];
    if (coded) continue;
    uint32_t j = 0;
    while (j < n && offset[j] + base_[kColumnOffset] != syncValue_[k]) ++j;
    if (j == n) {
      syncCodes_ = false;
      break;
    }
    sync[k] = j;
  }
  if (syncCodes_) return;
  base_[kColumnSync] = syncValue_[first];
  bits_[kColumnSync] = 0;
  // Entries whose tag gives their sync offset take the base, which widens nothing.
  for (uint32_t k = 0; k < n; ++k) {
    const bool own = syncValue_[k] == offset[k] + base_[kColumnOffset];
    sync[k] = own ? 0 : zigzag(syncValue_[k] - base_[kColumnSync]);
    bits_[kColumnSync] |= sync[k];
  }
}

bool IndexPacker::flush() {
  const uint32_t n = pendingCount_;
  if (n == 0) return true;
  syncCodes_ = true;
  if (unresolved_) settleSyncCodes();
  if (syncCodes_) bits_[kColumnSync] = allSelf_ ? 0 : 0xff;

  IndexBlock out;
  for (uint32_t c = 0; c < kBlockColumns; ++c) out.base[c] = base_[c];
  out.syncCodes = syncCodes_ ? 1 : 0;
  size_t bytes = size_t{laneCount_} * sizeof(IndexLane);
  for (uint32_t c = 0; c < kIndexColumns; ++c) {
    out.width[c] = widthFor(bits_[c]);
    out.at[c] = static_cast<uint16_t>(bytes);
    bytes += size_t{n} * out.width[c];
  }
  uint8_t* const data = space(bytes + kReadSlack);
  if (data == nullptr) return false;
  std::memcpy(data, lanes_, size_t{laneCount_} * sizeof(IndexLane));
  for (uint32_t c = 0; c < kIndexColumns; ++c) {
    const uint32_t w = out.width[c];
    if (w == 0) continue;
    const uint64_t* const v = values_[c];
    uint8_t* to = data + out.at[c];
    for (uint32_t k = 0; k < n; ++k, to += w) writeDifference(to, v[k]);
  }
  std::memset(data + bytes, 0, kReadSlack);
  out.data = data;
  out.laneCount = static_cast<uint8_t>(laneCount_ - 1);
  index_.blocks[made_ / kIndexBlockEntries] = out;
  made_ += n;
  pendingCount_ = 0;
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

namespace {

// The entries [k0, k0 + n) of block b into `out`, but for the display numbers and sync offsets.
// Time, duration and composition columns that are all zero in the block (a constant frame rate's)
// are not read: Zero* say which.
template <bool ZeroTime, bool ZeroDuration, bool ZeroComposition>
void readEntries(const IndexBlock& b, uint32_t k0, uint32_t n, SampleEntry* out) {
  const IndexLane* const lanes = b.lanes();
  ColumnReader column(b, k0);
  for (uint32_t k = 0; k < n; ++k) {
    SampleEntry& e = out[k];
    const uint32_t tag = static_cast<uint32_t>(column.next(kColumnTag));
    const IndexLane& lane = lanes[tag >> kTagLaneShift];
    e.offset = b.offsetFrom(column.next(kColumnOffset));
    e.size = b.sizeFrom(column.next(kColumnSize));
    e.trackId = lane.trackId;
    e.isSync = static_cast<uint8_t>(tag & kTagSync);
    e.decodeIndex = decodeFrom(lane, column.next(kColumnDecode));
    e.decodeTime = timeFrom(lane, ZeroTime ? 0 : column.next(kColumnTime), e.decodeIndex);
    e.duration = durationFrom(lane, ZeroDuration ? 0 : column.next(kColumnDuration));
    const uint64_t display = displayResidualFrom(lane, column.next(kColumnDisplay));
    e.compOffset = compositionFrom(lane, ZeroComposition ? 0 : column.next(kColumnComposition), display);
  }
}

using ReadEntries = void (*)(const IndexBlock&, uint32_t, uint32_t, SampleEntry*);
constexpr ReadEntries kReadEntries[8] = {
    readEntries<false, false, false>, readEntries<true, false, false>, readEntries<false, true, false>,
    readEntries<true, true, false>,   readEntries<false, false, true>, readEntries<true, false, true>,
    readEntries<false, true, true>,   readEntries<true, true, true>,
};

}  // namespace

void IndexCursor::readGroup(const SampleIndex& index, uint32_t group) {
  blocks_ = index.blocks;
  count_ = index.count;
  group_ = group;
  const uint32_t first = group * kGroup;
  const IndexBlock& b = index.blocks[first / kIndexBlockEntries];
  const uint32_t zero = (b.width[kColumnTime] == 0 ? 1 : 0) | (b.width[kColumnDuration] == 0 ? 2 : 0) |
                        (b.width[kColumnComposition] == 0 ? 4 : 0);
  kReadEntries[zero](b, first % kIndexBlockEntries, std::min(kGroup, index.count - first), entries_);
}

Result packSampleIndex(const SampleEntry* entries, uint32_t count, const HostCallbacks& callbacks,
                       SampleIndex& index) {
  const HostCallbacks cb = callbacks.withDefaults();
  std::unique_ptr<IndexPacker> packer(new (std::nothrow) IndexPacker(cb, index));
  if (!packer || !packer->reserve(count)) return Result::kNoMemory;
  for (uint32_t i = 0; i < count; ++i)
    if (!packer->add(entries[i], entries[i].trackId % kIndexBlockEntries)) return Result::kNoMemory;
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
