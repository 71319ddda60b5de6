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
  // How many bytes to fetch from the file when a read needs bytes the source does not hold; 0 for
  // the source's own choice. A reader that knows the size of what it reads next (a box it is
  // about to parse) sets it so that one fetch brings that and no more. With `afterJumpOnly` it
  // applies only to a read that does not carry on from the bytes fetched last: a read that does
  // is part of a sequential walk, which the source's own fetches serve.
  virtual void setFetchSize(uint32_t bytes, bool afterJumpOnly = false) {
    static_cast<void>(bytes);
    static_cast<void>(afterJumpOnly);
  }
};

}  // namespace mp4demux
