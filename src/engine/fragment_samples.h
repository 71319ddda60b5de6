// The samples of one track's fragments in decode order, as the open gathers them 'moof' by 'moof':
// kept as the runs' spans, which make each sample again from the records of its 'trun' box, so no
// sample is copied before the index is built. The records must outlive the list; both are owned by
// the movie reader until the index is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "engine/fragment_walker.h"

namespace mp4demux {

class FragmentSampleList {
 public:
  // Adds the samples of `span` after those held; false when memory runs out or the track would
  // hold more samples than an index counts (the samples held stay).
  [[nodiscard]] bool append(const FragmentRunSpan& span) {
    if (span.count == 0) return true;
    if (span.count > kMaxSamples - size_) return false;
    if (!spans_.reserve(spans_.size() + 1)) return false;
    spans_.data()[spans_.size()] = span;
    spans_.setSize(spans_.size() + 1);
    size_ += span.count;
    if (span.layout.compositionOffset >= 0 && !compositionOffsets_) {
      const uint32_t* r = span.records + uint64_t{span.first} * span.layout.width + span.layout.compositionOffset;
      for (uint32_t k = 0; k < span.count && !compositionOffsets_; ++k, r += span.layout.width)
        compositionOffsets_ = *r != 0;
    }
    return true;
  }
  size_t size() const { return static_cast<size_t>(size_); }
  bool empty() const { return size_ == 0; }
  // True when some sample has a composition offset other than 0.
  bool hasCompositionOffsets() const { return compositionOffsets_; }

  // Steps through the samples in order.
  class Cursor {
   public:
    explicit Cursor(const FragmentSampleList* list) : list_(list) {}
    // The next sample into `s` (every field written); false after the last.
    bool next(FragmentSample& s) {
      if (list_ == nullptr) return false;
      while (span_ < list_->spans_.size()) {
        const FragmentRunSpan& span = list_->spans_.data()[span_];
        if (k_ == 0) {
          offset_ = span.offset;
          time_ = span.decodeTime;
        }
        if (k_ < span.count) {
          bool saturated = false;
          span.fill(s, span.first + k_, offset_, time_, saturated);
          offset_ += s.size;
          time_ += s.duration;
          ++k_;
          return true;
        }
        ++span_;
        k_ = 0;
      }
      return false;
    }

   private:
    const FragmentSampleList* list_;
    uint64_t span_ = 0;
    uint32_t k_ = 0;
    uint64_t offset_ = 0;
    uint64_t time_ = 0;
  };

 private:
  // More than any index can hold (its sample numbers are 32-bit).
  static constexpr uint64_t kMaxSamples = std::numeric_limits<uint32_t>::max();
  WalkStore<FragmentRunSpan> spans_;
  uint64_t size_ = 0;
  bool compositionOffsets_ = false;
};

}  // namespace mp4demux
