// Records that pass between the reading engine and the layers above it (opening, parsers,
// delivery): host callbacks, the sample index and movie summary, track descriptions, seek requests
// and the sink interface through which the engine hands out data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/result.h"

namespace mp4demux {

// Host allocation and message callbacks handed from the instance to each engine object.
// Null entries are replaced by defaults (see withDefaults in host_callbacks.cpp).
struct HostCallbacks {
  using Message = void (*)(void* userData, const char* format, ...);
  using Allocate = void* (*)(void* userData, size_t bytes);
  using Free = void (*)(void* userData, void* p);

  void* userData = nullptr;
  Message error = nullptr;
  Message warning = nullptr;
  Message info = nullptr;
  Allocate allocate = nullptr;
  Free free = nullptr;

  // A copy with every null entry replaced: messages by a function that does nothing, allocation
  // and release by the C library's.
  HostCallbacks withDefaults() const;
};

// No time: given for the later pieces of a sample and wherever the engine has no time.
inline constexpr int64_t kNoTime = INT64_MAX;

// One sample (one chunk for PCM audio) of the file-wide index. The wide fields come first so that
// the record packs into 64 bytes: the index holds one per sample and is the engine's largest table.
struct SampleEntry {
  uint64_t offset = 0;        // file offset of the first byte
  uint64_t syncOffset = 0;    // offset of the latest sync sample at or before it; 0 = none
  double duration = 0.0;      // seconds
  double decodeTime = 0.0;    // seconds from the track's first sample
  double compOffset = 0.0;    // seconds to add to decodeTime for the presentation time
  uint32_t trackId = 0;
  uint32_t decodeIndex = 0;   // 0-based, decode order within the track (PCM: chunk number)
  uint32_t displayIndex = 0;  // 0-based, presentation order within the track
  uint32_t size = 0;
  uint32_t pcmFrames = 0;     // PCM chunks only
  uint8_t isSync = 0;
};
static_assert(sizeof(SampleEntry) == 64, "the index entry packs into 64 bytes");

// The file-wide sample table, sorted by file offset. Entries are allocated and released through
// HostCallbacks; owned by the FileDemuxer, shared by reference with its tracks and dispatchers.
struct SampleIndex {
  uint32_t count = 0;
  SampleEntry* entries = nullptr;
};

struct TrackSummary {
  uint32_t trackId = 0;
  uint32_t handlerType = 0;
  uint32_t sampleEntryType = 0;  // 4CC of the first sample description; 0 when not indexed
  uint64_t sampleCount = 0;      // the sample size table's count (also for PCM tracks)
  uint64_t totalBytes = 0;
  double duration = 0.0;  // seconds
};

inline constexpr size_t kMaxTracks = 255;

struct MovieInfo {
  uint32_t totalSamples = 0;
  double duration = 0.0;  // seconds: the largest track duration
  uint64_t mediaDataSize = 0;
  uint64_t mediaDataOffset = 0;
  uint32_t trackCount = 0;  // traks of every kind
  TrackSummary summaries[kMaxTracks] = {};
};

// Where one trak's entries lie in the unsorted index (kept while the index is built).
struct TrackPosition {
  uint64_t lowestOffset = INT64_MAX;
  uint64_t firstIndex = 0;
  uint64_t lastIndex = 0;
  bool empty = true;  // no entries: the range is empty
};

// Description of one accepted video or audio track.
struct TrackInfo {
  uint32_t trackId = 0;
  uint32_t handlerType = 0;  // 'vide' or 'soun'
  uint32_t codec = 0;        // 'mp4 ', 'mpg2', 'avc ', 'h264', 'h263', 'jp2c', 'aac ', 'mp3 ', 'amr ', 'twos'
  double sampleRate = 0.0;      // audio: samples per second
  double sampleDuration = 0.0;  // video: average sample duration in 100-ns units
  uint8_t* config = nullptr;    // decoder configuration (owned by whoever the record belongs to)
  uint32_t configSize = 0;
  uint64_t sampleCount = 0;
  double duration = 0.0;  // seconds
  uint16_t sampleBits = 0;
  uint8_t channels = 0;
};

// A seek of one track: in trackId and sampleNumber, out the sync and target samples.
struct SeekRequest {
  uint32_t trackId = 0;
  uint32_t reserved = 0;
  uint64_t sampleNumber = 0;  // displayIndex (PCM: audio frame number)
  uint32_t syncDisplayIndex = 0;
  uint32_t syncDecodeIndex = 0;
  double syncTime = -1.0;  // 100-ns units; -1.0 when not found
  uint64_t syncOffset = 0;
  uint32_t targetDisplayIndex = 0;
  uint32_t targetDecodeIndex = 0;
  double targetTime = -1.0;
  uint64_t targetOffset = 0;
};

// Receiver of a track's pieces, attached with FileDemuxer::attachSink (the parsers' deliverers).
class Sink {
 public:
  virtual ~Sink() = default;
  // kind: 0 sample data, 1 inserted configuration or header. Times in 100-ns units, kNoTime for
  // none. kOk on success; any other result is passed out of FeedData unchanged.
  virtual Result deliver(const uint8_t* data, uint32_t size, int64_t startTime, int64_t endTime,
                         double rate, int32_t kind) = 0;
  virtual bool isActive() = 0;
  virtual void reset() = 0;
};

}  // namespace mp4demux
