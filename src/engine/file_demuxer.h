// The reading engine of one MP4 file (one part of a split list). The layers above reach the engine
// only through these thirteen operations. The object owns the movie summary, the file-wide sample
// index (its entries through the host callbacks), the accepted tracks and up to 32 parsers; the
// ByteSource and the sinks handed to it are not owned. Close() releases everything; destruction
// does the same for whatever is still held.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "engine/engine_types.h"
#include "engine/index_store.h"
#include "engine/sample_dispatcher.h"
#include "engine/track_context.h"
#include "io/byte_source.h"
#include "io/result.h"

namespace mp4demux {

class FileDemuxer;
class MovieReader;

inline constexpr int32_t kMaxParsers = 32;

// One parser of a file: its options, its dispatcher and private copies of the 'vide' and 'soun'
// tracks of its owner (all owned).
class DemuxParser {
 public:
  DemuxParser(FileDemuxer* owner, int32_t slot, const ParserOptions& options,
              const SampleIndex* index);
  ~DemuxParser();

  DemuxParser(const DemuxParser&) = delete;
  DemuxParser& operator=(const DemuxParser&) = delete;

  const ParserOptions& options() const { return options_; }
  int32_t slot() const { return slot_; }
  FileDemuxer* owner() const { return owner_; }
  TrackList& tracks() { return tracks_; }
  SampleDispatcher& dispatcher() { return dispatcher_; }

 private:
  ParserOptions options_;
  FileDemuxer* owner_;
  int32_t slot_;
  TrackList tracks_;
  SampleDispatcher dispatcher_;
};

class FileDemuxer {
 public:
  FileDemuxer();
  ~FileDemuxer();
  FileDemuxer(const FileDemuxer&) = delete;
  FileDemuxer& operator=(const FileDemuxer&) = delete;

  // settings: null keeps the current ones; cb: null keeps the current (default) callbacks.
  Result configure(const EngineSettings* settings, const HostCallbacks* cb);
  // What the engine reads beyond the core format (MP4DMUX_EXT_... flags); 0 by default.
  void setExtensions(uint8_t flags) { extensions_ = flags; }
  bool extensionsOn(uint8_t flag) const { return (extensions_ & flag) != 0; }
  // A movie box (its bytes) to read before the file's own boxes: the initialisation segment of a
  // list of media segments, which have none (the fragments extension). A movie box in the file
  // replaces it. Empty: none.
  Result setInitialMovie(std::span<const uint8_t> movieBox);
  std::span<const uint8_t> initialMovie() const { return {initialMovie_.get(), initialMovieSize_}; }
  // Why the last open failed, in words; empty when it did not fail or nothing more is known.
  const char* refusal() const { return refusal_; }
  Result releaseParserTracks();
  Result close();
  Result open(ByteSource* source, const OpenOptions* options);  // null: every option off
  // A fragmented recording that has grown (MP4DMUX_EXT_FRAGMENTS): reads the file again and takes
  // the samples of the fragments completed since, which follow every sample it had; parsers go on
  // into them. kOk also when nothing was added; kInvalidArgument when the file no longer begins
  // with the samples it had (then nothing changes); a failed read's code otherwise.
  Result refresh(ByteSource* source, const OpenOptions* options);
  Result getTrackCount(int32_t* count);
  // The copy of the decoder configuration in `out` is allocated through the host callbacks and
  // belongs to the caller.
  Result getTrackInfo(int32_t index, TrackInfo* out);
  int32_t createParser(const ParserOptions* options);  // 1..32, or -29; null: no conversions
  Result deleteParser(int32_t n);
  Result resetParser(int32_t n);
  Result attachSink(int32_t n, uint32_t trackId, Sink* sink);
  Result feedData(int32_t n, uint64_t filePosition, uint8_t* data, uint32_t length,
                  uint32_t* consumed);
  Result seek(int32_t n, SeekRequest* request);
  Result getMovieInfo(MovieInfo* out);
  // The configuration record of track `index` as the file stores it, where it differs from the
  // decoder configuration (empty otherwise); valid until close.
  std::span<const uint8_t> storedConfig(int32_t index) const;
  // What of track `trackId` the file does not hold whole; missing 0 when it holds every sample.
  Truncation truncation(uint32_t trackId);
  uint64_t fileSize() const { return fileSize_; }
  // The open reads the movie and checks its tables; the sample index is made when it is first
  // needed (delivery, a seek, a refresh, the truncation report). kOk, or kNoMemory when it cannot
  // be allocated (then a later call tries again).
  Result ensureIndex();

 private:
  friend class MovieReader;
  DemuxParser* parserAt(int32_t n) const;  // null for numbers outside 1..32 and empty slots
  bool stopAtMediaData() const { return settings_.stopAtMediaData; }

  // Keeps the first reason given: the first failure is the one that explains the others.
  void refuse(const char* format, ...) __attribute__((format(printf, 2, 3)));

  EngineSettings settings_;
  std::unique_ptr<uint8_t[]> initialMovie_;
  size_t initialMovieSize_ = 0;
  uint8_t extensions_ = 0;
  char refusal_[256] = {};
  MovieInfo movieInfo_;  // zero until open
  std::unique_ptr<DemuxParser> parsers_[kMaxParsers];
  TrackList tracks_;
  SampleIndex index_;
  // Until the index is made: the reader of the open, with the movie's tables.
  std::unique_ptr<MovieReader> pendingIndex_;
  HostCallbacks callbacks_;
  uint64_t fileSize_ = 0;  // of the opened file; set by the movie reader
};

}  // namespace mp4demux
