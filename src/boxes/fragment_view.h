// What the fragment walk reads of a 'moof': the fields of each track fragment's 'tfhd' and 'tfdt'
// and of its runs, with the runs' records where they lie. Made from a parsed box tree, or read
// straight from the bytes of a 'moof' of the plain shape nearly every writer produces (a
// 'mfhd' and track fragments of 'tfhd', 'tfdt' and 'trun' boxes, each exactly the size its fields
// take), which gives the same fields without building the tree.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "io/walk_store.h"

namespace mp4demux {

class MovieFragmentBox;
class TrackRunBox;

struct TrackRunView {
  uint8_t version = 0;
  uint32_t flags = 0;
  uint32_t sampleCount = 0;
  uint32_t dataOffset = 0;        // as stored; meaningful with the data-offset flag
  uint32_t firstSampleFlags = 0;  // meaningful with the first-sample-flags flag
  // recordWidth() words per sample in host order (duration, size, flags, composition offset,
  // each where present); null for a run without records or whose records the data did not hold.
  const uint32_t* records = nullptr;
  bool recordsHeld = true;  // false: the box was cut inside its records

  static TrackRunView of(const TrackRunBox& run);

  std::optional<int32_t> dataOffsetIfPresent() const;
  std::optional<uint32_t> firstSampleFlagsIfPresent() const;
  bool hasSampleDurations() const;
  bool hasSampleSizes() const;
  bool hasSampleFlags() const;
  bool hasCompositionOffsets() const;
  // Version 0 offsets are unsigned, every later version's signed.
  bool compositionOffsetsSigned() const { return version != 0; }
  uint32_t recordWidth() const;
  bool hasRecords() const { return recordsHeld; }
};

struct TrackFragmentView {
  bool hasHeader = false;  // a 'tfhd'; without one nothing below but the runs is meaningful
  uint32_t headerFlags = 0;
  uint32_t trackId = 0;
  uint64_t baseDataOffset = 0;
  uint32_t sampleDescriptionIndex = 0;
  uint32_t defaultSampleDuration = 0;
  uint32_t defaultSampleSize = 0;
  uint32_t defaultSampleFlags = 0;
  bool hasDecodeTime = false;  // a 'tfdt'
  uint64_t decodeTime = 0;
  uint64_t firstRun = 0;  // into the view's runs
  uint64_t runCount = 0;

  std::optional<uint64_t> baseDataOffsetIfPresent() const;
  std::optional<uint32_t> sampleDescriptionIndexIfPresent() const;
  std::optional<uint32_t> defaultSampleDurationIfPresent() const;
  std::optional<uint32_t> defaultSampleSizeIfPresent() const;
  std::optional<uint32_t> defaultSampleFlagsIfPresent() const;
  bool durationIsEmpty() const;
  bool defaultBaseIsMoof() const;
};

// Kept from 'moof' to 'moof' so that its stores are reused.
class MovieFragmentView {
 public:
  // The fields of a parsed 'moof'; its records stay in the boxes. False when the view's stores
  // cannot grow.
  [[nodiscard]] bool fromBox(const MovieFragmentBox& moof);

  // The fields of a 'moof' of the plain shape, from its payload (the `bytes` bytes after its
  // header) held in `payload`; the runs' records are turned into host order where they lie, so
  // they stay as long as the payload. False, with the payload untouched, for any other shape (a
  // box of another type, a second 'mfhd', 'tfhd' or 'tfdt', a 'traf' without 'tfhd', a size that
  // is not a multiple of 4, a 64-bit size, a box larger or smaller than its fields) and when the
  // stores cannot grow: the box tree then decides.
  [[nodiscard]] bool readPlain(uint32_t* payload, uint64_t bytes);

  std::span<const TrackFragmentView> trackFragments() const {
    return {trafs_.data(), static_cast<size_t>(trafs_.size())};
  }
  std::span<const TrackRunView> runs(const TrackFragmentView& traf) const {
    return {runs_.data() + traf.firstRun, static_cast<size_t>(traf.runCount)};
  }

  // The same fields and records (compared by value, wherever they lie): how a plain read is
  // checked against the box tree of the same bytes.
  bool sameAs(const MovieFragmentView& other) const;

 private:
  WalkStore<TrackFragmentView> trafs_;
  WalkStore<TrackRunView> runs_;
  WalkStore<uint64_t> recordsAt_;  // plain read: word index of each run's records (or ~0)
};

}  // namespace mp4demux
