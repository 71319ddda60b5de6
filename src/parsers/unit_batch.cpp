#include "parsers/unit_batch.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "api/instance.h"
#include "api/messages.h"
#include "parsers/parser_context.h"
#include "parsers/parser_ops.h"
#include "parsers/parser_slots.h"

namespace mp4demux {

// A trivial type: calloc'ed, its blocks grown with realloc.
struct UnitBatch {
  // The caller's array and buffer, for the read now running.
  mp4dmux_unit_record* out_;
  uint32_t outMax_;
  uint32_t outCount_;
  uint8_t* dst_;
  uint32_t dstSize_;
  uint32_t dstUsed_;
  uint8_t active_;
  // Set once a unit of this read did not fit: every later one is kept too, so that the order holds.
  uint8_t spilling_;
  // Units kept for the next read: their bytes back to back, their records with offsets into them.
  uint8_t* keptBytes_;
  size_t keptBytesCapacity_;
  size_t keptBytesUsed_;
  mp4dmux_unit_record* kept_;
  size_t keptCapacity_;
  size_t keptCount_;
  size_t keptNext_;
  // The unit being put together, in the caller's buffer or among the kept bytes.
  uint8_t open_;
  uint8_t openKept_;
  uint8_t haveDetails_;
  size_t openStart_;
  mp4dmux_unit_record current_;
};

namespace {

// The kept store never holds more than one feeding step and one sample beyond a read, but its
// offsets travel in 32-bit record fields: a store that would pass them is refused.
constexpr size_t kMaxKeptBytes = std::numeric_limits<uint32_t>::max();

// Grows a block to hold at least `need` elements of `size` bytes (doubling); false when it cannot.
// The block exists afterwards even for a need of 0, so that copies of 0 bytes have a place too.
bool reserve(void*& block, size_t& capacity, size_t need, size_t size) {
  if (need <= capacity && block != nullptr) return true;
  size_t grown = capacity < 64 ? 64 : capacity;
  while (grown < need) {
    if (grown > std::numeric_limits<size_t>::max() / 2) return false;
    grown *= 2;
  }
  if (grown > std::numeric_limits<size_t>::max() / size) return false;
  void* p = std::realloc(block, grown * size);
  if (p == nullptr) return false;
  block = p;
  capacity = grown;
  return true;
}

bool reserveKeptBytes(UnitBatch& b, size_t need) {
  if (need > kMaxKeptBytes) return false;
  void* block = b.keptBytes_;
  const bool ok = reserve(block, b.keptBytesCapacity_, need, 1);
  b.keptBytes_ = static_cast<uint8_t*>(block);
  return ok;
}

bool reserveKeptRecords(UnitBatch& b, size_t need) {
  void* block = b.kept_;
  const bool ok = reserve(block, b.keptCapacity_, need, sizeof(mp4dmux_unit_record));
  b.kept_ = static_cast<mp4dmux_unit_record*>(block);
  return ok;
}

void clearKept(UnitBatch& b) {
  b.keptBytesUsed_ = 0;
  b.keptCount_ = 0;
  b.keptNext_ = 0;
}

void startUnit(UnitBatch& b, int32_t stream) {
  b.open_ = 1;
  b.haveDetails_ = 0;
  std::memset(&b.current_, 0, sizeof b.current_);
  b.current_.stream_number = stream;
  b.current_.pts = -1;
  b.current_.dts = -1;
  // No record left in the caller's array: the unit waits for the next read.
  if (b.outCount_ >= b.outMax_) b.spilling_ = 1;
  b.openKept_ = b.spilling_;
  b.openStart_ = b.openKept_ ? b.keptBytesUsed_ : b.dstUsed_;
}

// The open unit's bytes grow by `size`; false when the kept store cannot take them.
bool appendBytes(UnitBatch& b, const uint8_t* data, uint32_t size) {
  const uint32_t have = b.current_.length;
  if (!b.openKept_) {
    if (size <= b.dstSize_ - b.dstUsed_) {
      std::memcpy(b.dst_ + b.dstUsed_, data, size);
      b.dstUsed_ += size;
      b.current_.length = have + size;
      return true;
    }
    // It outgrows the caller's buffer: what it has so far moves to the kept store.
    if (!reserveKeptBytes(b, b.keptBytesUsed_ + have)) return false;
    std::memcpy(b.keptBytes_ + b.keptBytesUsed_, b.dst_ + b.openStart_, have);
    b.openStart_ = b.keptBytesUsed_;
    b.keptBytesUsed_ += have;
    b.dstUsed_ -= have;
    b.openKept_ = 1;
    b.spilling_ = 1;
  }
  if (!reserveKeptBytes(b, b.keptBytesUsed_ + size)) return false;
  std::memcpy(b.keptBytes_ + b.keptBytesUsed_, data, size);
  b.keptBytesUsed_ += size;
  b.current_.length = have + size;
  return true;
}

// Closes the open unit into the caller's array or the kept records; false when they cannot grow.
bool finishUnit(UnitBatch& b) {
  b.open_ = 0;
  b.current_.offset = static_cast<uint32_t>(b.openStart_);  // both stores stay below 2^32
  if (!b.openKept_) {
    b.out_[b.outCount_++] = b.current_;
    return true;
  }
  if (!reserveKeptRecords(b, b.keptCount_ + 1)) return false;
  b.kept_[b.keptCount_++] = b.current_;
  return true;
}

// Copies kept units into the caller's array and buffer while both have room. The count written,
// or -1 when the first one is larger than the whole buffer (it stays kept).
int32_t handOutKept(DemuxInstance& instance, UnitBatch& b) {
  while (b.keptNext_ < b.keptCount_ && b.outCount_ < b.outMax_) {
    mp4dmux_unit_record record = b.kept_[b.keptNext_];
    if (record.length > b.dstSize_ - b.dstUsed_) {
      if (b.outCount_ != 0) break;
      instance.report(msg::kUnitTooLarge, static_cast<int>(record.stream_number),
                      static_cast<unsigned>(record.length), static_cast<unsigned>(b.dstSize_));
      return -1;
    }
    std::memcpy(b.dst_ + b.dstUsed_, b.keptBytes_ + record.offset, record.length);
    record.offset = b.dstUsed_;
    b.dstUsed_ += record.length;
    b.out_[b.outCount_++] = record;
    ++b.keptNext_;
  }
  if (b.keptNext_ == b.keptCount_) clearKept(b);
  return static_cast<int32_t>(b.outCount_);
}

UnitBatch* batchOf(DemuxInstance& instance, ParserContext& parser) {
  if (parser.batch_ == nullptr) {
    parser.batch_ = static_cast<UnitBatch*>(std::calloc(1, sizeof(UnitBatch)));
    if (parser.batch_ == nullptr) instance.report(msg::kUnitBatchMemory, static_cast<unsigned>(sizeof(UnitBatch)));
  }
  return parser.batch_;
}

}  // namespace

int32_t readUnits(DemuxInstance& instance, int32_t number, mp4dmux_unit_record* records, uint32_t maxRecords,
                  uint8_t* buffer, uint32_t bufferSize) {
  // The units are put together from the pieces' details, which only the tracks extension fills.
  if (!instance.extensionsOn(MP4DMUX_EXT_TRACKS)) {
    instance.report(msg::kReadUnitsNeedsTracks);
    return -1;
  }
  if (instance.refusedInsideDelivery(msg::kReadUnitsInDelivery)) return -1;
  ParserContext* parser = checkedParser(instance, number);
  if (parser == nullptr) return -1;
  if (parser->pullMode()) {
    instance.report(msg::kReadUnitsPullMode);
    return -1;
  }
  if (parser->sleeping_) {
    instance.report(msg::kSleeping);
    return -1;
  }
  if (records == nullptr || maxRecords == 0) {
    instance.report(msg::kReadUnitsNoRecords);
    return -1;
  }
  if (buffer == nullptr || bufferSize == 0) {
    instance.report(msg::kReadUnitsNoBuffer);
    return -1;
  }
  UnitBatch* batch = batchOf(instance, *parser);
  if (batch == nullptr) return -1;
  UnitBatch& b = *batch;
  b.out_ = records;
  // The count is returned as an int32_t.
  b.outMax_ = maxRecords < static_cast<uint32_t>(std::numeric_limits<int32_t>::max())
                  ? maxRecords
                  : static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
  b.outCount_ = 0;
  b.dst_ = buffer;
  b.dstSize_ = bufferSize;
  b.dstUsed_ = 0;
  b.spilling_ = 0;
  // What the last read kept comes first; the parser is fed again only once all of it is out, and
  // then fills what room is left.
  if (b.keptNext_ < b.keptCount_) {
    if (handOutKept(instance, b) < 0) return -1;
    if (b.keptNext_ < b.keptCount_ || b.outCount_ >= b.outMax_) return static_cast<int32_t>(b.outCount_);
  }
  if (parser->error_) return b.outCount_ != 0 ? static_cast<int32_t>(b.outCount_) : -1;

  bool failed = false;
  {
    const DeliveryScope delivering(*parser);
    b.active_ = 1;
    // A unit begun is always finished within the read (a sample's pieces come one feeding step
    // after another), so no read ends between the pieces of one.
    while (b.open_ || (!b.spilling_ && b.outCount_ < b.outMax_)) {
      if (parser->error_) {
        failed = true;
        break;
      }
      if (parser->end_) {
        // The file ends inside the sample: what there is of it.
        if (b.open_ && !finishUnit(b)) {
          instance.report(msg::kUnitBatchMemory, static_cast<unsigned>(sizeof(mp4dmux_unit_record)));
          failed = true;
        }
        break;
      }
      if (feedParser(*parser) < 0) {
        failed = true;
        break;
      }
    }
    b.active_ = 0;
  }
  if (failed) {
    // Nothing of a failed read is handed out, and nothing half made is kept.
    b.open_ = 0;
    clearKept(b);
    return -1;
  }
  if (b.outCount_ == 0 && b.keptNext_ < b.keptCount_) return handOutKept(instance, b);
  return static_cast<int32_t>(b.outCount_);
}

bool batchReading(const ParserContext& parser) { return parser.batch_ != nullptr && parser.batch_->active_ != 0; }

Result takeBatchPiece(ParserContext& parser, int32_t stream, const unit_info_struct& unit, const uint8_t* data,
                      uint32_t size) {
  UnitBatch& b = *parser.batch_;
  DemuxInstance& instance = *parser.owner_;
  bool ok = true;
  // A sample's pieces come back to back: a piece of another stream, or the header or first piece
  // of another sample, closes whatever is open.
  const bool another = (unit.unit_flags & (MP4DMUX_UNIT_INSERTED | MP4DMUX_UNIT_FIRST)) != 0 && b.haveDetails_;
  if (b.open_ && (b.current_.stream_number != stream || another)) ok = finishUnit(b);
  if (ok && !b.open_) startUnit(b, stream);
  if (ok && static_cast<uint64_t>(b.current_.length) + size > std::numeric_limits<uint32_t>::max()) ok = false;
  if (ok) ok = appendBytes(b, data, size);
  if (!ok) {
    instance.report(msg::kUnitBatchMemory, static_cast<unsigned>(size));
    parser.error_ = 1;
    return Result::kRefused;
  }
  mp4dmux_unit_record& u = b.current_;
  const uint8_t flags = unit.unit_flags;
  if ((flags & MP4DMUX_UNIT_INSERTED) != 0) {
    u.unit_flags |= MP4DMUX_UNIT_INSERTED;
    return Result::kOk;
  }
  u.unit_flags |= flags & MP4DMUX_UNIT_CUT_SHORT;
  if ((flags & MP4DMUX_UNIT_FIRST) != 0 || !b.haveDetails_) {
    b.haveDetails_ = 1;
    u.pts = unit.pts;
    u.dts = unit.dts;
    u.sample_number = unit.sample_number;
    u.sample_pos = unit.sample_pos;
    u.sample_duration = unit.sample_duration;
    u.unit_flags = static_cast<uint8_t>((u.unit_flags & (MP4DMUX_UNIT_INSERTED | MP4DMUX_UNIT_CUT_SHORT)) |
                                        (flags & (MP4DMUX_UNIT_SYNC | MP4DMUX_UNIT_FIRST)));
  }
  if ((flags & MP4DMUX_UNIT_LAST) != 0) {
    if ((u.unit_flags & MP4DMUX_UNIT_FIRST) != 0) u.unit_flags |= MP4DMUX_UNIT_LAST;
    if (!finishUnit(b)) {
      instance.report(msg::kUnitBatchMemory, static_cast<unsigned>(sizeof(mp4dmux_unit_record)));
      parser.error_ = 1;
      return Result::kRefused;
    }
  }
  return Result::kOk;
}

void discardBatchUnits(ParserContext& parser) {
  UnitBatch* b = parser.batch_;
  // A change of part inside a read moves the parser too; the units made so far are whole and stay.
  if (b == nullptr || b->active_) return;
  clearKept(*b);
  b->open_ = 0;
}

void releaseUnitBatch(ParserContext& parser) {
  UnitBatch* b = parser.batch_;
  if (b == nullptr) return;
  std::free(b->keptBytes_);
  std::free(b->kept_);
  std::free(b);
  parser.batch_ = nullptr;
}

}  // namespace mp4demux
