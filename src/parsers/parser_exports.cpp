// The C entry points of the parser layer: handle and argument checks, then one call each.
#include "api/instance.h"
#include "mp4demux.h"
#include "parsers/parser_ops.h"
#include "parsers/parser_slots.h"
#include "parsers/unit_batch.h"

using namespace mp4demux;

extern "C" {

MP4DEMUX_API int mp4DemuxNewParser(mp4dmux_instance* instance,
                                   const mp4dmux_parser_settings* settings) noexcept {
  if (instance == nullptr) return 0;
  return newParser(*fromHandle(instance), settings);
}

MP4DEMUX_API void mp4DemuxFreeParser(mp4dmux_instance* instance, int32_t parser_number) noexcept {
  if (instance == nullptr) return;
  freeParser(*fromHandle(instance), parser_number);
}

MP4DEMUX_API int mp4DemuxAddStream(mp4dmux_instance* instance, int32_t parser_number,
                                   const mp4dmux_stream_settings* settings) noexcept {
  if (instance == nullptr) return 1;
  return addStream(*fromHandle(instance), parser_number, settings);
}

MP4DEMUX_API int mp4DemuxRemoveStream(mp4dmux_instance* instance, int32_t parser_number,
                                      const mp4dmux_stream_settings* settings) noexcept {
  if (instance == nullptr) return 1;
  return removeStream(*fromHandle(instance), parser_number, settings);
}

MP4DEMUX_API int mp4DemuxSeek(mp4dmux_instance* instance, seek_info_struct* seek_info) noexcept {
  if (instance == nullptr || seek_info == nullptr) return 1;
  return seekParser(*fromHandle(instance), seek_info);
}

MP4DEMUX_API int mp4DemuxPush(mp4dmux_instance* instance, int32_t parser_number) noexcept {
  if (instance == nullptr) return -1;
  return push(*fromHandle(instance), parser_number);
}

MP4DEMUX_API int mp4DemuxWakeParser(mp4dmux_instance* instance, int32_t parser_number) noexcept {
  if (instance == nullptr) return 1;
  return wakeParser(*fromHandle(instance), parser_number);
}

MP4DEMUX_API int mp4DemuxSleepParser(mp4dmux_instance* instance, int32_t parser_number) noexcept {
  if (instance == nullptr) return 1;
  return sleepParser(*fromHandle(instance), parser_number);
}

MP4DEMUX_API int mp4DemuxUpdateFilesize(mp4dmux_instance* instance, int32_t parser_number,
                                        uint64_t new_size) noexcept {
  if (instance == nullptr) return 1;
  return updateFilesize(*fromHandle(instance), parser_number, new_size);
}

MP4DEMUX_API int mp4DemuxSetFirstSplitRead(mp4dmux_instance* instance, int32_t parser_number,
                                           void* context) noexcept {
  if (instance == nullptr) return 1;
  return setFirstSplitRead(*fromHandle(instance), parser_number, context);
}

MP4DEMUX_API int32_t mp4DemuxReadUnits(mp4dmux_instance* instance, int32_t parser_number,
                                       mp4dmux_unit_record* records, uint32_t max_records, uint8_t* buffer,
                                       uint32_t buffer_size) noexcept {
  if (instance == nullptr) return -1;
  return readUnits(*fromHandle(instance), parser_number, records, max_records, buffer, buffer_size);
}

}  // extern "C"
