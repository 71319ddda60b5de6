#include "parsers/parser_slots.h"

#include <algorithm>
#include <cstring>

#include "api/instance.h"
#include "api/messages.h"
#include "engine/file_demuxer.h"
#include "parsers/deliverer.h"
#include "parsers/parser_context.h"
#include "parsers/parser_ops.h"
#include "parsers/pull_fifo.h"
#include "parsers/unit_batch.h"

namespace mp4demux {
namespace {

// The conversions the engine is asked for, from the host's parser settings.
ParserOptions engineOptions(const mp4dmux_parser_settings& settings) {
  ParserOptions o;
  o.avcStartCodes = settings.avc_start_codes != 0;
  o.adtsHeaders = settings.adts_headers != 0;
  o.amrFileHeader = settings.amr_file_header != 0;
  return o;
}

int32_t catalogueStreams(const DemuxInstance& instance) {
  return std::clamp(instance.fileInfo_.num_streams, 0, kMaxStreams);
}

// Deletes engine parser `number` in parts [0, parts).
void deleteEngineParsers(DemuxInstance& instance, int32_t number, int32_t parts) {
  for (int32_t k = 0; k < parts && k < instance.fileCount_; ++k) {
    FileDemuxer* engine = instance.files_[k].engine_;
    if (engine != nullptr) (void)engine->deleteParser(number);
  }
}

}  // namespace

int setUpHostParser(DemuxInstance& instance, ParserContext& parser, const uint8_t* settings,
                    int32_t part) {
  if (setUpReadingState(instance, parser, settings, part, false) != 0) return 1;

  const ParserOptions options = engineOptions(parser.settings_);
  for (int32_t k = 0; k < instance.fileCount_; ++k) {
    FileDemuxer* engine = instance.files_[k].engine_;
    const int32_t number = engine != nullptr ? engine->createParser(&options) : -1;
    if (number < 0) {
      instance.report(msg::kCreateEngineParser);
      deleteEngineParsers(instance, parser.engineParser_, k);
      parser.engineParser_ = 0;
      releaseHostParser(instance, parser);
      return 1;
    }
    if (k == 0) {
      parser.engineParser_ = number;
    } else if (number != parser.engineParser_) {
      instance.report(msg::kMismatchedParser);
      (void)engine->deleteParser(number);  // the odd one out is released as well
      deleteEngineParsers(instance, parser.engineParser_, k);
      parser.engineParser_ = 0;
      releaseHostParser(instance, parser);
      return 1;
    }
  }

  if (parser.pullMode()) {
    parser.streamFifo_ = createPullFifo(kStreamFifoRing, kStreamFifoPad);
    if (parser.streamFifo_ == nullptr) {
      instance.report(msg::kPullStreamFifo);
      releaseHostParser(instance, parser);
      return 1;
    }
    parser.unitsFifo_ = createPullFifo(kUnitsFifoRing, kUnitsFifoPad);
    if (parser.unitsFifo_ == nullptr) {
      instance.report(msg::kPullUnitsFifo);
      releaseHostParser(instance, parser);
      return 1;
    }
  }

  const int32_t streams = catalogueStreams(instance);
  for (int32_t s = 0; s < streams; ++s) {
    parser.streams_[s].deliverer_ = instance.dummy_;
    if (!attachEverywhere(instance, parser, s, instance.dummy_)) {
      instance.report(msg::kAttachDummy, static_cast<int>(s));
      releaseHostParser(instance, parser);
      return 1;
    }
  }
  return 0;
}

void releaseHostParser(DemuxInstance& instance, ParserContext& parser) {
  for (int32_t s = 0; s < kParserStreamSlots; ++s) {
    Mp4Deliverer* d = parser.streams_[s].deliverer_;
    if (d != nullptr && d != instance.dummy_) (void)detachStreamSlot(instance, parser, s);
  }
  if (parser.engineParser_ > 0) deleteEngineParsers(instance, parser.engineParser_, instance.fileCount_);
  parser.engineParser_ = 0;
  destroyPullFifo(parser.streamFifo_);
  destroyPullFifo(parser.unitsFifo_);
  parser.streamFifo_ = nullptr;
  parser.unitsFifo_ = nullptr;
  parser.pendingLength_ = 0;
  parser.addedStreams_ = 0;
  unregisterPullTable(parser);  // the record is released next: no table may lead to it
  releaseUnitBatch(parser);
  releaseReadingState(instance, parser);
}

void releaseAllParsers(DemuxInstance& instance) {
  for (int32_t k = 0; k < kParserSlots; ++k) {
    ParserContext* parser = instance.parsers_[k];
    if (parser == nullptr) continue;
    releaseHostParser(instance, *parser);
    instance.release(parser);
    instance.parsers_[k] = nullptr;
  }
  instance.parserCount_ = 0;
}

ParserContext* parserByNumber(DemuxInstance& instance, int32_t number) {
  if (number < 1 || number > kParserSlots) return nullptr;
  return instance.parsers_[number - 1];
}

ParserContext* checkedParser(DemuxInstance& instance, int32_t number) {
  if (!instance.fileOpen_) {
    instance.report(msg::kNotOpen);
    return nullptr;
  }
  ParserContext* parser = parserByNumber(instance, number);
  if (parser == nullptr) instance.report(msg::kInvalidParser);
  return parser;
}

int32_t newParser(DemuxInstance& instance, const void* settings) {
  if (!instance.fileOpen_) {
    instance.report(msg::kNotOpen);
    return 0;
  }
  if (settings == nullptr) {
    instance.report(msg::kInvalidParserSettings);
    return 0;
  }
  if (instance.parserCount_ >= kMaxHostParsers) {
    instance.report(msg::kMaxParsers, static_cast<int>(kMaxHostParsers));
    return 0;
  }
  int32_t slot = 0;
  while (slot < kParserSlots && instance.parsers_[slot] != nullptr) ++slot;
  if (slot == kParserSlots) {
    instance.report(msg::kNoFreeSlot);
    return 0;
  }
  auto* parser = static_cast<ParserContext*>(instance.allocate(sizeof(ParserContext)));
  if (parser == nullptr) {
    instance.report(msg::kParserRecord, static_cast<int>(sizeof(ParserContext)));
    return 0;
  }
  std::memset(static_cast<void*>(parser), 0, sizeof(ParserContext));
  if (setUpHostParser(instance, *parser, static_cast<const uint8_t*>(settings), 0) != 0) {
    instance.release(parser);
    return 0;
  }
  parser->slotIndex_ = slot;
  instance.parsers_[slot] = parser;
  ++instance.parserCount_;
  return slot + 1;
}

void freeParser(DemuxInstance& instance, int32_t number) {
  if (!instance.fileOpen_) return;
  ParserContext* parser = parserByNumber(instance, number);
  if (parser == nullptr) {
    instance.report(msg::kInvalidParser);
    return;
  }
  if (refusedWhileFed(*parser, msg::kFreeParserInDelivery)) return;
  releaseHostParser(instance, *parser);
  instance.release(parser);
  instance.parsers_[number - 1] = nullptr;
  --instance.parserCount_;
}

}  // namespace mp4demux
