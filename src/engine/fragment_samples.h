// The samples of one track's fragments in decode order, as the open gathers them 'moof' by 'moof':
// kept as the runs' spans, which make each sample again from the records of its 'trun' box, so no
// sample is copied before the index is built. The records must outlive the list; both are owned by
// the movie reader until the index is built.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "engine/engine_types.h"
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
      const uint32_t* r =
          span.records + uint64_t{span.first} * span.layout.width + span.layout.compositionOffset;
      for (uint32_t k = 0; k < span.count && !compositionOffsets_; ++k, r += span.layout.width)
        compositionOffsets_ = *r != 0;
    }
    return true;
  }
  size_t size() const { return static_cast<size_t>(size_); }
  bool empty() const { return size_ == 0; }
  // True when some sample has a composition offset other than 0.
  bool hasCompositionOffsets() const { return compositionOffsets_; }

  // What the index takes of a sample.
  struct Indexed {
    uint64_t offset;
    uint64_t decodeTime;
    uint32_t size;
    uint32_t duration;
    int32_t compositionOffset;
    bool isSync;
  };

  // Steps through the samples in order.
  class Cursor {
   public:
    explicit Cursor(const FragmentSampleList* list) : list_(list) {}
    // The next sample into `s` (every field written); false after the last.
    bool next(FragmentSample& s) {
      if (!enter()) return false;
      bool saturated = false;
      span_->fill(s, k_, offset_, time_, saturated);
      step(s.size, s.duration);
      return true;
    }
    // The same, only what the index takes: the record found once per sample, not worked out
    // from the run's start, as the index reads every sample of a long file this way.
    bool next(Indexed& s) {
      if (!enter()) return false;
      s.offset = offset_;
      s.decodeTime = time_;
      bool saturated = false;
      span_->readFields(s, k_, record_, saturated);
      step(s.size, s.duration);
      return true;
    }

    // The next `limit` samples at most, totalled as that many calls of next(Indexed) would give
    // them (an end past 64 bits counts as UINT64_MAX). The work is per span but for the sums of
    // what the records hold.
    SampleTotals total(uint64_t limit) {
      SampleTotals t;
      while (t.count < limit && enter()) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left_, limit - t.count));
        const RecordLayout& layout = span_->layout;
        const FragmentDefaults& defaults = span_->defaults;
        // Fewer than 2^32 samples of fewer than 2^32 bytes (units) each: no sum wraps.
        uint64_t bytes = uint64_t{n} * defaults.size;
        uint64_t durations = uint64_t{n} * defaults.duration;
        if (layout.size >= 0 || layout.duration >= 0) {
          const uint32_t* r = record_;
          if (layout.size >= 0) bytes = 0;
          if (layout.duration >= 0) durations = 0;
          for (uint32_t i = 0; i < n; ++i, r += layout.width) {
            if (layout.size >= 0) bytes += r[layout.size];
            if (layout.duration >= 0) durations += r[layout.duration];
          }
        }
        if (offset_ + bytes >= offset_) {
          if (n > 0) {
            t.lowestOffset = std::min(t.lowestOffset, offset_);
            t.dataEnd = std::max(t.dataEnd, offset_ + bytes);
          }
        } else {
          // The offsets wrap within the span: each sample as next() gives it.
          uint64_t at = offset_;
          const uint32_t* r = record_;
          for (uint32_t i = 0; i < n; ++i, r += layout.width) {
            const uint32_t size = layout.size >= 0 ? r[layout.size] : defaults.size;
            t.lowestOffset = std::min(t.lowestOffset, at);
            t.dataEnd = std::max(t.dataEnd, at + size < at ? UINT64_MAX : at + size);
            at += size;
          }
        }
        offset_ += bytes;
        time_ += durations;
        k_ += n;
        left_ -= n;
        if (record_ != nullptr) record_ += uint64_t{n} * layout.width;
        t.count += n;
        t.bytes += bytes;
        t.durations += durations;
      }
      return t;
    }

   private:
    // At a sample: false when none is left.
    bool enter() {
      while (left_ == 0) {
        if (list_ == nullptr || next_ >= list_->spans_.size()) return false;
        span_ = &list_->spans_.data()[next_++];
        left_ = span_->count;
        k_ = span_->first;
        offset_ = span_->offset;
        time_ = span_->decodeTime;
        record_ = span_->layout.width != 0 ? span_->records + uint64_t{k_} * span_->layout.width : nullptr;
      }
      return true;
    }
    void step(uint32_t size, uint32_t duration) {
      offset_ += size;
      time_ += duration;
      ++k_;
      --left_;
      if (record_ != nullptr) record_ += span_->layout.width;
    }

    const FragmentSampleList* list_;
    const FragmentRunSpan* span_ = nullptr;
    uint64_t next_ = 0;         // the span after span_
    uint32_t left_ = 0;         // samples of span_ still to come
    uint32_t k_ = 0;            // the run's sample that comes next
    const uint32_t* record_ = nullptr;  // its record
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
