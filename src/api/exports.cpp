// The C entry points of the instance, the open calls and the catalogue queries. Each checks its
// handle (a null instance fails at once, without any callback) and calls one C++ function.
// The parser entry points live with the parsers (parsers/parser_exports.cpp).
#include "api/instance.h"
#include "mp4demux.h"

using mp4demux::fromHandle;

extern "C" {

MP4DEMUX_API mp4dmux_instance* mp4DemuxNew(mp4dmux_get_callback get_callback, void* user_data,
                                           const mp4dmux_settings* settings) noexcept {
  return mp4demux::toHandle(mp4demux::newInstance(get_callback, user_data, settings));
}

MP4DEMUX_API void mp4DemuxFree(mp4dmux_instance* instance) noexcept {
  if (instance == nullptr) return;
  mp4demux::freeInstance(*fromHandle(instance));
}

MP4DEMUX_API int mp4DemuxOpen(mp4dmux_instance* instance, void* /*reserved*/,
                              const char* file_name) noexcept {
  if (instance == nullptr) return 1;
  return mp4demux::openNarrow(*fromHandle(instance), file_name);
}

MP4DEMUX_API int mp4DemuxOpenW(mp4dmux_instance* instance, void* /*reserved*/,
                               const uint16_t* file_name) noexcept {
  if (instance == nullptr) return 1;
  return mp4demux::openWide(*fromHandle(instance), file_name);
}

MP4DEMUX_API void mp4DemuxClose(mp4dmux_instance* instance) noexcept {
  if (instance == nullptr) return;
  mp4demux::closeInstance(*fromHandle(instance));
}

MP4DEMUX_API int mp4DemuxGetFileInfo(mp4dmux_instance* instance, file_info_struct* info) noexcept {
  if (instance == nullptr) return 1;
  return mp4demux::getFileInfo(*fromHandle(instance), info);
}

MP4DEMUX_API int mp4DemuxGetStreamInfo(mp4dmux_instance* instance, stream_info_struct* info,
                                       int32_t stream_number) noexcept {
  if (instance == nullptr) return 1;
  return mp4demux::getStreamInfo(*fromHandle(instance), info, stream_number);
}

MP4DEMUX_API int32_t mp4DemuxGetStreamConfig(mp4dmux_instance* instance, int32_t stream_number,
                                             uint8_t* dst, uint32_t capacity) noexcept {
  if (instance == nullptr) return -1;
  return mp4demux::getStreamConfig(*fromHandle(instance), stream_number, dst, capacity);
}

}  // extern "C"
