// The dispatcher of one parser: walks the shared SampleIndex in file order while consecutive file
// bytes are fed to it, passes over bytes of tracks that nobody takes and bytes between samples,
// and hands each sample (or piece of one) of an enabled track to that track's sink, converted as
// the parser's options ask. It does not own the index or the tracks: both belong to its parser's
// owner and outlive it. It never writes to the index.
#pragma once

#include <cstdint>

#include "engine/conversions.h"
#include "engine/engine_types.h"
#include "engine/index_store.h"
#include "engine/track_context.h"
#include "io/result.h"

namespace mp4demux {

class SampleDispatcher {
 public:
  // `index` is the owner's shared index; `tracks` the parser's track copies.
  SampleDispatcher(const SampleIndex* index, const TrackList* tracks, const ParserOptions& options);

  // Offers `length` bytes that lie at file offset `position`. Hands at most one piece of sample
  // data to a sink per call; `consumed` grows by the bytes taken or passed over. kOk or the sink's
  // result. `data` must be writable: conversions rewrite in place.
  Result feedData(uint64_t position, uint8_t* data, uint32_t length, uint32_t* consumed);

  void setCurrentEntry(uint32_t entry) { current_ = entry; }
  void rewind() { current_ = 0; }
  uint32_t currentEntry() const { return current_; }
  // Size of the file the positions refer to; 0 = unknown. Lets a piece that reaches the end of
  // the file count as complete, as no larger window can follow.
  void setFileSize(uint64_t size) { fileSize_ = size; }
  const ParserOptions& options() const { return options_; }

 private:
  // The track that takes `e`'s bytes at `position` (enabled, started, with an active sink); null
  // when nobody does and they are passed over.
  TrackContext* takerOf(const SampleEntry& e, uint64_t position) const;
  Result deliverPiece(const SampleEntry& e, TrackContext& t, uint8_t* data, uint32_t n,
                      bool lastPiece, bool first, uint32_t* taken, uint64_t leftInSample);
  // With the file's last byte consumed (`position` at its end), the empty samples that lie there,
  // which no later window could reach; kOk or a sink's result.
  Result emptyAtFileEnd(uint64_t position, uint8_t* data);

  const SampleIndex* index_;
  const TrackList* tracks_;
  ParserOptions options_;
  uint32_t current_ = 0;
  IndexCursor cursor_;
  uint64_t fileSize_ = 0;
};

}  // namespace mp4demux
