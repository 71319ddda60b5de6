// Per-track reading state: one TrackContext per accepted video or audio track, first in the
// FileDemuxer's track list (made by the movie reader) and then as a private copy in every parser.
// A context owns its decoder configuration copy; the sink and the SampleIndex it points to are
// not owned (the sink belongs to the parsers' layer, the index to the FileDemuxer, and both
// outlive the context). The seek lookup tables are shared by a track and all its copies and live
// as long as the last of them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "engine/conversions.h"
#include "engine/engine_types.h"
#include "engine/index_store.h"
#include "engine/seek_lookup.h"
#include "io/result.h"
#include "io/ticks.h"

namespace mp4demux {

class TrackContext {
 public:
  // Start values of a context made by the movie reader: both start positions at the track's
  // lowest sample offset, both time bases 0, pending index 1, no sink, disabled.
  explicit TrackContext(uint64_t lowestOffset = 0);
  virtual ~TrackContext();
  TrackContext(const TrackContext&) = delete;
  TrackContext& operator=(const TrackContext&) = delete;

  // A new context of the kind that fits `handlerType` ('vide' → video, anything else → audio);
  // null when it cannot be allocated.
  static std::unique_ptr<TrackContext> create(uint32_t handlerType, uint64_t lowestOffset);
  // A parser's private copy: every field but the sink (the copy starts without one) and the
  // conversion (the one of `options`); it shares this track's seek lookup. Null when the object
  // or its configuration copy cannot be allocated.
  std::unique_ptr<TrackContext> clone(const ParserOptions& options) const;

  // Back to the whole file from time 0; the attached sink is told.
  void reset();
  // Makes the position found by the last locate() live.
  void commitSeek();
  // Finds the wanted sample of `request` and the sample delivery starts from, prepares the
  // pending fields and fills the request's outputs. kOk or kNotFound.
  virtual Result locate(SeekRequest& request) = 0;

  // The seek path's searches, each with the linear walk that defines its result next to it. The
  // fast ones use tables built at the first seek and shared with the copies; they assume that the
  // index is never written after open.
  //
  // The first index entry of this track whose displayIndex is k (k above 32 bits never matches).
  // kNotFound when there is none.
  Result findEntry(uint64_t k, uint32_t* entryIndex) const;
  Result findEntryLinear(uint64_t k, uint32_t* entryIndex) const;
  // The entry with the greatest index <= `from`, of any track, whose offset is `position`: where
  // delivery restarts for a wanted sample at `from`. kNotFound when there is none.
  Result findStartEntry(uint32_t from, uint64_t position, uint32_t* entryIndex) const;
  Result findStartEntryLinear(uint32_t from, uint64_t position, uint32_t* entryIndex) const;
  // PCM: the chunk (counted from 1) holding audio frame `frame`, among the track's first
  // sampleCount chunks, and the frames before it. kNotFound when the frame is beyond them.
  Result findPcmChunk(uint64_t frame, PcmChunk* chunk) const;
  Result findPcmChunkLinear(uint64_t frame, PcmChunk* chunk) const;
  // The lookup this context uses (shared with its copies); null before its first seek or copy.
  const SeekLookup* seekLookup() const { return lookup_.get(); }

  // Takes a private copy of `config` as the track's decoder configuration (empty: none).
  Result setDecoderConfig(std::span<const uint8_t> config);
  std::span<const uint8_t> decoderConfig() const { return {config_.get(), info_.configSize}; }
  // The record as the file stores it, where the decoder configuration is rebuilt from it; empty
  // otherwise. Kept by the movie reader's contexts only (parser copies do not need it).
  Result setStoredConfig(std::span<const uint8_t> record);
  std::span<const uint8_t> storedConfig() const { return {storedConfig_.get(), storedConfigSize_}; }
  // What a conversion puts into the stream from the configuration (parameter sets in start-code
  // form, configuration OBUs, a stream header); the decoder configuration itself where none was
  // set.
  Result setInsertedConfig(std::span<const uint8_t> bytes);
  std::span<const uint8_t> insertedConfig() const {
    return insertedConfig_ ? std::span<const uint8_t>(insertedConfig_.get(), insertedConfigSize_) : decoderConfig();
  }

  void setSampleIndex(SampleIndex* index) {
    index_ = index;
    lookup_ = SeekLookupRef();  // made again for the new index at the next seek
  }
  const SampleIndex* sampleIndex() const { return index_; }

