#include "parsers/deliverer.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "api/instance.h"
#include "api/messages.h"
#include "io/checked.h"
#include "parsers/parser_context.h"
#include "parsers/parser_ops.h"
#include "parsers/pull_fifo.h"
#include "parsers/unit_batch.h"

namespace mp4demux {
namespace {

// The PCM parameters of stream `n` in the part the parser is in: its record there, matched by the
// stream's track id. A later part of a split list may hold the track at another position (and
// another track at this one); a part without it gives the catalogue's own record.
const stream_info_struct& pcmRecord(const DemuxInstance& instance, const ParserContext& parser, int32_t n) {
  const uint32_t trackId = instance.streamInfo_[n].track_id;
  const FileEntry& part = instance.files_[parser.currentPart_];
  if (part.streams_[n].info_.track_id == trackId) return part.streams_[n].info_;
  for (int32_t k = 0; k < part.streamCount_ && k < kMaxStreams; ++k)
    if (part.streams_[k].info_.track_id == trackId) return part.streams_[k].info_;
  return instance.streamInfo_[n];
}

// The unit detail fields: numbers and positions over all parts, the sample's times and flags.
void fillDetails(const DemuxInstance& instance, const ParserContext& parser, const ParserStreamSlot& slot,
                 const UnitDescription& piece, bool timed, unit_info_struct& unit) {
  static_assert(UnitDescription::kSync == MP4DMUX_UNIT_SYNC && UnitDescription::kFirstPiece == MP4DMUX_UNIT_FIRST &&
                UnitDescription::kLastPiece == MP4DMUX_UNIT_LAST && UnitDescription::kInserted == MP4DMUX_UNIT_INSERTED &&
                UnitDescription::kCutShort == MP4DMUX_UNIT_CUT_SHORT);
  const bool inserted = (piece.flags & UnitDescription::kInserted) != 0;
  const uint64_t before =
      samplesBeforePart(instance, slot.streamNumber_, piece.trackId, parser.currentPart_);
  unit.sample_number = inserted ? UINT64_MAX : before + piece.sampleNumber;
  unit.dts = timed && piece.dts != kNoTime ? piece.dts : -1;
  unit.sample_pos = instance.files_[parser.currentPart_].start_ + piece.samplePosition;
  unit.sample_duration = piece.duration;
  unit.unit_flags = piece.flags;
}

}  // namespace

Result Mp4Deliverer::bind(ParserContext* parser, int32_t slot, bool active) {
  if (parser == nullptr) return Result::kInvalidArgument;
  parser_ = parser;
  instance_ = nullptr;
  slot_ = slot;
  active_ = active ? 1 : 0;
  return Result::kOk;
}

Result Mp4Deliverer::bindDummy(DemuxInstance* instance) {
  if (instance == nullptr) return Result::kInvalidArgument;
  parser_ = nullptr;
  instance_ = instance;
  slot_ = -1;
  active_ = 0;
  return Result::kOk;
}

Result Mp4Deliverer::deliver(const UnitDescription& piece) {
  const uint8_t* data = piece.data;
  const uint32_t size = piece.size;
  if (parser_ == nullptr || slot_ < 0 || slot_ >= kParserStreamSlots || data == nullptr)
    return Result::kInvalidArgument;
  if (!active_) return Result::kOk;
  ParserContext& parser = *parser_;
  ParserStreamSlot& slot = parser.streams_[slot_];
  if (slot.bufstream_ == nullptr) return Result::kOk;
  DemuxInstance& instance = *parser.owner_;
  // A delivery failed earlier in this feeding step: the engine goes on after a refused inserted
  // header (decoder configuration, ADTS header, AMR magic) with the sample itself, which without
  // its header would reach the host as a damaged stream, and would be reported a second time.
  if (parser.error_) return Result::kRefused;

  // Every field written one by one: a clear of the whole record first becomes a string
  // instruction whose start-up costs more than the rest of this function, once per piece. The
  // record is packed, so the fields below cover all of its bytes.
  static_assert(offsetof(unit_info_struct, reserved1) + sizeof(unit_info_struct::reserved1) ==
                sizeof(unit_info_struct));
  unit_info_struct unit;
  unit.data = nullptr;
  unit.length = size;
  unit.flags = 0;
  unit.window_pos = parser.position_;
  unit.chunk_pos = parser.position_;
  // Later pieces of a sample carry kNoTime; negative times (samples before the one sought) are
  // unknown as well.
  const bool timed = piece.pts >= 0 && piece.pts != kNoTime;
  unit.pts = timed ? piece.pts : -1;
  unit.bits_per_sample = 0;
  unit.channels = 0;
  unit.is_96k = 0;
  unit.sample_number = 0;
  unit.dts = 0;
  unit.sample_pos = 0;
  unit.sample_duration = 0;
  unit.unit_flags = 0;
  unit.reserved0 = 0;
  if (instance.extensionsOn(MP4DMUX_EXT_TRACKS)) fillDetails(instance, parser, slot, piece, timed, unit);
  unit.end_of_stream = 0;
  unit.pcm_length = 0;
  std::memset(unit.reserved1, 0, sizeof unit.reserved1);
  if (timed && slot.pcm_) {
    const stream_info_struct& info = pcmRecord(instance, parser, slot.streamNumber_);
    unit.flags = MP4DMUX_PCM_UNIT_FLAGS;
    unit.bits_per_sample = info.bits_per_sample;
    unit.channels = info.channels;
    unit.is_96k = info.sample_rate == 96000 ? 1 : 0;
    unit.pcm_length = size;
  }

  // A batch read takes the pieces itself; the streams' bufstreams see nothing of it.
  if (batchReading(parser)) return takeBatchPiece(parser, slot.streamNumber_, unit, data, size);

  // Neither copy writes through the pointer it is given.
  uint8_t* bytes = const_cast<uint8_t*>(data);
  const bool pull = parser.pullMode() && parser.streamFifo_ != nullptr && parser.unitsFifo_ != nullptr;
  bufstream_struct* target = pull ? &parser.streamFifo_->writer_ : slot.bufstream_;
  // A host table without a copy entry takes nothing: the same failure as a short copy.
  if (target->copy == nullptr || target->copy(target, bytes, size) != size) {
    instance.report(msg::kCopyStream, static_cast<int>(size));
    parser.error_ = 1;
    return Result::kRefused;
  }
  constexpr uint32_t kRecordSize = sizeof(unit_info_struct);
  if (pull) {
    bufstream_struct& units = parser.unitsFifo_->writer_;
    if (units.copy(&units, reinterpret_cast<uint8_t*>(&unit), kRecordSize) != kRecordSize) {
      instance.report(msg::kCopyUnits, static_cast<int>(kRecordSize));
      parser.error_ = 1;
      return Result::kRefused;
    }
  } else if (slot.bufstream_->info != nullptr) {
    (void)slot.bufstream_->info(slot.bufstream_, 0, kUnitInfoId, &unit, kRecordSize);
  }
  return Result::kOk;
}

Mp4Deliverer* createDummyDeliverer(DemuxInstance& instance) {
  auto* dummy = new (std::nothrow) Mp4Deliverer();
  if (dummy != nullptr && isError(dummy->bindDummy(&instance))) {
    delete dummy;
    return nullptr;
  }
  return dummy;
}

void destroyDeliverer(Mp4Deliverer* deliverer) { delete deliverer; }

}  // namespace mp4demux
