// Pull mode: the host fetches units one at a time through the info entry of its bufstream; the
// deliverer has queued their bytes in the stream fifo and their descriptions in the units fifo.
#include <cstring>

#include "api/instance.h"
#include "parsers/deliverer.h"
#include "parsers/parser_context.h"
#include "parsers/parser_ops.h"
#include "parsers/pull_fifo.h"

namespace mp4demux {
namespace {

constexpr uint32_t kRecordSize = sizeof(unit_info_struct);
// The largest piece the stream fifo always serves contiguously: its pad + 1.
constexpr uint32_t kMaxPiece = kStreamFifoPad + 1;

void fillEndRecord(void* record) {
  unit_info_struct end;
  std::memset(&end, 0, sizeof end);
  end.end_of_stream = 1;
  std::memcpy(record, &end, kRecordSize);
}

void releasePending(ParserContext& parser) {
  if (parser.pendingLength_ != 0 && parser.streamFifo_ != nullptr)
    (void)parser.streamFifo_->ring_->release(parser.pendingLength_);
  parser.pendingLength_ = 0;
}

}  // namespace

void discardPullUnits(ParserContext& parser) {
  if (parser.streamFifo_ == nullptr || parser.unitsFifo_ == nullptr) return;
  releasePending(parser);
  PullFifo& units = *parser.unitsFifo_->ring_;
  PullFifo& bytes = *parser.streamFifo_->ring_;
  while (const uint8_t* u = units.readRequest(kRecordSize)) {
    unit_info_struct record;
    std::memcpy(&record, u, kRecordSize);
    (void)bytes.release(record.length);
    (void)units.release(kRecordSize);
  }
  // Bytes without a description (a unit whose description could not be queued, or a short copy)
  // would put every later unit out of step: nothing of the old position may stay.
  (void)bytes.release(bytes.stored());
  (void)units.release(units.stored());
}

int pullUnit(bufstream_struct* bs, uint32_t, uint32_t id, void* record, uint32_t size) {
  if (bs == nullptr || bs->owner == nullptr) return -1;
  auto& parser = *static_cast<ParserContext*>(bs->owner);
  if (id != kUnitInfoId || record == nullptr || size != kRecordSize) return -1;
  if (parser.streamFifo_ == nullptr || parser.unitsFifo_ == nullptr) return -1;
  // A sleeping parser has no data area to read into.
  if (parser.sleeping_) return -1;
  releasePending(parser);
  if (parser.end_) {
    fillEndRecord(record);
    return 0;
  }
  PullFifo& units = *parser.unitsFifo_->ring_;
  PullFifo& bytes = *parser.streamFifo_->ring_;
  uint8_t* u = units.readRequest(kRecordSize);
  while (u == nullptr) {
    if (parser.error_ || parser.end_) break;
    if (feedParser(parser) < 0) return -1;
    u = units.readRequest(kRecordSize);
  }
  if (u == nullptr) {
    if (!parser.end_) return -1;
    fillEndRecord(record);
    return 0;
  }
  unit_info_struct unit;
  std::memcpy(&unit, u, kRecordSize);
  if (unit.length > kMaxPiece) {
    // Handed out in pieces: the rest of the unit stays queued, its length and position moved on
    // past this piece. The piece itself carries the position it starts at (so pieces of one
    // unit carry successive positions, the first the unit's own).
    uint8_t* data = bytes.readRequest(kMaxPiece);
    if (data == nullptr) return -1;
    unit_info_struct rest = unit;
    rest.length -= kMaxPiece;
    rest.chunk_pos += kMaxPiece;
    std::memcpy(u, &rest, kRecordSize);
    parser.pendingLength_ = kMaxPiece;
    unit.data = data;
    unit.length = kMaxPiece;
  } else {
    (void)units.release(kRecordSize);
    uint8_t* data = bytes.readRequest(unit.length);
    if (data == nullptr) return -1;
    parser.pendingLength_ = unit.length;
    unit.data = data;
  }
  std::memcpy(record, &unit, kRecordSize);
  return 0;
}

}  // namespace mp4demux