  // The TrackInfo; its config field points at this context's own configuration copy.
  const TrackInfo& info() const { return info_; }
  TrackInfo& mutableInfo() { return info_; }
  uint32_t trackId() const { return info_.trackId; }

  void attachSink(Sink* sink) {
    sink_ = sink;
    enabled_ = true;
  }
  Sink* sink() const { return sink_; }
  bool enabled() const { return enabled_; }

  uint64_t startPosition() const { return startPosition_; }
  // Added to every index time of the track before it goes out (track units): 0 from the start or
  // after a reset; after a seek minus the time of the sample sought, so that it comes out at 0.
  int64_t timeBase() const { return timeBase_; }
  uint32_t pendingIndex() const { return pendingIndex_; }
  uint64_t pendingStartPosition() const { return pendingStartPosition_; }
  int64_t pendingTimeBase() const { return pendingTimeBase_; }
  // Bytes of the length field before each NAL unit of AVC samples (1, 2, 3 or 4).
  uint32_t nalLengthSize() const { return nalLengthSize_; }
  void setNalLengthSize(uint32_t size) { nalLengthSize_ = size >= 1 && size <= 4 ? size : 4; }
  const Conversion& conversion() const;
  // The tick conversion of the track's timescale, made again whenever the timescale has changed.
  const TickScale& tickScale() const {
    if (tickScale_.timescale() != info_.timescale) tickScale_ = TickScale(info_.timescale);
    return tickScale_;
  }
  // Chooses the conversion of this track's codec under `options` (copies get theirs from clone).
  void useConversionsOf(const ParserOptions& options);

 protected:
  // The index, empty when there is none yet.
  const SampleIndex& entries() const;
  // Locate for tracks whose samples are all seek points (audio): the wanted sample itself.
  Result locateAt(uint32_t entryIndex, SeekRequest& request);

  Sink* sink_ = nullptr;
  const Conversion* conversion_ = nullptr;  // static object; null = pass through
  uint64_t startPosition_ = 0;
  int64_t timeBase_ = 0;
  uint32_t pendingIndex_ = 1;
  uint64_t pendingStartPosition_ = 0;
  int64_t pendingTimeBase_ = 0;
  uint32_t nalLengthSize_ = 4;
  SampleIndex* index_ = nullptr;
  TrackInfo info_;
  std::unique_ptr<uint8_t[]> config_;
  std::unique_ptr<uint8_t[]> storedConfig_;
  std::unique_ptr<uint8_t[]> insertedConfig_;
  uint32_t insertedConfigSize_ = 0;
  uint32_t storedConfigSize_ = 0;
  bool enabled_ = false;
  mutable TickScale tickScale_;

 private:
  virtual std::unique_ptr<TrackContext> makeEmpty() const = 0;
  // The lookup for the current index and track id, made when there is none (its tables are built
  // at their first use). Null when it cannot be allocated: the linear walks answer instead.
  SeekLookup* lookup() const;

  mutable SeekLookupRef lookup_;
};

class VideoTrackContext final : public TrackContext {
 public:
  using TrackContext::TrackContext;
  // Delivery starts at the sync sample at or before the wanted one; the wanted sample comes out at
  // presentation time 0 and the samples before it at negative times.
  Result locate(SeekRequest& request) override;

 private:
  std::unique_ptr<TrackContext> makeEmpty() const override;
};

class AudioTrackContext final : public TrackContext {
 public:
  using TrackContext::TrackContext;
  // Every audio sample is a seek point; PCM ('twos') tracks are located by audio frame number.
  Result locate(SeekRequest& request) override;

 private:
  Result locatePcm(SeekRequest& request);
  std::unique_ptr<TrackContext> makeEmpty() const override;
};

// Up to kMaxTracks owned track contexts in list order. Fixed capacity, so appending never needs
// an allocation that could fail halfway.
class TrackList {
 public:
  bool append(std::unique_ptr<TrackContext> track);  // false when full
  void clear();
  uint32_t size() const { return size_; }
  TrackContext* at(uint32_t i) const { return i < size_ ? tracks_[i].get() : nullptr; }
  TrackContext* findById(uint32_t trackId) const;  // the first with that id, or null

 private:
  std::unique_ptr<TrackContext> tracks_[kMaxTracks];
  uint32_t size_ = 0;
};

}  // namespace mp4demux
