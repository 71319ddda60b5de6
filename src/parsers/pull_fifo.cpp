#include "parsers/pull_fifo.h"

#include <cstdlib>
#include <cstring>
#include <optional>

#include "io/checked.h"

namespace mp4demux {

uint32_t PullFifo::stored() const {
  if (write_ >= read_) return write_ - read_;
  return (high_ - read_) + (write_ - low_);
}

uint32_t PullFifo::freeBytes() const { return ringSize() - stored() - 1; }

uint8_t* PullFifo::readRequest(uint32_t n) {
  if (write_ >= read_) return stored() >= n ? data_ + read_ : nullptr;
  const uint32_t tail = high_ - read_;
  if (n <= tail) return data_ + read_;
  if (tail > low_) return nullptr;
  // The stored bytes wrap: move the tail in front of the ring start so they run contiguously.
  std::memmove(data_ + low_ - tail, data_ + read_, tail);
  read_ = low_ - tail;
  return write_ - read_ >= n ? data_ + read_ : nullptr;
}

uint32_t PullFifo::release(uint32_t n) {
  const uint32_t have = stored();
  const uint32_t m = n < have ? n : have;
  if (write_ >= read_) {
    read_ += m;
  } else {
    const uint32_t tail = high_ - read_;
    read_ = m < tail ? read_ + m : low_ + (m - tail);
  }
  // Emptied with no write pending: the next bytes go to the start of the ring again, into lines
  // the last unit has just warmed, instead of walking the whole ring through the caches (a puller
  // that takes every unit as it comes keeps the fifo this way). Nothing stored moves.
  if (read_ == write_ && pendingStart_ == 0) read_ = write_ = low_;
  return m;
}

uint8_t* PullFifo::writeRequest(uint32_t n) {
  pendingStart_ = 0;
  pendingSize_ = 0;
  const uint32_t room = freeBytes();
  if (n == 0 || room < n) return nullptr;
  if (write_ < read_) {
    pendingStart_ = write_;
  } else {
    const uint32_t tail = high_ - write_;
    if (tail >= n) {
      pendingStart_ = write_;
    } else if (low_ > tail) {
      // The area begins in the pad; commit moves its first tail bytes to the end of the ring.
      pendingStart_ = low_ - tail;
    } else {
      return nullptr;
    }
  }
  pendingSize_ = n;
  return data_ + pendingStart_;
}

uint32_t PullFifo::writeCommit(uint32_t n) {
  // Only what the last request handed out can be committed, and only once.
  if (pendingStart_ == 0) return 0;
  if (n > pendingSize_) n = pendingSize_;
  if (pendingStart_ == write_) {
    write_ += n;
  } else if (pendingStart_ + n < low_) {
    std::memmove(data_ + write_, data_ + pendingStart_, n);
    write_ += n;
  } else {
    const uint32_t tail = low_ - pendingStart_;
    std::memmove(data_ + write_, data_ + pendingStart_, tail);
    write_ = pendingStart_ + n;
  }
  if (write_ == high_) write_ = low_;
  pendingStart_ = 0;
  pendingSize_ = 0;
  return n;
}

uint32_t PullFifo::copyIn(const uint8_t* src, uint32_t n) {
  const uint32_t room = freeBytes();
  const uint32_t m = n < room ? n : room;
  if (m == 0) return 0;
  const uint32_t tail = high_ - write_;
  if (m < tail) {
    std::memcpy(data_ + write_, src, m);
    write_ += m;
  } else {
    std::memcpy(data_ + write_, src, tail);
    std::memcpy(data_ + low_, src + tail, m - tail);
    write_ = low_ + (m - tail);
  }
  pendingStart_ = 0;
  pendingSize_ = 0;
  return m;
}

uint32_t PullFifo::copyOut(uint8_t* dst, uint32_t n) {
  const uint8_t* area = readRequest(n);
  if (area == nullptr) return 0;
  std::memcpy(dst, area, n);
  return release(n);
}

}  // namespace mp4demux

