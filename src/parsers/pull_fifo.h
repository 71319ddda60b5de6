// Pull-mode fifos: byte rings with a pad in front so that every request up to pad + 1 bytes can be
// served as one contiguous area, each presented through a writing and a reading bufstream table.
#pragma once

#include <cstdint>

#include "mp4demux.h"

namespace mp4demux {

// The ring (element size 1). The ring occupies [low_, high_) of data_; [0, low_) is the pad.
// The last free byte is never filled, so read_ == write_ always means empty.
struct PullFifo {
  uint8_t* data_ = nullptr;
  uint32_t blockSize_ = 0;
  uint32_t elementSize_ = 1;
  uint32_t low_ = 0;
  uint32_t read_ = 0;
  uint32_t write_ = 0;
  uint32_t high_ = 0;
  uint32_t pendingStart_ = 0;  // where the last writing request placed its area; 0 = none
  uint32_t pendingSize_ = 0;   // bytes that request handed out (a commit never exceeds them)

  uint32_t ringSize() const { return high_ - low_; }
  uint32_t stored() const;
  uint32_t freeBytes() const;

  uint8_t* readRequest(uint32_t n);
  uint32_t release(uint32_t n);
  uint8_t* writeRequest(uint32_t n);
  uint32_t writeCommit(uint32_t n);
  uint32_t copyIn(const uint8_t* src, uint32_t n);
  uint32_t copyOut(uint8_t* dst, uint32_t n);
};

// Stream fifo: unit bytes back to back; units fifo: one unit description per unit.
inline constexpr uint32_t kStreamFifoRing = 1048576;
inline constexpr uint32_t kStreamFifoPad = 65536;
inline constexpr uint32_t kUnitsFifoRing = 65536;
// The pad holds one whole unit description, whose size is that of the host's record (78 bytes
// with 32-bit pointers), so that every record request is served contiguously.
inline constexpr uint32_t kUnitsFifoPad = sizeof(unit_info_struct);

// The fifo object: the writing table, the reading table, then the ring. Word 13 (impl) of both
// tables points back at the object. Plain C memory from the C library allocator.
class PullFifoObject {
 public:
  bufstream_struct writer_;
  bufstream_struct reader_;
  PullFifo* ring_;
};

// The ring behind one of a fifo object's two tables (null for a null table).
PullFifo* fifoRing(bufstream_struct* table);

// Creates a fifo object (C library allocator); null when an allocation fails.
PullFifoObject* createPullFifo(uint32_t ringSize, uint32_t padSize);
// Releases the ring block, the ring record and the object (null is ignored).
void destroyPullFifo(PullFifoObject* fifo);

}  // namespace mp4demux
