// Lookups of the seek path over the shared sample index: the entry of a track with a given
// displayIndex, the entry at a seek point's offset before a wanted sample, and the PCM chunk that
// holds an audio frame. Each is defined by a linear walk (the *Linear functions, kept as the
// reference); SeekLookup gives exactly the same answers from tables it builds once, so a seek costs
// O(1) or O(log n) instead of a walk over the whole index.
//
// A SeekLookup belongs to one (index, track id) pair. It refers to the index without owning it and
// relies on what the engine guarantees after open: the index is never written. It is shared by
// a track and all its parser copies through SeekLookupRef.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "engine/engine_types.h"
#include "engine/index_store.h"

namespace mp4demux {

// The first entry, searching from index 0, of track `trackId` whose displayIndex is k. k above 32
// bits never matches.
std::optional<uint32_t> findEntryLinear(const SampleIndex& all, uint32_t trackId, uint64_t k);

// Walking back from entry `from` (all tracks) to index 0: the first entry whose offset is
// `offset`, i.e. the one with the greatest index <= from. None when `from` is not an entry.
std::optional<uint32_t> findOffsetBackLinear(const SampleIndex& all, uint32_t from,
                                             uint64_t offset);

// The PCM chunk holding audio frame `frame`: walking the track's entries in index order, at most
// `maxChunks` of them, the first chunk whose running frame total exceeds `frame`.
struct PcmChunk {
  uint64_t chunk = 0;         // counted from 1 within the track
  uint64_t framesBefore = 0;  // frames of the track's chunks before it
  bool operator==(const PcmChunk&) const = default;
};
std::optional<PcmChunk> findPcmChunkLinear(const SampleIndex& all, uint32_t trackId,
                                           uint64_t maxChunks, uint64_t frame);

class SeekLookup {
 public:
  SeekLookup(const SampleIndex& all, uint32_t trackId);
  SeekLookup(const SeekLookup&) = delete;
  SeekLookup& operator=(const SeekLookup&) = delete;

  // Whether this lookup answers for these entries and this track.
  bool isFor(const SampleIndex& all, uint32_t trackId) const;

  // The same results as the linear functions above. Each table is built at its first use; when
  // it cannot be allocated the answer comes from the linear walk instead (and the build is tried
  // again next time).
  std::optional<uint32_t> findEntry(uint64_t k);
  std::optional<uint32_t> findOffsetBack(uint32_t from, uint64_t offset);
  std::optional<PcmChunk> findPcmChunk(uint64_t maxChunks, uint64_t frame);

 private:
  friend class SeekLookupRef;

  bool buildByDisplay();
  bool buildByOffset();
  bool buildPcmTotals();

  const SampleIndex* entries_;
  const IndexBlock* blocks_;  // with count_, the index as it was when the lookup was made
  uint32_t count_;
  uint32_t trackId_;
  uint32_t refs_ = 1;  // SeekLookupRef handles; one thread at a time, as for the whole engine

  // The track's first entry (in index order) of each display number: when displayDirect_, the
  // table is indexed by the number (kNoEntry where none has it); otherwise it holds the track's
  // entry indexes ordered by (displayIndex, index). byDisplayCount_ is its length.
  static constexpr uint32_t kNoEntry = UINT32_MAX;  // never an entry index: those stay below count_
  std::unique_ptr<uint32_t[]> byDisplay_;
  uint32_t byDisplayCount_ = 0;
  bool displayDirect_ = false;
  // Whether byOffset_ has been decided; when the index is sorted by offset (every merged index of
  // tracks whose own offsets ascend) positions are entry indexes and byOffset_ stays empty.
  // Otherwise it holds all entry indexes ordered by (offset, index).
  bool offsetsReady_ = false;
  std::unique_ptr<uint32_t[]> byOffset_;
  // Running frame totals of the track's entries in index order (PCM tracks).
  std::unique_ptr<uint64_t[]> pcmTotals_;
  uint32_t pcmCount_ = 0;
};

// A counted reference to a SeekLookup (no allocation beyond the lookup's own, so copying never
// fails). Empty by default.
class SeekLookupRef {
 public:
  SeekLookupRef() = default;
  // Takes a lookup fresh from new (its count is 1); null gives an empty reference.
  explicit SeekLookupRef(SeekLookup* adopted) : p_(adopted) {}
  SeekLookupRef(const SeekLookupRef& other) : p_(other.p_) {
    if (p_) ++p_->refs_;
  }
  SeekLookupRef& operator=(const SeekLookupRef& other) {
    SeekLookupRef copy(other);
    std::swap(p_, copy.p_);
    return *this;
  }
  ~SeekLookupRef() {
    if (p_ && --p_->refs_ == 0) delete p_;
  }

  SeekLookup* get() const { return p_; }
  SeekLookup* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Number of references to the lookup (0 when empty).
  uint32_t useCount() const { return p_ ? p_->refs_ : 0; }

 private:
  SeekLookup* p_ = nullptr;
};

}  // namespace mp4demux
