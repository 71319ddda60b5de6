// Records that pass between the reading engine and the layers above it (opening, parsers,
// delivery): host callbacks, the sample index and movie summary, track descriptions, seek requests
// and the sink interface through which the engine hands out data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/result.h"
#include "io/ticks.h"

namespace mp4demux {

// The callbacks that stand in for those a host does not give: messages go nowhere, memory comes
// from the C library.
void silentMessage(void* userData, const char* format, ...);
void* libcAllocate(void* userData, size_t bytes);
void libcFree(void* userData, void* p);

// How an engine object reads its file, from the instance's settings.
struct EngineSettings {
  bool stopAtMediaData = false;  // stop reading top-level boxes after the first media data box
};

// How the movie box is read (the layers above open every file with both set).
struct OpenOptions {
  bool keepAvcFrameRate = false;     // the AVC frame rate as the parameter sets give it, unhalved
  bool avcConfigStartCodes = false;  // AVC configurations in start-code form
};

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

// Samples taken in order without being made one by one (an open's survey of the tables): how many,
// the sums of their sizes and durations, the lowest offset among them (UINT64_MAX for none) and one
// past the last byte of the one that ends last.
struct SampleTotals {
  uint64_t count = 0;
  uint64_t bytes = 0;
  uint64_t durations = 0;
  uint64_t lowestOffset = UINT64_MAX;
  uint64_t dataEnd = 0;
};

// One sample (one chunk for PCM audio) of the file-wide index. Times are integers in the track's
// own units (its timescale; frames for PCM), converted to the host's clock only where they leave
// the engine. The index is built once and never written afterwards. The wide fields come first so
// that the record packs into 56 bytes: the index holds one per sample and is the engine's largest
// table. A PCM chunk's frame count is its duration (PCM times count frames).
struct alignas(8) SampleEntry {
  uint64_t offset = 0;        // file offset of the first byte
  uint64_t syncOffset = 0;    // offset of the latest sync sample at or before it; 0 = none
  int64_t decodeTime = 0;     // the sum of the durations before it in its track
  int64_t compOffset = 0;     // to add to decodeTime for the presentation time (initial delay
                              // of the track already taken off)
  uint32_t duration = 0;      // PCM: the chunk's frames
  uint32_t trackId = 0;
  uint32_t decodeIndex = 0;   // 0-based, decode order within the track (PCM: chunk number)
  uint32_t displayIndex = 0;  // 0-based, presentation order within the track
  uint32_t size = 0;          // the sample's exact byte count
  uint8_t isSync = 0;

