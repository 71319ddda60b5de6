// Random-access reader interface through which a ByteStream reads a file (or one part of a split
// list). Implemented over the parser's file buffer (FileListSource) and over memory in tests.
#pragma once

#include <cstdint>

#include "io/result.h"

namespace mp4demux {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Number of bytes the source holds. Called once, when a stream is opened over it.
  virtual uint64_t totalSize() = 0;
  // Reads up to `count` bytes at absolute `offset`; `got` receives how many arrived.
  // kOk is success, anything else a failure.
  virtual Result readAt(uint8_t* dst, uint32_t count, uint64_t offset, uint32_t* got) = 0;
  // Moves the source's own read position (never called by ByteStream).
  virtual Result seekTo(uint64_t offset) = 0;
};

}  // namespace mp4demux
