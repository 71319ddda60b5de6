#include "engine/sample_dispatcher.h"

#include <algorithm>

#include "io/checked.h"

namespace mp4demux {
namespace {

// One past the entry's last byte; an entry whose end does not fit in 64 bits saturates, so that
// it can never be reached by a file position and its bytes are passed over as a gap.
uint64_t entryEnd(const SampleEntry& e) {
  return checkedAdd<uint64_t>(e.offset, e.size).value_or(UINT64_MAX);
}

int64_t addSaturating(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

}  // namespace

SampleDispatcher::SampleDispatcher(const SampleIndex* index, const TrackList* tracks,
                                   const ParserOptions& options)
    : index_(index), tracks_(tracks), options_(options) {}

Result SampleDispatcher::feedData(uint64_t position, uint8_t* data, uint32_t length,
                                  uint32_t* consumed) {
  uint32_t remaining = length;
  auto pass = [&](uint32_t k) {
    position += k;
    data += k;
    remaining -= k;
    *consumed += k;
  };
  if (!index_ || current_ >= index_->count) {
    *consumed += length;
    return Result::kOk;
  }
  while (remaining > 0) {
    const SampleEntry& e = cursor_.at(*index_, current_);
    const uint64_t end = entryEnd(e);
    // An empty sample at the position itself is still ahead: it goes out however the data was
    // cut into windows, including right after the sample before it.
    if (end < position || (end == position && e.size != 0)) {
      // Already behind us (as after a reposition to a later sample): nothing is consumed.
      if (++current_ >= index_->count) {
        pass(remaining);
        return Result::kOk;
      }
      continue;
    }
    if (position < e.offset) {
      // Bytes that belong to no sample (box headers, padding, other data) are passed over.
      const uint64_t gap = e.offset - position;
      if (gap >= remaining) {
        pass(remaining);
        return emptyAtFileEnd(position, data);
      }
      pass(static_cast<uint32_t>(gap));
    }
    const bool first = position == e.offset;
    const uint64_t bytesToEnd = end - position;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(bytesToEnd, remaining));
    if (TrackContext* t = takerOf(e, position)) {
      uint32_t taken = 0;
      const bool atFileEnd = fileSize_ != 0 && position + n >= fileSize_;
      const Result r =
          deliverPiece(e, *t, data, n, n == bytesToEnd || atFileEnd, first, &taken, bytesToEnd);
      pass(taken);
      if (position >= end) ++current_;
      if (r != Result::kOk) return r;
      if (n != 0) return emptyAtFileEnd(position, data);
      // An empty sample took nothing: go on, so that the call still makes progress (a call that
      // takes nothing tells the host to offer a larger window).
      if (current_ >= index_->count) {
        pass(remaining);
        return Result::kOk;
      }
      continue;
    }
    pass(n);
    if (position >= end && ++current_ >= index_->count) {
      pass(remaining);
      return Result::kOk;
    }
  }
  return emptyAtFileEnd(position, data);
}

// No window can start at the end of the file, so the empty samples that lie there go out with the
// file's last bytes.
Result SampleDispatcher::emptyAtFileEnd(uint64_t position, uint8_t* data) {
  if (fileSize_ == 0 || position != fileSize_) return Result::kOk;
  while (current_ < index_->count) {
    const SampleEntry& e = cursor_.at(*index_, current_);
    if (e.size != 0 || e.offset != position) break;
    ++current_;
    if (TrackContext* t = takerOf(e, position)) {
      uint32_t taken = 0;
      const Result r = deliverPiece(e, *t, data, 0, true, true, &taken, 0);
      if (r != Result::kOk) return r;
    }
  }
  return Result::kOk;
}

TrackContext* SampleDispatcher::takerOf(const SampleEntry& e, uint64_t position) const {
  TrackContext* t = tracks_ ? tracks_->findById(e.trackId) : nullptr;
  const bool takes = t && t->enabled() && t->startPosition() <= position && t->sink() && t->sink()->isActive();
  return takes ? t : nullptr;
}

Result SampleDispatcher::deliverPiece(const SampleEntry& e, TrackContext& t, uint8_t* data,
                                      uint32_t n, bool lastPiece, bool first, uint32_t* taken,
                                      uint64_t leftInSample) {
  *taken = 0;
  const TickScale& scale = t.tickScale();
  UnitDescription unit;
  unit.trackId = e.trackId;
  unit.sampleNumber = e.decodeIndex;
  unit.samplePosition = e.offset;
  unit.duration = scale.ticks32(e.duration);
  unit.flags = e.isSync ? UnitDescription::kSync : 0;
  if (fileSize_ != 0 && entryEnd(e) > fileSize_) unit.flags |= UnitDescription::kCutShort;
  if (first) {
    unit.flags |= UnitDescription::kFirstPiece;
    unit.pts = scale.ticks(addSaturating(e.presentationTime(), t.timeBase()));
    unit.dts = scale.ticks(addSaturating(e.decodeTime, t.timeBase()));
  }
  Emitter out(unit, *t.sink(), leftInSample);
  const Conversion& conversion = t.conversion();
  if (first) out.insertFirst(&conversion, &t, &e);
  return conversion.deliverData(t, Piece{e, data, n, first, lastPiece, leftInSample}, out, taken);
}

}  // namespace mp4demux
