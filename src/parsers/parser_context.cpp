// Reading machinery of a parser: buffers, reading-state set-up, refill, reposition, change of part.
#include "parsers/parser_context.h"

#include <algorithm>
#include <cstring>

#include "api/instance.h"
#include "api/messages.h"
#include "engine/file_demuxer.h"
#include "io/checked.h"
#include "parsers/unit_batch.h"

namespace mp4demux {

DeliveryScope::DeliveryScope(ParserContext& parser) : parser_(parser) {
  ++parser_.delivering_;
  ++parser_.owner_->delivering_;
}

DeliveryScope::~DeliveryScope() {
  --parser_.delivering_;
  --parser_.owner_->delivering_;
}

bool refusedWhileFed(ParserContext& parser, const char* message) {
  if (parser.delivering_ == 0) return false;
  parser.owner_->report(message);
  return true;
}

BitstreamBuffer* createBuffer(DemuxInstance& instance, uint32_t size) {
  auto* buffer = static_cast<BitstreamBuffer*>(instance.allocate(sizeof(BitstreamBuffer)));
  if (buffer == nullptr) {
    instance.report(msg::kParserBufferRecord, static_cast<int>(sizeof(BitstreamBuffer)));
    return nullptr;
  }
  std::memset(buffer, 0, sizeof(*buffer));
  buffer->capacity_ = size != 0 ? size : kDefaultBufferSize;
  buffer->windowPosition_ = -1;
  buffer->firstReadSeek_ = 0;
  buffer->data_ = static_cast<uint8_t*>(instance.allocate(buffer->capacity_));
  if (buffer->data_ == nullptr) {
    instance.report(msg::kFileBuffer, static_cast<int>(buffer->capacity_));
    instance.release(buffer);
    return nullptr;
  }
  return buffer;
}

void releaseBuffer(DemuxInstance& instance, BitstreamBuffer* buffer) {
  if (buffer == nullptr) return;
  instance.release(buffer->data_);
  instance.release(buffer);
}

int setUpReadingState(DemuxInstance& instance, ParserContext& parser, const uint8_t* settings, int32_t part,
                      bool headerReading) {
  std::memset(&parser, 0, sizeof(parser));
  if (settings != nullptr) std::memcpy(&parser.settings_, settings, kParserSettingsBytes);
  parser.owner_ = &instance;
  if (instance.streamMode()) {
    parser.buffer_ = instance.splitterBuffer_;
  } else {
    parser.buffer_ = createBuffer(instance, parser.bufferSizeSetting());
    if (parser.buffer_ == nullptr) {
      instance.report(msg::kBitstreamBuffer);
      return 1;
    }
  }
  if (parser.buffer_ != nullptr) parser.readPtr_ = parser.endPtr_ = parser.buffer_->data_;
  parser.splitList_ = instance.splitList_;
  parser.headerReading_ = headerReading ? 1 : 0;
  // The parser stands at offset 0 of its part.
  if (instance.files_ != nullptr && part >= 0 && part < instance.fileCount_)
    parser.position_ = instance.files_[part].start_;
  if (openPart(parser, part) != 0) {
    releaseReadingState(instance, parser);
    return 1;
  }
  return 0;
}

void releaseReadingState(DemuxInstance& instance, ParserContext& parser) {
  if (!instance.streamMode()) {
    releaseBuffer(instance, parser.buffer_);
    parser.buffer_ = nullptr;
    parser.readPtr_ = parser.endPtr_ = nullptr;
  }
  closePart(parser);
}

namespace {

FileEntry* currentEntry(ParserContext& parser) {
  DemuxInstance& inst = *parser.owner_;
  if (inst.files_ == nullptr || parser.currentPart_ < 0 || parser.currentPart_ >= inst.fileCount_)
    return nullptr;
  return &inst.files_[parser.currentPart_];
}

bool hasNextPart(const ParserContext& parser) {
  return parser.currentPart_ + 1 < parser.owner_->fileCount_;
}

int fail(ParserContext& parser) {
  parser.error_ = 1;
  return 1;
}

}  // namespace

// Bytes read right after a parser has been moved: several feeding windows, or box headers.
constexpr uint32_t kFirstReadAfterReposition = 65536;

int refill(ParserContext& parser, int64_t keep, uint32_t readCap) {
  BitstreamBuffer* buffer = parser.buffer_;
  if (buffer == nullptr || buffer->data_ == nullptr) return fail(parser);
  // Never keep more than is actually buffered (the move below must stay inside the data area).
  const uint32_t kept = keep <= 0
                            ? 0
                            : (static_cast<uint64_t>(keep) > parser.buffered() ? parser.buffered()
                                                                               : static_cast<uint32_t>(keep));
  if (kept != 0 && parser.readPtr_ != buffer->data_) std::memmove(buffer->data_, parser.readPtr_, kept);
  parser.readPtr_ = buffer->data_;
  parser.endPtr_ = buffer->data_ + kept;

  if (parser.headerReading_ && parser.splitList_) changePartForHeaderParser(parser);
  FileEntry* part = currentEntry(parser);
  if (part == nullptr || parser.position_ < part->start_) return fail(parser);

  const std::optional<uint64_t> relOpt = checkedAdd<uint64_t>(parser.position_ - part->start_, kept);
  if (!relOpt) return fail(parser);
  const uint64_t rel = *relOpt;
  uint64_t limit = part->size_;
  if (!parser.headerReading_) {
    // Host parsers stop at the end of the media data (mediaDataEnd_ + 1 wraps to 0 when unknown).
    const uint64_t mediaEnd = part->mediaDataEnd_ + 1;
    if (mediaEnd < limit) limit = mediaEnd;
  }
  uint32_t want = buffer->capacity_ - kept;
  if (readCap != 0 && readCap < want) want = readCap;
  if (rel >= limit) {
    want = 0;
  } else if (limit - rel < want) {
    want = static_cast<uint32_t>(limit - rel);
  }

  if (want == 0 && parser.headerReading_ && hasNextPart(parser) && kept == 0) {
    closePart(parser);
    if (openPart(parser, parser.currentPart_ + 1) != 0) return fail(parser);
  }
  if (want == 0) {
    // The kept bytes now start the data area: the window must say where they came from, or a
    // later re-read of the window (waking) would fetch other bytes than the ones buffered.
    if (kept != 0) buffer->windowPosition_ = static_cast<int64_t>(rel - kept);
    return 0;
  }

  buffer->windowPosition_ = static_cast<int64_t>(rel - kept);
  if (buffer->firstReadSeek_ != 0) {
    buffer->firstReadSeek_ = 0;
    if (!seekPart(parser, rel)) return fail(parser);
  }
  const uint32_t got = readPart(parser, buffer->data_ + kept, want);
  if (got == 0) return fail(parser);
  parser.endPtr_ = buffer->data_ + kept + got;
  return 0;
}

int reposition(ParserContext& parser, uint64_t position, uint32_t firstRead) {
  DemuxInstance& inst = *parser.owner_;
  parser.position_ = position;
  parser.error_ = 0;
  parser.end_ = 0;
  if (parser.pullMode()) discardPullUnits(parser);
  discardBatchUnits(parser);

  if (parser.splitList_ && inst.fileCount_ > 1) {
    int32_t found = -1;
    for (int32_t i = 0; i < inst.fileCount_; ++i) {
      const FileEntry& e = inst.files_[i];
      if (e.size_ != 0 && e.start_ <= position && position <= e.end_) {
        found = i;
        break;
      }
    }
    if (found < 0) {
      inst.report(msg::kPositionNotInList);
      return fail(parser);
    }
    // The part is opened again also when the parser has no handle on it: a change of part or an
    // earlier move that failed to open its part closed the one before it.
    if (found != parser.currentPart_ || (!inst.streamMode() && parser.fileHandle_ == 0)) {
      closePart(parser);
      if (openPart(parser, found) != 0) return fail(parser);
    }
  }
  FileEntry* part = currentEntry(parser);
  BitstreamBuffer* buffer = parser.buffer_;
  if (part == nullptr || buffer == nullptr || buffer->data_ == nullptr || position < part->start_)
    return fail(parser);
  const uint64_t rel = position - part->start_;

  // Inside the bytes the header reader already holds (but not in their last 3): no file access.
  if (parser.headerReading_ && buffer->windowPosition_ >= 0) {
    const uint64_t window = static_cast<uint64_t>(buffer->windowPosition_);
    const uint64_t held = static_cast<uint64_t>(parser.endPtr_ - buffer->data_);
    if (held >= 4 && rel >= window && rel - window <= held - 4) {
      parser.readPtr_ = buffer->data_ + (rel - window);
      return 0;
    }
  }
  parser.readPtr_ = parser.endPtr_;
  if (!seekPart(parser, rel)) return fail(parser);
  // A moved parser needs only the bytes right after the new position at first: a host parser its
  // first windows (a seek), the header reader a box header or a small box. Filling the whole
  // buffer first would make every seek, and every jump over a media data box, cost a full buffer
  // read. Later refills fill it as usual.
  return refill(parser, 0, firstRead != 0 ? firstRead : kFirstReadAfterReposition);
}

void changePartForHostParser(ParserContext& parser) {
  DemuxInstance& inst = *parser.owner_;
  FileEntry* part = currentEntry(parser);
  if (part == nullptr || parser.position_ < part->start_) return;
  // A part without samples (an initialisation segment before its media segments) is left at once.
  if (!part->withoutSamples_ && parser.position_ - part->start_ <= part->mediaDataEnd_) return;
  if (!hasNextPart(parser)) {
    parser.end_ = 1;
    return;
  }
  closePart(parser);
  const int32_t next = parser.currentPart_ + 1;
  if (openPart(parser, next) != 0) {
    parser.error_ = 1;
    return;
  }
  FileEntry& entry = inst.files_[next];
  if (entry.engine_ == nullptr || !isOk(entry.engine_->resetParser(parser.engineParser_))) {
    inst.report(msg::kResetParser);
    return;
  }
  const std::optional<uint64_t> target = checkedAdd(entry.start_, entry.mediaDataOffset_);
  if (!target) {
    parser.error_ = 1;
    return;
  }
  static_cast<void>(reposition(parser, *target));
}

void changePartForHeaderParser(ParserContext& parser) {
  FileEntry* part = currentEntry(parser);
  if (part == nullptr || parser.position_ <= part->end_) return;
  if (!hasNextPart(parser)) {
    parser.end_ = 1;
    return;
  }
  closePart(parser);
  if (openPart(parser, parser.currentPart_ + 1) != 0) parser.error_ = 1;
}

Result FileListSource::bind(ParserContext* parser) {
  if (parser == nullptr) return Result::kInvalidArgument;
  parser_ = parser;
  return Result::kOk;
}

uint64_t FileListSource::totalSize() {
  if (parser_ == nullptr) return 0;
  const FileEntry* part = currentEntry(*parser_);
  return part != nullptr ? part->size_ : 0;
}

Result FileListSource::readAt(uint8_t* dst, uint32_t count, uint64_t offset, uint32_t* got) {
  if (got != nullptr) *got = 0;
  if (parser_ == nullptr || got == nullptr) return Result::kInvalidArgument;
  const FileEntry* part = currentEntry(*parser_);
  if (part == nullptr) return Result::kInvalidArgument;
  const std::optional<uint64_t> target = checkedAdd(part->start_, offset);
  // Whether the read carries on from the bytes held (a sequential walk) or jumps elsewhere.
  const BitstreamBuffer* buffer = parser_->buffer_;
  const bool continues = buffer != nullptr && buffer->windowPosition_ >= 0 &&
                         offset >= static_cast<uint64_t>(buffer->windowPosition_) &&
                         offset - static_cast<uint64_t>(buffer->windowPosition_) <=
                             static_cast<uint64_t>(parser_->endPtr_ - buffer->data_);
  // The fetch brings at least this read's bytes.
  const uint32_t fetch =
      fetchSize_ != 0 && !(fetchAfterJumpOnly_ && continues) ? std::max(fetchSize_, count) : 0;
  if (!target || reposition(*parser_, *target, fetch) != 0) return Result::kInvalidArgument;
  if (count == 0 || dst == nullptr) return Result::kInvalidArgument;
  uint32_t done = 0;
  while (done < count) {
    if (parser_->buffered() == 0) {
      const int32_t before = parser_->currentPart_;
      // A read larger than what the first fetch brought goes on with fetches of the same size
      // (or of the rest of the read, when that is larger).
      if (refill(*parser_, 0, fetch != 0 ? std::max(fetch, count - done) : 0) != 0) break;
      // Refill gives nothing at the end of the last part; at the end of an earlier part it moves
      // on to the next one, and the next pass reads there.
      if (parser_->buffered() == 0 && parser_->currentPart_ == before) break;
      if (parser_->buffered() == 0) continue;
    }
    const uint32_t n = std::min(count - done, parser_->buffered());
    std::memcpy(dst + done, parser_->readPtr_, n);
    parser_->readPtr_ += n;
    parser_->position_ += n;
    done += n;
  }
  *got = done;
  return done > 0 ? Result::kOk : Result::kInvalidArgument;
}

Result FileListSource::seekTo(uint64_t offset) {
  if (parser_ == nullptr) return Result::kInvalidArgument;
  const FileEntry* part = currentEntry(*parser_);
  if (part == nullptr) return Result::kInvalidArgument;
  const std::optional<uint64_t> target = checkedAdd(part->start_, offset);
  if (!target || reposition(*parser_, *target) != 0) return Result::kInvalidArgument;
  return Result::kOk;
}

}  // namespace mp4demux