  int64_t presentationTime() const;
  bool operator==(const SampleEntry&) const = default;
};
static_assert(sizeof(SampleEntry) == 56, "the index entry packs into 56 bytes");

// Saturating, as no real file comes near the limits.
inline int64_t SampleEntry::presentationTime() const {
  int64_t r = 0;
  if (__builtin_add_overflow(decodeTime, compOffset, &r))
    return compOffset > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// The file-wide sample table (engine/index_store.h).
struct SampleIndex;

struct TrackSummary {
  uint32_t trackId = 0;
  uint32_t handlerType = 0;
  uint32_t sampleEntryType = 0;  // 4CC of the first sample description; 0 when not indexed
  uint64_t sampleCount = 0;      // the sample size table's count (also for PCM tracks)
  uint64_t totalBytes = 0;
  uint32_t timescale = 0;      // units per second of the track's times (PCM: the sample rate)
  uint64_t durationUnits = 0;  // the sum of the durations of the track's entries
  double duration = 0.0;       // the same in seconds
  int64_t initialDelay = 0;    // units of composition delay taken off the track's first sample
};

inline constexpr size_t kMaxTracks = 255;

struct MovieInfo {
  uint32_t totalSamples = 0;
  double duration = 0.0;  // seconds: the largest track duration
  uint64_t mediaDataSize = 0;
  uint64_t mediaDataOffset = 0;
  uint64_t movieOffset = 0;  // file offset of the movie box read, and its size (0: none)
  uint64_t movieSize = 0;
  uint32_t trackCount = 0;  // traks of every kind
  uint64_t dataEnd = 0;     // one past the last byte of the sample that ends last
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
  uint32_t framePeriod = 0;     // video: average sample duration in 27 MHz ticks, truncated
  uint32_t timescale = 0;       // units per second of the track's index times
  uint8_t* config = nullptr;    // decoder configuration (owned by whoever the record belongs to)
  uint32_t configSize = 0;
  uint64_t sampleCount = 0;
  double duration = 0.0;  // seconds
  uint16_t sampleBits = 0;
  uint8_t channels = 0;

  // Details, for hosts that ask for them (the catalogue shows them with the extensions on).
  uint32_t entryType = 0;       // the sample entry type (an encrypted entry's original format)
  uint16_t width = 0;           // video: picture size
  uint16_t height = 0;
  uint32_t mediaTimescale = 0;  // the media header's
  char language[4] = {'u', 'n', 'd', 0};  // ISO 639-2/T
  uint8_t profile = 0;
  uint8_t level = 0;
  bool enabled = false;         // the track header says the track is enabled
  bool encrypted = false;
  bool pcmLittleEndian = false;
  bool pcmFloat = false;
  uint64_t totalBytes = 0;      // of the samples
  int64_t presentationStart = 0;  // 27 MHz ticks the edit list puts before the first sample
};

// A seek of one track: in trackId and sampleNumber, out the sync and target samples. Times are
// presentation times in 27 MHz ticks from the start of the part; -1 when not found.
struct SeekRequest {
  uint32_t trackId = 0;
  uint64_t sampleNumber = 0;  // displayIndex (PCM: audio frame number)
  uint32_t syncDisplayIndex = 0;
  uint32_t syncDecodeIndex = 0;
  int64_t syncTime = -1;
  uint64_t syncOffset = 0;
  uint32_t targetDisplayIndex = 0;
  uint32_t targetDecodeIndex = 0;
  int64_t targetTime = -1;
  uint64_t targetOffset = 0;
};

// What the engine tells a sink about one piece it hands over.
struct UnitDescription {
  enum Flags : uint8_t {
    kSync = 0x01,        // the piece belongs to a sync sample
    kFirstPiece = 0x02,  // the piece starts its sample (it carries the sample's times)
    kLastPiece = 0x04,   // the piece ends its sample
    kInserted = 0x08,    // not sample data: a header the engine inserts before a sample
    kCutShort = 0x10,    // the sample is cut short by the end of the file
  };
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  uint32_t trackId = 0;
  uint64_t sampleNumber = 0;    // the sample's decodeIndex within its track (part-relative)
  uint64_t samplePosition = 0;  // file offset of the sample's first byte (part-relative)
  int64_t pts = kNoTime;        // 27 MHz ticks; kNoTime for the later pieces of a sample
  int64_t dts = kNoTime;
  uint32_t duration = 0;        // of the sample, 27 MHz ticks
  uint8_t flags = 0;
};

// The samples of one track that the file does not hold whole (it ends early).
struct Truncation {
  uint64_t missing = 0;       // samples not held whole, the cut one included
  uint32_t firstSample = 0;   // decode number of the first of them in its track
  uint32_t size = 0;          // its size
  uint64_t present = 0;       // how many of its bytes the file holds (0: none)
};

// Receiver of a track's pieces, attached with FileDemuxer::attachSink (the parsers' deliverers).
class Sink {
 public:
  virtual ~Sink() = default;
  // kOk on success; any other result is passed out of FeedData unchanged.
  virtual Result deliver(const UnitDescription& unit) = 0;
  virtual bool isActive() = 0;
  virtual void reset() = 0;
};

}  // namespace mp4demux
