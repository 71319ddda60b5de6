// The push loop and the parser's idle states: each push feeds a window of the read buffer to the
// current part's engine parser until it takes something.
#include <cstdint>
#include <limits>
#include <optional>

#include "api/instance.h"
#include "api/messages.h"
#include "engine/file_demuxer.h"
#include "io/checked.h"
#include "parsers/parser_context.h"
#include "parsers/parser_ops.h"
#include "parsers/parser_slots.h"

namespace mp4demux {
namespace {

constexpr uint64_t kWindowStep = 16384;

// At the end of the parser's data: each added stream whose samples the file does not hold whole is
// told so once, with the first sample concerned counted over all parts.
void reportTruncation(DemuxInstance& instance, ParserContext& parser) {
  const FileEntry& part = instance.files_[parser.currentPart_];
  if (part.engine_ == nullptr) return;
  for (int32_t n = 0; n < instance.fileInfo_.num_streams && n < kParserStreamSlots; ++n) {
    ParserStreamSlot& slot = parser.streams_[n];
    if (slot.bufstream_ == nullptr || slot.truncationReported_) continue;
    const uint32_t trackId = instance.streamInfo_[n].track_id;
    const Truncation t = part.engine_->truncation(trackId);
    if (t.missing == 0) continue;
    slot.truncationReported_ = 1;
    const unsigned long long before = samplesBeforePart(instance, n, trackId, parser.currentPart_);
    const unsigned long long sample = before + t.firstSample;
    if (t.present != 0)
      instance.warn(msg::kEndsInsideSample, n, sample, static_cast<unsigned long long>(t.present), t.size,
                    static_cast<unsigned long long>(t.missing));
    else
      instance.warn(msg::kEndsBeforeSample, n, sample, static_cast<unsigned long long>(t.missing));
  }
}

// What a sleeping parser gives up: its file handle and its buffer's data area.
void dropFileAndData(DemuxInstance& instance, ParserContext& parser) {
  closePart(parser);
  instance.release(parser.buffer_->data_);
  parser.buffer_->data_ = nullptr;
}

}  // namespace

int feedParser(ParserContext& parser) {
  DemuxInstance& instance = *parser.owner_;
  // The change of part belongs to every feeding step, the pull routine's included: without it a
  // pull-mode parser on a split list would end with its first part.
  if (parser.splitList_ && !parser.error_ && !parser.end_) changePartForHostParser(parser);
  // A last part without samples (an initialisation segment) has nothing to read.
  if (!parser.end_ && parser.currentPart_ == instance.fileCount_ - 1 &&
      instance.files_[parser.currentPart_].withoutSamples_) {
    parser.end_ = 1;
    return 0;
  }
  // 64-bit so that growing the window can never wrap; it never exceeds the buffer's capacity.
  uint64_t window = kWindowStep;
  // The last pass offered every buffered byte and the engine took none of them.
  bool offeredAll = false;
  for (;;) {
    if (parser.error_ || parser.end_) return 0;
    if (parser.buffered() < window) {
      // A piece the engine cannot cut even from a window as large as the whole buffer. (A buffer
      // smaller than the first window of 16384 bytes lands here at once: such buffers are kept
      // unusable rather than fed smaller windows.)
      if (window > parser.buffer_->capacity_) return -1;
      const uint32_t had = parser.buffered();
      if (refill(parser, had) != 0) return -1;
      // Everything readable (up to the read limit of the part) was offered and nothing more came:
      // no larger window can ever be offered, so this push fails like a piece larger than the
      // buffer. No mark is set: a size update that raises the read limit lets pushing go on.
      if (offeredAll && parser.buffered() == had) return -1;
    }
    if (parser.buffered() < window) window = parser.buffered();
    if (window == 0) {
      reportTruncation(instance, parser);
      parser.end_ = 1;
      continue;
    }
    const FileEntry& part = instance.files_[parser.currentPart_];
    if (part.engine_ == nullptr) return -1;
    if (isError(part.engine_->ensureIndex())) {
      instance.report(msg::kSampleIndexMemory);
      return -1;
    }
    uint32_t consumed = 0;
    const Result r = part.engine_->feedData(parser.engineParser_, parser.position_ - part.start_,
                                            parser.readPtr_, static_cast<uint32_t>(window),
                                            &consumed);
    if (r != Result::kOk) return -1;
    if (consumed > window) return -1;  // an engine never takes more than it was given
    if (consumed == 0) {
      offeredAll = window == parser.buffered();
      window += kWindowStep;
      continue;
    }
    // The result is an int: a window beyond its range cannot be reported as consumed bytes.
    if (consumed > static_cast<uint32_t>(std::numeric_limits<int>::max())) return -1;
    parser.readPtr_ += consumed;
    parser.position_ += consumed;
    return static_cast<int>(consumed);
  }
}

int push(DemuxInstance& instance, int32_t number) {
  if (instance.refusedInsideDelivery(msg::kPushInDelivery)) return -1;
  ParserContext* parser = checkedParser(instance, number);
  if (parser == nullptr) return -1;
  if (parser->sleeping_) {
    instance.report(msg::kSleeping);
    return -1;
  }
  if (parser->error_) return -1;
  if (parser->end_) return 0;
  const DeliveryScope delivering(*parser);
  return feedParser(*parser);
}

int sleepParser(DemuxInstance& instance, int32_t number) {
  ParserContext* parser = checkedParser(instance, number);
  if (parser == nullptr) return 1;
  if (refusedWhileFed(*parser, msg::kSleepInDelivery)) return 1;
  if (parser->fileHandle_ == 0) return 0;
  dropFileAndData(instance, *parser);
  parser->sleeping_ = 1;
  return 0;
}

int wakeParser(DemuxInstance& instance, int32_t number) {
  ParserContext* parser = checkedParser(instance, number);
  if (parser == nullptr) return 1;
  if (instance.streamMode()) {
    parser->sleeping_ = 0;
    return 0;
  }
  // Waking a parser that is awake changes nothing.
  if (!parser->sleeping_) return 0;
  BitstreamBuffer& buffer = *parser->buffer_;
  // Opening the part forgets the window position, which is what the buffer is rebuilt from.
  const int64_t window = buffer.windowPosition_;
  if (openPart(*parser, parser->currentPart_) != 0) return 1;
  buffer.windowPosition_ = window;
  const uint64_t partStart = instance.files_[parser->currentPart_].start_;
  // Every failure below leaves the parser asleep as it was: no handle, no data area.
  auto backToSleep = [&]() {
    dropFileAndData(instance, *parser);
    buffer.windowPosition_ = window;
    return 1;
  };
  buffer.data_ = static_cast<uint8_t*>(instance.allocate(buffer.capacity_));
  if (buffer.data_ == nullptr) {
    instance.report(msg::kFileBuffer, static_cast<int>(buffer.capacity_));
    return backToSleep();
  }
  if (window >= 0) {
    // The read pointer keeps its offset from the start of the data area, which the position
    // gives back: position = part start + window position + offset.
    const uint64_t windowStart = partStart + static_cast<uint64_t>(window);
    if (parser->position_ < windowStart) return backToSleep();
    const uint64_t offset = parser->position_ - windowStart;
    if (!seekPart(*parser, static_cast<uint64_t>(window))) return backToSleep();
    const uint32_t got = readPart(*parser, buffer.data_, buffer.capacity_);
    if (got == 0 || offset > got) return backToSleep();
    parser->readPtr_ = buffer.data_ + offset;
    parser->endPtr_ = buffer.data_ + got;
  } else {
    // Nothing buffered: the file goes to the parser's position so the next refill reads on
    // from there.
    if (parser->position_ < partStart || !seekPart(*parser, parser->position_ - partStart))
      return backToSleep();
    parser->readPtr_ = parser->endPtr_ = buffer.data_;
  }
  parser->sleeping_ = 0;
  return 0;
}

int updateFilesize(DemuxInstance& instance, int32_t number, uint64_t size) {
  ParserContext* parser = checkedParser(instance, number);
  if (parser == nullptr) return 1;
  FileEntry& part = instance.files_[parser->currentPart_];
  if (instance.streamMode() || instance.useFileCallbacks()) {
    if (size == 0) {
      instance.report(msg::kZeroFileSize);
      return 1;
    }
    part.size_ = size;
  } else {
    uint64_t measured = 0;
    if (!querySize(part, &measured)) {
      instance.report(msg::kInputFileSize);
      return 1;
    }
    part.size_ = measured;
  }
  uint64_t total = 0;
  double duration = 0.0;
  for (int32_t k = 0; k < instance.fileCount_; ++k) {
    // Saturates: a host-given size may be anything.
    const std::optional<uint64_t> sum = checkedAdd(total, instance.files_[k].size_);
    total = sum ? *sum : std::numeric_limits<uint64_t>::max();
    duration += instance.files_[k].duration_;
  }
  instance.totalSize_ = total;
  instance.fileInfo_.total_size = total;
  instance.fileInfo_.duration = duration;
  // A fragmented recording still being written: the fragments completed since are read, and a
  // parser that had reached the end goes on into them.
  if (instance.extensionsOn(MP4DMUX_EXT_FRAGMENTS)) {
    const uint32_t had = part.samples_;
    if (refreshPart(instance, parser->currentPart_) != 0) return 1;
    if (part.samples_ != had) {
      for (ParserContext* p : instance.parsers_)
        if (p != nullptr && p->currentPart_ == parser->currentPart_ && !p->error_) p->end_ = 0;
    }
  }
  return 0;
}

int setFirstSplitRead(DemuxInstance& instance, int32_t number, void* context) {
  ParserContext* parser = checkedParser(instance, number);
  if (parser == nullptr) return 1;
  parser->buffer_->firstReadSeek_ = 1;
  if (context != nullptr) instance.settings_.stream_context = context;
  return 0;
}

}  // namespace mp4demux
