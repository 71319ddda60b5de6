// The demuxer instance behind every export, and the records of the open file list: one FileEntry
// per file or split part, each with its engine and its catalogued streams.
//
// Ownership: the instance, the file list, the part names and the decoder configuration copies are
// blocks of the host allocator (malloc_ex/free_ex with userData_). Engines and the dummy deliverer
// are ordinary heap objects owned by the instance (through the list for the engines). Parser
// records in parsers_ are owned by the instance and released by the parser layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/engine_types.h"
#include "mp4demux.h"

namespace mp4demux {

class FileDemuxer;
class Mp4Deliverer;
struct ParserContext;
struct BitstreamBuffer;

inline constexpr int32_t kMaxStreams = 64;
inline constexpr int32_t kParserSlots = 64;
inline constexpr size_t kMaxNameLength = 32767;  // characters (bytes or UTF-16 units), no terminator
inline constexpr int32_t kContainerCodeMp4 = 7;

// One catalogued stream of one part: the host-visible record and the decoder configuration copy.
struct StreamRecord {
  stream_info_struct info_;
  uint8_t* config_;  // host allocator; null when the track has none
  uint32_t configSize_;
  // The configuration record as the file stores it where it differs from config_ (the 'avcC'
  // record of AVC, whose config_ is in start-code form); host allocator, null otherwise.
  uint8_t* storedConfig_;
  uint32_t storedConfigSize_;
  uint64_t totalBytes_;  // of the track's samples in this part (for the average bitrate)
};

// One file, or one part of a split list, in list order.
struct FileEntry {
  uint64_t start_;  // first byte in the concatenation of all parts
  uint64_t end_;    // start_ + size_ - 1
  void* name_;      // host allocator; char[] or, with wide_, uint16_t[]; NUL-terminated
  uint64_t size_;
  uint8_t wide_;
  uint64_t mediaDataEnd_;     // last media data byte, relative to the part
  uint64_t mediaDataOffset_;  // first media data payload byte, relative to the part
  double duration_;           // seconds
  uint32_t samples_;          // entries of the part's sample index
  uint8_t withoutSamples_;    // its movie holds no sample (an initialisation segment)
  uint64_t movieOffset_;      // where its movie box lies, and its size (0: none of its own)
  uint64_t movieSize_;
  FileDemuxer* engine_;       // owned; null when none
  int32_t streamCount_;
  StreamRecord streams_[kMaxStreams];

  const char* narrowName() const { return static_cast<const char*>(name_); }
  const uint16_t* wideName() const { return static_cast<const uint16_t*>(name_); }
};

// Allocated through the host's malloc_ex and zero-filled (so it stays a trivial type).
struct DemuxInstance {
  mp4dmux_settings settings_;
  void* userData_;
  union {
    char narrow[kMaxNameLength + 1];
    uint16_t wide[kMaxNameLength + 1];
  } fileName_;
  int32_t fileCount_;
  FileEntry* files_;  // fileCount_ entries used of fileCapacity_
  int32_t fileCapacity_;
  uint64_t totalSize_;
  uint8_t fileOpen_;
  uint8_t wideName_;
  uint8_t splitList_;
  ParserContext* parsers_[kParserSlots];  // slot k holds parser number k + 1; null = free
  int32_t parserCount_;
  file_info_struct fileInfo_;
  stream_info_struct streamInfo_[kMaxStreams];
  BitstreamBuffer* splitterBuffer_;  // stream mode only
  Mp4Deliverer* dummy_;
  mp4dmux_printf_ex error_;
  mp4dmux_printf_ex warning_;
  mp4dmux_printf_ex inform_;
  mp4dmux_malloc_ex malloc_;
  mp4dmux_free_ex free_;
  // Pushes and pulls now running on the caller's stack (DeliveryScope): the host's callbacks
  // inside them may call the exports again.
  int32_t delivering_;

  bool streamMode() const { return settings_.stream_mode != 0; }
  bool extensionsOn(uint32_t flag) const { return (settings_.extensions & flag) != 0; }
  bool useFileCallbacks() const { return settings_.use_file_callbacks != 0; }
  void* allocate(size_t bytes) { return malloc_(userData_, bytes); }
  void release(void* p) {
    if (p != nullptr) free_(userData_, p);
  }
  // Reports a failure through err_printf_ex. Formats are the fixed texts of messages.h.
  template <typename... Args>
  void report(const char* format, Args... args) {
    error_(userData_, format, args...);
  }
  // For the exports that would release or move what a running push or pull uses: true, after
  // reporting `message`, while one runs.
  bool refusedInsideDelivery(const char* message) {
    if (delivering_ == 0) return false;
    report(message);
    return true;
  }
  // Tells the host of something it should know that is not a failure (wrn_printf_ex).
  template <typename... Args>
  void warn(const char* format, Args... args) {
    warning_(userData_, format, args...);
  }
  HostCallbacks hostCallbacks() const {
    HostCallbacks cb;
    cb.userData = userData_;
    cb.error = error_;
    cb.warning = warning_;
    cb.info = inform_;
    cb.allocate = malloc_;
    cb.free = free_;
    return cb;
  }
};

inline DemuxInstance* fromHandle(mp4dmux_instance* handle) {
  return reinterpret_cast<DemuxInstance*>(handle);
}
inline mp4dmux_instance* toHandle(DemuxInstance* instance) {
  return reinterpret_cast<mp4dmux_instance*>(instance);
}

// mp4DemuxNew .. mp4DemuxGetStreamInfo behind their null-instance checks (instance.cpp,
// file_open.cpp).
DemuxInstance* newInstance(mp4dmux_get_callback getCallback, void* userData,
                           const mp4dmux_settings* settings);
void freeInstance(DemuxInstance& instance);
void closeInstance(DemuxInstance& instance);
int openNarrow(DemuxInstance& instance, const char* name);
int openWide(DemuxInstance& instance, const uint16_t* name);
int getFileInfo(DemuxInstance& instance, file_info_struct* out);
int getStreamInfo(DemuxInstance& instance, stream_info_struct* out, int32_t number);
// The stream's decoder configuration as stored in the file; its length, or -1 (reported).
int32_t getStreamConfig(DemuxInstance& instance, int32_t number, uint8_t* dst, uint32_t capacity);

// Releases every part's engine, configuration copies and name, then the list itself.
void releaseFileList(DemuxInstance& instance);

// Adds a part at index fileCount_ of the list (which must have room): copies the name (char[] or,
// with `wide`, uint16_t[]) and finds its size. 0, or 1 (reported when `report` is set).
int addPart(DemuxInstance& instance, const void* name, bool wide, bool report);

// Opens every part's engine and fills the catalogue (file_info_struct, stream_info_structs) from
// their tracks. 0, or 1 after reporting, with every engine destroyed again.
int buildCatalogue(DemuxInstance& instance);
// The stream totals over the parts (sample counts, durations, bit rates) on the first part's.
void addPartTotals(DemuxInstance& instance);
// A fragmented recording that has grown (the fragments extension): part `index` read again, its
// completed fragments added to the index and the catalogue. 0 / 1 (nothing changes on 1).
int refreshPart(DemuxInstance& instance, int32_t index);

// Builds the file list from the split list named in the instance's name buffer. 0 / 1.
int buildSplitList(DemuxInstance& instance);

}  // namespace mp4demux
