// Creation, closing and release of the instance, and the two catalogue queries.
#include "api/instance.h"

#include <cstdlib>
#include <cstring>

#include "api/messages.h"
#include "engine/engine_types.h"
#include "parsers/deliverer.h"
#include "parsers/parser_context.h"
#include "parsers/parser_slots.h"

namespace mp4demux {
namespace {

// get_callback hands functions out as void *; POSIX guarantees the round trip.
template <typename Fn>
Fn lookUp(mp4dmux_get_callback getCallback, const char* name) {
  return reinterpret_cast<Fn>(getCallback(name));
}

}  // namespace

DemuxInstance* newInstance(mp4dmux_get_callback getCallback, void* userData,
                           const mp4dmux_settings* settings) {
  mp4dmux_malloc_ex allocate = nullptr;
  if (getCallback != nullptr) allocate = lookUp<mp4dmux_malloc_ex>(getCallback, "malloc_ex");
  if (allocate == nullptr) allocate = libcAllocate;

  auto* inst = static_cast<DemuxInstance*>(allocate(userData, sizeof(DemuxInstance)));
  if (inst == nullptr) return nullptr;  // no message: err_printf_ex is not known yet
  std::memset(inst, 0, sizeof(*inst));
  inst->malloc_ = allocate;
  if (getCallback != nullptr) {
    inst->free_ = lookUp<mp4dmux_free_ex>(getCallback, "free_ex");
    inst->error_ = lookUp<mp4dmux_printf_ex>(getCallback, "err_printf_ex");
    inst->warning_ = lookUp<mp4dmux_printf_ex>(getCallback, "wrn_printf_ex");
    inst->inform_ = lookUp<mp4dmux_printf_ex>(getCallback, "inf_printf_ex");
  }
  if (inst->free_ == nullptr) inst->free_ = libcFree;
  if (inst->error_ == nullptr) inst->error_ = silentMessage;
  if (inst->warning_ == nullptr) inst->warning_ = silentMessage;
  if (inst->inform_ == nullptr) inst->inform_ = silentMessage;
  inst->userData_ = userData;

  if (settings == nullptr) {
    inst->report(msg::kInvalidSettings);
    inst->release(inst);
    return nullptr;
  }
  std::memcpy(&inst->settings_, settings, sizeof(mp4dmux_settings));

  if (inst->streamMode()) {
    inst->splitterBuffer_ = createBuffer(*inst, 0);
    if (inst->splitterBuffer_ == nullptr) {
      inst->report(msg::kSplitterBuffer);
      inst->release(inst);
      return nullptr;
    }
  }
  inst->dummy_ = createDummyDeliverer(*inst);
  if (inst->dummy_ == nullptr) {
    inst->report(msg::kDummyDeliverer);
    // The splitter buffer made above would otherwise be lost with the instance.
    releaseBuffer(*inst, inst->splitterBuffer_);
    inst->release(inst);
    return nullptr;
  }
  return inst;
}

void closeInstance(DemuxInstance& instance) {
  if (instance.refusedInsideDelivery(msg::kCloseInDelivery)) return;
  releaseAllParsers(instance);
  instance.parserCount_ = 0;
  releaseFileList(instance);
}

void freeInstance(DemuxInstance& instance) {
  if (instance.refusedInsideDelivery(msg::kFreeInDelivery)) return;
  closeInstance(instance);
  destroyDeliverer(instance.dummy_);
  instance.dummy_ = nullptr;
  if (instance.streamMode()) {
    releaseBuffer(instance, instance.splitterBuffer_);
    instance.splitterBuffer_ = nullptr;
  }
  instance.release(&instance);
}

namespace {

// The checks of both catalogue queries, in their order: the record first (so a null record is
// reported even without an open file), then the open file. Reported when false.
bool queryAllowed(DemuxInstance& instance, const void* out, const char* nullRecordMessage) {
  if (out == nullptr) {
    instance.report(nullRecordMessage);
    return false;
  }
  if (!instance.fileOpen_) {
    instance.report(msg::kNotOpen);
    return false;
  }
  return true;
}

}  // namespace

int getFileInfo(DemuxInstance& instance, file_info_struct* out) {
  if (!queryAllowed(instance, out, msg::kInvalidFileInfo)) return 1;
  std::memcpy(out, &instance.fileInfo_, sizeof(file_info_struct));
  return 0;
}

int getStreamInfo(DemuxInstance& instance, stream_info_struct* out, int32_t number) {
  if (!queryAllowed(instance, out, msg::kInvalidStreamInfo)) return 1;
  const int32_t count = instance.fileInfo_.num_streams;
  if (number < 0 || number >= count) {
    instance.report(msg::kStreamRange, static_cast<int>(number), static_cast<int>(count));
    return 1;
  }
  std::memcpy(out, &instance.streamInfo_[number], sizeof(stream_info_struct));
  return 0;
}

int32_t getStreamConfig(DemuxInstance& instance, int32_t number, uint8_t* dst, uint32_t capacity) {
  if (!instance.fileOpen_) {
    instance.report(msg::kNotOpen);
    return -1;
  }
  const int32_t count = instance.fileInfo_.num_streams;
  if (number < 0 || number >= count || instance.fileCount_ < 1) {
    instance.report(msg::kStreamRange, static_cast<int>(number), static_cast<int>(count));
    return -1;
  }
  // The record as the file stores it, from the first part (the one the catalogue describes).
  const StreamRecord& record = instance.files_[0].streams_[number];
  const uint8_t* bytes = record.storedConfig_ != nullptr ? record.storedConfig_ : record.config_;
  const uint32_t size = record.storedConfig_ != nullptr ? record.storedConfigSize_ : record.configSize_;
  // The length is returned as an int32: a record beyond that is not handed out.
  if (size > static_cast<uint32_t>(INT32_MAX)) return -1;
  if (dst != nullptr && capacity >= size && size != 0) std::memcpy(dst, bytes, size);
  return static_cast<int32_t>(size);
}

}  // namespace mp4demux
