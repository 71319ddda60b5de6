// A parser's reading state: its record, its read buffer and the machinery that reads the open
// file through them (file access, refill, reposition, change of part), plus the FileListSource
// through which an engine reads the boxes of one part.
//
// Ownership: a host parser's ParserContext and every BitstreamBuffer (record and data area) are
// blocks of the host allocator. In stream mode all parsers share the instance's splitter buffer,
// which the instance owns. A FileListSource is an ordinary heap object that does not own its parser.
#pragma once

#include <cstdint>

#include "io/byte_source.h"
#include "io/result.h"
#include "mp4demux.h"

namespace mp4demux {

struct DemuxInstance;
struct FileEntry;
struct ParserContext;
class Mp4Deliverer;
class PullFifoObject;
struct UnitBatch;

inline constexpr uint32_t kDefaultBufferSize = 2097152;
inline constexpr uint32_t kParserSettingsBytes = 73;
inline constexpr int32_t kParserStreamSlots = 64;

struct BitstreamBuffer {
  uint32_t capacity_;
  uint8_t* data_;           // capacity_ bytes; null while the parser sleeps
  int64_t windowPosition_;  // part-relative offset of data_[0]; negative = unknown
  uint32_t firstReadSeek_;  // set: the next refill positions the file before it reads
};

struct ParserStreamSlot {
  uint8_t pcm_;                  // the stream's codec is PCM (units get the PCM fields), set when added
  bufstream_struct* bufstream_;  // the host's; null until the stream is added
  Mp4Deliverer* deliverer_;      // the instance's dummy, or the stream's own (owned by the slot)
  uint8_t streamNumber_;
  uint8_t truncationReported_;  // the stream was told once that the file ends early
};

// A pull-mode parser's entry in the registry of live pull tables (pull_mode.cpp): the host table
// its pull routine serves. Linked while the parser's stream is added; table_ null = not linked.
struct PullLink {
  bufstream_struct* table_;
  ParserContext* parser_;
  PullLink* prev_;
  PullLink* next_;
};

// Zero-filled at setup (a trivial type: a host parser's record is a block of malloc_ex).
struct ParserContext {
  mp4dmux_parser_settings settings_;  // copy of the host's record; header reading: all 0
  int32_t slotIndex_;                       // parser number - 1
  BitstreamBuffer* buffer_;
  uint8_t* readPtr_;  // [readPtr_, endPtr_) is read from the file and not yet consumed
  uint8_t* endPtr_;
  uint64_t position_;   // position of *readPtr_ over the concatenation of all parts
  int32_t fileHandle_;  // of the current part; 0 = none
  uint64_t filePosition_;  // where the next read of the library's own file access reads
  uint8_t error_;
  uint8_t end_;
  uint8_t splitList_;
  uint8_t headerReading_;
  int32_t currentPart_;
  uint8_t sleeping_;
  int32_t engineParser_;
  int32_t addedStreams_;
  ParserStreamSlot streams_[kParserStreamSlots];
  PullFifoObject* streamFifo_;  // pull mode only
  PullFifoObject* unitsFifo_;   // pull mode only
  uint32_t pendingLength_;      // pull mode: bytes of the last handed-out piece still held
  PullLink pullLink_;           // pull mode: linked while the stream is added
  UnitBatch* batch_;            // push mode: made by the first batch read (unit_batch.h)
  DemuxInstance* owner_;
  int32_t delivering_;  // pushes and pulls of this parser now running (DeliveryScope)

  uint32_t bufferSizeSetting() const { return settings_.buffer_size; }
  bool pullMode() const { return settings_.pull_mode != 0; }
  uint32_t buffered() const { return static_cast<uint32_t>(endPtr_ - readPtr_); }
};

// Marks a parser and its instance for as long as a push or a pull feeds it. The host's callbacks
// run inside (the bufstream's copy and info, file reads, messages) and may call the exports again;
// the exports that would release or move what is running check the marks and refuse. Scopes nest.
class DeliveryScope {
 public:
  explicit DeliveryScope(ParserContext& parser);
  ~DeliveryScope();
  DeliveryScope(const DeliveryScope&) = delete;
  DeliveryScope& operator=(const DeliveryScope&) = delete;

