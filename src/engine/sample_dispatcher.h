// The dispatcher of one parser: walks the shared SampleIndex in file order while consecutive file
// bytes are fed to it, passes over bytes of tracks that nobody takes, and hands each sample (or
// piece of one) of an enabled track to that track's sink, converting or prefixing it as the
// parser's options ask. It does not own the index or the tracks: both belong to its parser's
// owner and outlive it.
#pragma once

#include <cstdint>

#include "engine/engine_types.h"
#include "engine/track_context.h"
#include "io/result.h"

namespace mp4demux {

// Bytes of the parser options word (byte 0 is not used by the engine).
inline constexpr uint32_t kOptionAvcStartCodes = 0x0000FF00u;  // byte 1
inline constexpr uint32_t kOptionAdtsHeaders = 0x00FF0000u;    // byte 2
inline constexpr uint32_t kOptionAmrFileHeader = 0xFF000000u;  // byte 3

class SampleDispatcher {
 public:
  // `index` is the owner's shared index (its entry sizes are adjusted here, see feedData);
  // `tracks` the parser's track copies; `options` the parser options word.
  SampleDispatcher(SampleIndex* index, const TrackList* tracks, uint32_t options);

  // Offers `length` bytes that lie at file offset `position`. Hands at most one piece to a sink
  // per call; `consumed` grows by the bytes taken or passed over. kOk or the sink's result.
  // `data` must be writable: AVC start codes are written in place.
  Result feedData(uint64_t position, uint8_t* data, uint32_t length, uint32_t* consumed);

  void setCurrentEntry(uint32_t entry) { current_ = entry; }
  void rewind() { current_ = 0; }
  uint32_t currentEntry() const { return current_; }
  // Size of the file the positions refer to; 0 = unknown. Lets a piece that reaches the end of
  // the file count as complete, as no larger window can follow.
  void setFileSize(uint64_t size) { fileSize_ = size; }

 private:
  // lastPiece: nothing of the sample can follow the piece (it reaches the sample's or the file's
  // end), so bytes that cannot be converted go out as they are.
  Result deliverPiece(const SampleEntry& e, TrackContext& t, uint8_t* data, uint32_t n,
                      bool lastPiece, bool first, uint32_t* taken);
  void deliverAdtsHeader(const SampleEntry& e, TrackContext& t, int64_t start, int64_t end);
  void deliverAmrMagic(TrackContext& t);
  // Lets entry `i` reach up to the next one; see feedData.
  void extendEntry(uint32_t i);
  // Moves to the next entry; false when that is past the last one.
  bool advance();

  SampleIndex* index_;
  const TrackList* tracks_;
  uint32_t options_;
  uint32_t current_ = 0;
  uint64_t fileSize_ = 0;
};

}  // namespace mp4demux