namespace mp4demux {
namespace {

PullFifo* ringOf(bufstream_struct* bs) {
  if (bs == nullptr || bs->impl == nullptr) return nullptr;
  return static_cast<PullFifoObject*>(bs->impl)->ring_;
}

uint32_t writerLevel(bufstream_struct* bs) { return ringOf(bs)->freeBytes(); }
uint32_t readerLevel(bufstream_struct* bs) { return ringOf(bs)->stored(); }
uint8_t* writerRequest(bufstream_struct* bs, uint32_t n) { return ringOf(bs)->writeRequest(n); }
uint8_t* readerRequest(bufstream_struct* bs, uint32_t n) { return ringOf(bs)->readRequest(n); }
uint32_t writerCommit(bufstream_struct* bs, uint32_t n) { return ringOf(bs)->writeCommit(n); }
uint32_t readerCommit(bufstream_struct* bs, uint32_t n) { return ringOf(bs)->release(n); }
uint32_t writerCopy(bufstream_struct* bs, uint8_t* p, uint32_t n) { return ringOf(bs)->copyIn(p, n); }
uint32_t readerCopy(bufstream_struct* bs, uint8_t* p, uint32_t n) { return ringOf(bs)->copyOut(p, n); }
uint32_t maxRequest(bufstream_struct* bs) { return ringOf(bs)->low_; }
int readerInfo(bufstream_struct*, uint32_t, uint32_t, void*, uint32_t) { return 0; }
int writerInfo(bufstream_struct* bs, uint32_t offset, uint32_t id, void* data, uint32_t size) {
  bufstream_struct& reader = static_cast<PullFifoObject*>(bs->impl)->reader_;
  return reader.info(&reader, offset, id, data, size);
}
void doNothing(bufstream_struct*) {}

// One of the object's two tables; the words the table does not use stay 0.
void fillTable(bufstream_struct& table, PullFifoObject* object, bool writing) {
  table.level = writing ? writerLevel : readerLevel;
  table.request = writing ? writerRequest : readerRequest;
  table.commit = writing ? writerCommit : readerCommit;
  table.copy = writing ? writerCopy : readerCopy;
  table.max_request = maxRequest;
  table.info = writing ? writerInfo : readerInfo;
  table.reserved7 = doNothing;
  table.writer = writing ? 1 : 0;
  table.impl = object;
}

}  // namespace

PullFifo* fifoRing(bufstream_struct* table) { return table != nullptr ? ringOf(table) : nullptr; }

PullFifoObject* createPullFifo(uint32_t ringSize, uint32_t padSize) {
  const std::optional<uint32_t> block = checkedAdd(ringSize, padSize);
  // A ring needs room for at least one byte besides the one that is never filled.
  if (!block || ringSize < 2 || padSize == 0) return nullptr;
  auto* object = static_cast<PullFifoObject*>(std::calloc(1, sizeof(PullFifoObject)));
  if (object == nullptr) return nullptr;
  auto* ring = static_cast<PullFifo*>(std::calloc(1, sizeof(PullFifo)));
  auto* data = static_cast<uint8_t*>(std::malloc(*block));
  if (ring == nullptr || data == nullptr) {
    std::free(data);
    std::free(ring);
    std::free(object);
    return nullptr;
  }
  *ring = PullFifo{};
  ring->data_ = data;
  ring->blockSize_ = *block;
  ring->elementSize_ = 1;
  ring->low_ = padSize;
  ring->read_ = padSize;
  ring->write_ = padSize;
  ring->high_ = *block;
  object->ring_ = ring;

  fillTable(object->writer_, object, true);
  fillTable(object->reader_, object, false);
  return object;
}

void destroyPullFifo(PullFifoObject* fifo) {
  if (fifo == nullptr) return;
  if (fifo->ring_ != nullptr) std::free(fifo->ring_->data_);
  std::free(fifo->ring_);
  std::free(fifo);
}

}  // namespace mp4demux
