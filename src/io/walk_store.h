// An array that keeps its room from use to use (a walk over one 'moof' after another), so that a
// file of many fragments allocates a few times only. What it holds moves when it grows; growing
// never throws.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

namespace mp4demux {

template <typename T>
class WalkStore {
 public:
  // Room for `count` elements; false when it cannot be had (what is held stays).
  [[nodiscard]] bool reserve(uint64_t count) {
    if (count <= capacity_) return true;
    uint64_t grown = std::max<uint64_t>(capacity_ * 2, 64);
    if (grown < count) grown = count;
    if (grown > std::numeric_limits<size_t>::max() / sizeof(T)) return false;
    std::unique_ptr<T[]> bigger(new (std::nothrow) T[static_cast<size_t>(grown)]);
    if (!bigger) return false;
    std::copy(data_.get(), data_.get() + size_, bigger.get());
    data_ = std::move(bigger);
    capacity_ = grown;
    return true;
  }
  T* data() const { return data_.get(); }
  uint64_t size() const { return size_; }
  void setSize(uint64_t size) { size_ = size; }  // at most the room reserved
  void clear() { size_ = 0; }

 private:
  std::unique_ptr<T[]> data_;
  uint64_t capacity_ = 0;
  uint64_t size_ = 0;
};

}  // namespace mp4demux