 private:
  ParserContext& parser_;
};

// For the exports that would release or move a parser's own state: true, after reporting
// `message`, while a push or a pull feeds that parser.
bool refusedWhileFed(ParserContext& parser, const char* message);

// ---- Buffers ----
// Null after reporting "Unable to allocate %d bytes for parser buffer" / "... for file buffer".
BitstreamBuffer* createBuffer(DemuxInstance& instance, uint32_t size);  // 0 = kDefaultBufferSize
void releaseBuffer(DemuxInstance& instance, BitstreamBuffer* buffer);   // null is ignored

// ---- Reading state ----
// Zeroes the record, copies the settings (null = all zero), sets up the buffer and opens the part.
// 0, or 1 after reporting and releasing what was made.
int setUpReadingState(DemuxInstance& instance, ParserContext& parser, const uint8_t* settings, int32_t part,
                      bool headerReading);
// Releases the buffer (unless shared in stream mode) and closes the current part.
void releaseReadingState(DemuxInstance& instance, ParserContext& parser);

// ---- File access (host file callbacks, stream callbacks, or the C library) ----
// Opens part `index` (stream mode: nothing to open); the window position becomes unknown, so a
// caller that wants to keep it (waking) saves it first. 0 / 1 (reported).
int openPart(ParserContext& parser, int32_t index);
void closePart(ParserContext& parser);
bool seekPart(ParserContext& parser, uint64_t offset);                   // part-relative; true = ok
uint32_t readPart(ParserContext& parser, uint8_t* dst, uint32_t count);  // bytes read
// Size of a named file from the file system; false when it cannot be had (including a wide name
// that is not valid UTF-16).
bool querySize(const FileEntry& part, uint64_t* size);
bool queryNarrowSize(const char* name, uint64_t* size);
bool queryWideSize(const uint16_t* name, uint64_t* size);

// ---- Reading ----
// Refills the buffer keeping the `keep` unconsumed bytes at the read pointer; reads at most
// `readCap` bytes when it is not 0 (else up to the capacity). 0 / 1.
int refill(ParserContext& parser, int64_t keep, uint32_t readCap = 0);
// Moves the parser to an absolute position over all parts; clears the error and end marks. A
// fetch that the move needs reads `firstRead` bytes (0: a default of a few feeding windows). 0 / 1.
int reposition(ParserContext& parser, uint64_t position, uint32_t firstRead = 0);
// Host parsers, once per push in a split list: moves on when the part's media data is exhausted.
void changePartForHostParser(ParserContext& parser);
// Header-reading parsers, inside refill: moves on when the position lies beyond the part.
void changePartForHeaderParser(ParserContext& parser);

// Pull mode, during reposition: releases the pending piece and drops every queued unit together
// with its bytes. Defined with the pull fifos (pull_fifo.cpp).
void discardPullUnits(ParserContext& parser);

// The ByteSource an engine reads one part's boxes through; offsets are relative to the parser's
// current part.
class FileListSource final : public ByteSource {
 public:
  FileListSource() = default;
  Result bind(ParserContext* parser);  // null -> kInvalidArgument

  uint64_t totalSize() override;
  Result readAt(uint8_t* dst, uint32_t count, uint64_t offset, uint32_t* got) override;
  Result seekTo(uint64_t offset) override;
  void setFetchSize(uint32_t bytes, bool afterJumpOnly) override {
    fetchSize_ = bytes;
    fetchAfterJumpOnly_ = afterJumpOnly;
  }

 private:
  ParserContext* parser_ = nullptr;  // non-owning
  uint32_t fetchSize_ = 0;
  bool fetchAfterJumpOnly_ = false;
};

}  // namespace mp4demux
