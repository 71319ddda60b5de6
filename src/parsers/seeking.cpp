// Moving a host parser to a sample of one stream, counted over all parts of the open file.
#include <cstdint>
#include <optional>

#include "api/instance.h"
#include "api/messages.h"
#include "engine/file_demuxer.h"
#include "io/checked.h"
#include "parsers/parser_context.h"
#include "parsers/parser_ops.h"
#include "parsers/parser_slots.h"

namespace mp4demux {

uint64_t partSampleCount(const FileEntry& part, int32_t stream, uint32_t trackId) {
  if (stream >= part.streamCount_) return 0;
  const stream_info_struct& info = part.streams_[stream].info_;
  return info.track_id == trackId ? info.sample_count : 0;
}

uint64_t samplesBeforePart(const DemuxInstance& instance, int32_t stream, uint32_t trackId, int32_t part) {
  uint64_t before = 0;
  for (int32_t k = 0; k < part && k < instance.fileCount_; ++k)
    before += partSampleCount(instance.files_[k], stream, trackId);
  return before;
}

int seekParser(DemuxInstance& instance, seek_info_struct* request) {
  if (instance.refusedInsideDelivery(msg::kSeekInDelivery)) return 1;
  ParserContext* parser = checkedParser(instance, request->parser_number);
  if (parser == nullptr) return 1;
  const int32_t stream = request->stream_number;
  if (stream < 0 || stream >= instance.fileInfo_.num_streams || stream >= kMaxStreams) {
    instance.report(msg::kInvalidStreamNumber);
    return 1;
  }
  if (parser->sleeping_) {
    instance.report(msg::kSleeping);
    return 1;
  }
  const uint64_t sample = request->sample_number;
  if (sample > static_cast<uint64_t>(INT64_MAX) ||
      sample >= instance.streamInfo_[stream].sample_count) {
    instance.report(msg::kInvalidSeekSample);
    return 1;
  }

  uint64_t rest = sample;
  int32_t k = 0;
  for (; k < instance.fileCount_; ++k) {
    const uint64_t c = partSampleCount(instance.files_[k], stream, instance.streamInfo_[stream].track_id);
    if (c > rest) break;
    rest -= c;
  }
  if (k == instance.fileCount_ || instance.files_[k].engine_ == nullptr) {
    instance.report(msg::kInvalidSampleNumber);
    return 1;
  }

  SeekRequest seek{};
  seek.trackId = instance.streamInfo_[stream].track_id;
  seek.sampleNumber = rest;
  if (isError(instance.files_[k].engine_->ensureIndex())) {
    instance.report(msg::kSampleIndexMemory);
    return 1;
  }
  if (instance.files_[k].engine_->seek(parser->engineParser_, &seek) != Result::kOk) {
    instance.report(msg::kSampleNotFound);
    return 1;
  }

  const uint64_t offset = request->seek_to_target ? seek.targetOffset : seek.syncOffset;
  const std::optional<uint64_t> target = checkedAdd(instance.files_[k].start_, offset);
  if (!target) {
    instance.report(msg::kSampleNotFound);
    return 1;
  }
  if (reposition(*parser, *target) != 0) return 1;

  // Samples of the earlier parts; indices are 32-bit in the record.
  const uint32_t before = wrapToUint32(sample - rest);
  request->sync_display_index = seek.syncDisplayIndex + before;
  request->sync_decode_index = seek.syncDecodeIndex + before;
  request->sync_pts = seek.syncTime;
  request->target_display_index = seek.targetDisplayIndex + before;
  request->target_decode_index = seek.targetDecodeIndex + before;
  request->target_pts = seek.targetTime;
  return 0;
}

}  // namespace mp4demux
