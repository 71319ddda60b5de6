// The streams a host parser delivers: each added stream gets its own deliverer, attached to the
// stream's track in every part; the others stay on the instance's dummy deliverer.
#include <new>

#include "api/instance.h"
#include "api/messages.h"
#include "engine/file_demuxer.h"
#include "esparse/codec_table.h"
#include "parsers/deliverer.h"
#include "parsers/parser_context.h"
#include "parsers/parser_ops.h"
#include "parsers/parser_slots.h"

namespace mp4demux {
namespace {

// The checks that adding and removing share; null when one failed (reported).
ParserContext* checkedStreamTarget(DemuxInstance& instance, int32_t number,
                                   const mp4dmux_stream_settings* settings) {
  ParserContext* parser = checkedParser(instance, number);
  if (parser == nullptr) return nullptr;
  if (settings == nullptr) {
    instance.report(msg::kInvalidStreamSettings);
    return nullptr;
  }
  const int32_t streams = instance.fileInfo_.num_streams;
  if (settings->stream_number < 0 || settings->stream_number >= streams ||
      settings->stream_number >= kParserStreamSlots) {
    instance.report(msg::kStreamRangeNoNumber, static_cast<int>(streams));
    return nullptr;
  }
  return parser;
}

}  // namespace

bool attachEverywhere(DemuxInstance& instance, const ParserContext& parser, int32_t stream, Sink* sink) {
  for (int32_t k = 0; k < instance.fileCount_; ++k) {
    FileDemuxer* engine = instance.files_[k].engine_;
    if (engine == nullptr) return false;
    if (engine->attachSink(parser.engineParser_, instance.streamInfo_[stream].track_id, sink) != Result::kOk)
      return false;
  }
  return true;
}

bool detachStreamSlot(DemuxInstance& instance, ParserContext& parser, int32_t slot) {
  ParserStreamSlot& s = parser.streams_[slot];
  if (s.deliverer_ == nullptr || s.deliverer_ == instance.dummy_) return false;
  (void)attachEverywhere(instance, parser, slot, instance.dummy_);
  destroyDeliverer(s.deliverer_);
  s.deliverer_ = instance.dummy_;
  --parser.addedStreams_;
  // Pull mode has this one stream only: its table no longer reaches the parser.
  unregisterPullTable(parser);
  return true;
}

int addStream(DemuxInstance& instance, int32_t number, const mp4dmux_stream_settings* settings) {
  ParserContext* parser = checkedStreamTarget(instance, number, settings);
  if (parser == nullptr) return 1;
  // Replacing a deliverer destroys the one the engine may be calling.
  if (refusedWhileFed(*parser, msg::kAddStreamInDelivery)) return 1;
  if (parser->pullMode() && parser->addedStreams_ >= 1) {
    instance.report(msg::kOnePullStream);
    return 1;
  }
  if (settings->info_bs == nullptr) {
    instance.report(msg::kInvalidInfoBs);
    return 1;
  }
  const int32_t n = settings->stream_number;
  ParserStreamSlot& slot = parser->streams_[n];
  // Adding a stream that is already added replaces its deliverer: the old one is detached and
  // destroyed first, so the count of added streams stays the number of own deliverers.
  (void)detachStreamSlot(instance, *parser, n);
  // Looked up once here: the deliverer asks for every unit.
  const CodecRow* codec = findCodecByStreamType(instance.streamInfo_[n].stream_type);
  slot.pcm_ = codec != nullptr && codec->pcm ? 1 : 0;
  slot.streamNumber_ = static_cast<uint8_t>(n);

  auto* deliverer = new (std::nothrow) Mp4Deliverer();
  if (deliverer == nullptr) {
    instance.report(msg::kCreateDeliverer);
    return 1;
  }
  (void)deliverer->bind(parser, n, true);
  slot.deliverer_ = deliverer;
  if (!attachEverywhere(instance, *parser, n, deliverer)) {
    (void)attachEverywhere(instance, *parser, n, instance.dummy_);
    destroyDeliverer(deliverer);
    slot.deliverer_ = instance.dummy_;
    slot.bufstream_ = nullptr;
    instance.report(msg::kAttachDeliverer, static_cast<int>(n));
    return 1;
  }
  slot.bufstream_ = settings->info_bs;
  if (parser->pullMode()) {
    settings->info_bs->owner = parser;
    settings->info_bs->info = pullUnit;
    registerPullTable(*parser, settings->info_bs);
  }
  ++parser->addedStreams_;
  return 0;
}

int removeStream(DemuxInstance& instance, int32_t number, const mp4dmux_stream_settings* settings) {
  ParserContext* parser = checkedStreamTarget(instance, number, settings);
  if (parser == nullptr) return 1;
  if (refusedWhileFed(*parser, msg::kRemoveStreamInDelivery)) return 1;
  const int32_t n = settings->stream_number;
  (void)detachStreamSlot(instance, *parser, n);
  parser->streams_[n].bufstream_ = nullptr;
  return 0;
}

}  // namespace mp4demux
