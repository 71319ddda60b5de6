// Base classes of the box library (ISO/IEC 14496-12 4.2): the header read, the fields every box
// carries, full boxes, boxes that pass over their payload and the leaf rule.
//
// Reading happens in two steps: a BoxHeader is read from the stream, the parent looks at its type
// and constructs the typed box from it, and the typed box's read() reads the payload from where the
// header ended, within the box's declared size. The options that change how a box is read come
// with the stream (ByteStream::readOptions). Whoever creates a box deletes it; a box owns every
// table and block it allocates.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "io/byte_stream.h"
#include "io/result.h"

namespace mp4demux {

// Big-endian file words to host order, in place.
inline void fromBigEndian(uint8_t&) {}
inline void fromBigEndian(uint32_t& v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
}
inline void fromBigEndian(uint64_t& v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
}

// A zero-filled array of `count` T, or null when it cannot be had: on allocation failure, and when
// its byte size does not fit in size_t (so a 32-bit build never wraps a size computed from a file).
template <typename T>
std::unique_ptr<T[]> allocateArray(uint64_t count) {
  if (count > std::numeric_limits<size_t>::max() / sizeof(T)) return nullptr;
  return std::unique_ptr<T[]>(new (std::nothrow) T[static_cast<size_t>(count)]());
}

// The header of one box as read from the stream (the "bare box").
struct BoxHeader {
  uint32_t type = 0;
  uint8_t userType[16] = {};  // extended type of a 'uuid' box; zero otherwise
  uint32_t size32 = 0;        // 1: the 64-bit size field is present
  uint64_t largeSize = 0;
  uint64_t bytesRead = 0;     // header length once read: 8, 16 with a 64-bit size, +16 for 'uuid'

  // 0; 30 when the data ends inside the header; -28 for a size field, type or 64-bit size of 0;
  // any stream error unchanged. A size smaller than the header is not rejected here.
  // `sizeZeroToEnd`: a size field of 0 is a box running to the end of the data (the last box of a
  // file), its size then that of the rest.
  Result read(ByteStream& s, bool sizeZeroToEnd = false);
  uint64_t size() const { return largeSize != 0 ? largeSize : size32; }
  // False when the declared size cannot even hold the header just read (sizes 1..7, a 64-bit size
  // below 16, a 'uuid' below 24): a reader cannot move on by such a size.
  bool sizeCoversHeader() const { return size() >= bytesRead; }
};

class Box {
 public:
  explicit Box(const BoxHeader& header);
  virtual ~Box();

  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;

  // Reads the payload through a window set to the declared size, so that nothing past the box's
  // end is taken for it: a read beyond it meets the end of the data (30), and the box's own rule
  // says what that gives (the leaf rule: -60). A box whose size cannot hold its header has no
  // payload at all. After a read that did not fail, whatever the box left of its payload is passed
  // over (as far as the data reaches), so the stream stands at the box's end.
  Result read(ByteStream& s);

  uint32_t type() const { return type_; }
  const uint8_t* userType() const { return userType_; }
  uint64_t size() const { return largeSize_ != 0 ? largeSize_ : size32_; }
  uint32_t size32() const { return size32_; }
  uint64_t largeSize() const { return largeSize_; }
  uint64_t bytesRead() const { return bytesRead_; }
  // Bytes of the declared size not yet consumed; 0 once bytes read has reached or passed it.
  uint64_t remaining() const { return bytesRead_ < size() ? size() - bytesRead_ : 0; }
  // False when the declared size cannot even hold the header that was read (see BoxHeader).
  bool sizeCoversHeader() const { return size() >= bytesRead_; }

 protected:
  // The payload's own reading, from where the header ended; to it the data ends where the box
  // does. A plain Box keeps nothing and passes over its payload by the leaf rule.
  virtual Result readPayload(ByteStream& s);

  // The leaf rule, ending every leaf's read after its last field: more bytes read than declared
  // gives -60; fewer, and the rest is passed over (as far as the stream reaches) and counted as
  // read. Returns `last` otherwise.
  Result finishLeaf(ByteStream& s, Result last);
  void addBytesRead(uint64_t n) { bytesRead_ += n; }

  // Field reads that count their width as read whatever the stream returns, so that a box cut by
  // the end of the data still reaches its declared size. They return the stream's code.
  Result fieldU8(ByteStream& s, uint8_t* v);
  Result fieldU16(ByteStream& s, uint16_t* v);
  Result fieldU24(ByteStream& s, uint32_t* v);
  Result fieldU32(ByteStream& s, uint32_t* v);
  Result fieldU64(ByteStream& s, uint64_t* v);
  Result fieldFixed8_8(ByteStream& s, float* v);
  Result fieldFixed16_16(ByteStream& s, float* v);
  // Skips n bytes in one read without destination (30 and no movement when they are not there).
  Result fieldSkip(ByteStream& s, uint64_t n);

  // The one table allocator: reads `count` entries of T (laid out as in the file) with one read
  // and converts them in place with fromBigEndian(T&); bytes read grows by the table's byte size.
  // Nothing is allocated before the count has been checked:
  //   - byte size beyond 32 bits: -29, a table that cannot be had;
  //   - beyond what remains of this box: -60, what the leaf rule would find once it was read;
  //   - beyond what the stream still holds: 30 and no table (the data ends inside it, so nothing
  //     of it would be read; a table of zeros sized by the file alone is not allocated);
  // else the read's code. A count of 0 gives an empty table.
  template <typename T>
  Result readTable(ByteStream& s, uint32_t count, std::unique_ptr<T[]>& table);

