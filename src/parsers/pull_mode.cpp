// Pull mode: the host fetches units one at a time through the info entry of its bufstream; the
// deliverer has queued their bytes in the stream fifo and their descriptions in the units fifo.
#include <cstring>
#include <mutex>

#include "api/instance.h"
#include "api/messages.h"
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

// The registry of the host tables that pull routines serve, over all instances: a host table
// outlives neither its parser nor its stream in the library's eyes, yet the table keeps our
// routine and the parser's address after either is gone. The links live in the parser records;
// the lock is held only while the list is changed or searched, because instances may be used from
// separate threads.
std::mutex registryLock;
PullLink* registryHead = nullptr;

// The parser the table's pull routine may serve: the table is registered, for the parser the table
// names. Null for a table whose stream was removed or whose parser was released.
ParserContext* registeredPullParser(const bufstream_struct* table) {
  const std::lock_guard<std::mutex> lock(registryLock);
  for (const PullLink* link = registryHead; link != nullptr; link = link->next_)
    if (link->table_ == table && link->parser_ == table->owner) return link->parser_;
  return nullptr;
}

}  // namespace

void registerPullTable(ParserContext& parser, bufstream_struct* table) {
  unregisterPullTable(parser);
  if (table == nullptr) return;
  const std::lock_guard<std::mutex> lock(registryLock);
  PullLink& link = parser.pullLink_;
  link.table_ = table;
  link.parser_ = &parser;
  link.prev_ = nullptr;
  link.next_ = registryHead;
  if (registryHead != nullptr) registryHead->prev_ = &link;
  registryHead = &link;
}

void unregisterPullTable(ParserContext& parser) {
  PullLink& link = parser.pullLink_;
  if (link.table_ == nullptr) return;
  const std::lock_guard<std::mutex> lock(registryLock);
  if (link.prev_ != nullptr)
    link.prev_->next_ = link.next_;
  else
    registryHead = link.next_;
  if (link.next_ != nullptr) link.next_->prev_ = link.prev_;
  link = PullLink{};
}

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
  if (bs == nullptr) return -1;
  // The owner word is only trusted when the registry knows it: it may name a released parser.
  ParserContext* const owner = registeredPullParser(bs);
  if (owner == nullptr) return -1;
  ParserContext& parser = *owner;
  if (id != kUnitInfoId || record == nullptr || size != kRecordSize) return -1;
  if (parser.streamFifo_ == nullptr || parser.unitsFifo_ == nullptr) return -1;
  // A sleeping parser is refused as a push is: it has no data area to read into.
  if (parser.sleeping_) return -1;
  if (parser.owner_->refusedInsideDelivery(msg::kPullInDelivery)) return -1;
  const DeliveryScope delivering(parser);
  releasePending(parser);
  // The end record comes once nothing is queued any more: units queued before the parser reached
  // its end (by pushes of the same parser) are still handed out first.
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
    // The detail flags follow the pieces: only the first starts the sample, only the last can end
    // it (both are 0 without the extensions).
    rest.unit_flags = static_cast<uint8_t>(rest.unit_flags & ~MP4DMUX_UNIT_FIRST);
    unit.unit_flags = static_cast<uint8_t>(unit.unit_flags & ~MP4DMUX_UNIT_LAST);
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
