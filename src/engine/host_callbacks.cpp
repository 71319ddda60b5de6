#include <cstdlib>

#include "engine/engine_types.h"

namespace mp4demux {

void silentMessage(void*, const char*, ...) {}
void* libcAllocate(void*, size_t bytes) { return std::malloc(bytes); }
void libcFree(void*, void* p) { std::free(p); }

HostCallbacks HostCallbacks::withDefaults() const {
  HostCallbacks out = *this;
  if (!out.error) out.error = silentMessage;
  if (!out.warning) out.warning = silentMessage;
  if (!out.info) out.info = silentMessage;
  if (!out.allocate) out.allocate = libcAllocate;
  if (!out.free) out.free = libcFree;
  return out;
}

}  // namespace mp4demux