  // `length` bytes of the stream into a new block (of at least one byte, so that an empty block is
  // still a block), which replaces `block` only when the read succeeds; bytes read grows by
  // `length`. -29 when the block cannot be had (also beyond 32 bits), else the read's code. The
  // caller has checked `length` against the box and the stream.
  Result readBlock(ByteStream& s, uint64_t length, std::unique_ptr<uint8_t[]>& block);

  // Room for `count` records of `width` file bytes each that are read one by one: -60 when they
  // cannot fit in what remains of this box (what the leaf rule would find once they were read);
  // otherwise kOk with `capacity` the records the stream can still supply, so that no allocation
  // for them is sized by the count alone.
  Result recordCapacity(const ByteStream& s, uint32_t count, uint64_t width, uint32_t* capacity) const;

 private:
  uint32_t type_ = 0;
  uint8_t userType_[16] = {};
  uint32_t size32_ = 0;
  uint64_t largeSize_ = 0;
  uint64_t bytesRead_ = 0;
};

template <typename T>
Result Box::readTable(ByteStream& s, uint32_t count, std::unique_ptr<T[]>& table) {
  // count < 2^32 and sizeof(T) <= 8: the product cannot overflow 64 bits.
  static_assert(sizeof(T) <= 8);
  const uint64_t bytes = uint64_t{count} * sizeof(T);
  if (bytes > std::numeric_limits<uint32_t>::max()) return Result::kNoMemory;
  if (bytes > remaining()) return Result::kTooLong;
  if (bytes > s.bytesLeft()) {
    table.reset();
    addBytesRead(bytes);
    return Result::kEndOfData;
  }
  // Not cleared first: the read below writes every byte, and a failed read clears the table.
  table.reset(new (std::nothrow) T[count]);
  if (!table) return Result::kNoMemory;
  const Result r = s.readBytes(reinterpret_cast<uint8_t*>(table.get()), bytes);
  if (isError(r)) {
    std::fill_n(table.get(), count, T{});
    return r;
  }
  for (uint32_t i = 0; i < count; ++i) fromBigEndian(table[i]);
  addBytesRead(bytes);
  return r;
}

// A box whose payload begins with version (8 bits) and flags (24 bits), ISO/IEC 14496-12 4.2.
class FullBox : public Box {
 public:
  using Box::Box;
  uint8_t version() const { return version_; }
  uint32_t flags() const { return flags_; }

 protected:
  // Any negative code ends the box's read; 30 is returned and reading goes on.
  Result readVersionAndFlags(ByteStream& s);
  // A field of 32 bits in version 0 and of 64 bits in later versions, as durations and decode
  // times are stored; after readVersionAndFlags.
  Result fieldVersionedU64(ByteStream& s, uint64_t* v);

  // The whole read of a box that is a counted table: version and flags, a 32-bit entry count,
  // the table (readTable) and the leaf rule. With `tableForZero` false a count of 0 reads no table.
  template <typename T>
  Result readCountedTable(ByteStream& s, uint32_t* count, std::unique_ptr<T[]>& table,
                          bool tableForZero = true);

 private:
  uint8_t version_ = 0;
  uint32_t flags_ = 0;
};

}  // namespace mp4demux

// One field of a leaf box's read: a negative code ends the read at once; 0 and 30 become `last`
// and reading goes on (a box cut by the end of the data returns 30).
#define MD_FIELD(last, expr)                        \
  do {                                              \
    (last) = (expr);                                \
    if (::mp4demux::isError(last)) return (last);   \
  } while (0)

namespace mp4demux {

template <typename T>
Result FullBox::readCountedTable(ByteStream& s, uint32_t* count, std::unique_ptr<T[]>& table,
                                 bool tableForZero) {
  Result last = Result::kOk;
  MD_FIELD(last, readVersionAndFlags(s));
  MD_FIELD(last, fieldU32(s, count));
  if (*count != 0 || tableForZero) MD_FIELD(last, readTable(s, *count, table));
  return finishLeaf(s, last);
}

// A box whose payload is passed over without being interpreted.
class PayloadBox : public Box {
 public:
  explicit PayloadBox(const BoxHeader& header);
  // Size less header; 0 for a size smaller than its header.
  uint64_t payloadSize() const { return payloadSize_; }

 protected:
  // Skips the payload in one read: 0; 30 when it runs past the end of the data (the stream then
  // stands at the end of the data) or the size is smaller than the header (the stream stays put).
  Result readPayload(ByteStream& s) override;

 private:
  uint64_t payloadSize_ = 0;
};

// A box of a type its parent does not accept.
class SkippedBox : public PayloadBox {
 public:
  using PayloadBox::PayloadBox;
};

// Top-level 'free' and 'skip'.
class FreeSpaceBox : public PayloadBox {
 public:
  using PayloadBox::PayloadBox;
};

// Top-level 'mdat'; the movie reader takes payloadSize() and the stream position before read() as
// the media data's size and offset.
class MediaDataBox : public PayloadBox {
 public:
  using PayloadBox::PayloadBox;
};

}  // namespace mp4demux
