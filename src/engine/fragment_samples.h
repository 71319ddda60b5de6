// The samples of one track's fragments in decode order, as the open gathers them 'moof' by 'moof'.
// Owned by the movie reader until the index is built from them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "engine/fragment_walker.h"

namespace mp4demux {

class FragmentSampleList {
 public:
  // Adds `more` after the samples held; false when memory runs out (the samples held stay). The
  // store at least doubles when it grows, so a file of many fragments copies each sample a few
  // times at most.
  [[nodiscard]] bool append(std::span<const FragmentSample> more) {
    if (more.empty()) return true;
    if (more.size() > capacity_ - size_) {
      if (more.size() > kMaxSamples - size_) return false;
      size_t grown = capacity_ < kMaxSamples / 2 ? capacity_ * 2 : kMaxSamples;
      if (grown < size_ + more.size()) grown = size_ + more.size();
      if (grown < kFirstCapacity) grown = kFirstCapacity;
      std::unique_ptr<FragmentSample[]> bigger(new (std::nothrow) FragmentSample[grown]);
      if (!bigger) return false;
      if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_ * sizeof(FragmentSample));
      data_ = std::move(bigger);
      capacity_ = grown;
    }
    std::memcpy(data_.get() + size_, more.data(), more.size() * sizeof(FragmentSample));
    size_ += more.size();
    return true;
  }
  std::span<const FragmentSample> samples() const { return {data_.get(), size_}; }

 private:
  static constexpr size_t kFirstCapacity = 1024;
  // More than any index can hold (its sample numbers are 32-bit).
  static constexpr size_t kMaxSamples =
      static_cast<size_t>(std::min<uint64_t>(UINT32_MAX, SIZE_MAX / sizeof(FragmentSample)));
  std::unique_ptr<FragmentSample[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace mp4demux
