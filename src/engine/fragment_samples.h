// The samples of one track's fragments in decode order, as the open gathers them 'moof' by 'moof'.
// Owned by the movie reader until the index is built from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>

#include "engine/fragment_walker.h"

namespace mp4demux {

// What the index takes of a fragment sample. Left uninitialised in a new block: every record is
// written whole before it is counted.
struct StoredFragmentSample {
  uint64_t offset;
  uint64_t decodeTime;
  uint32_t size;
  uint32_t duration;
  int32_t compositionOffset;
  uint8_t isSync;
};

class FragmentSampleList {
 public:
  // Adds `more` after the samples held; false when memory runs out (the samples held stay). The
  // samples go into blocks of a fixed size that never move, so a file of many fragments copies
  // each sample once, and no block larger than kBlockSamples records is ever asked for.
  [[nodiscard]] bool append(std::span<const FragmentSample> more) {
    for (const FragmentSample& s : more) {
      if (size_ == kMaxSamples) return false;
      const size_t block = size_ / kBlockSamples;
      if (block == blockCount_ && !addBlock()) return false;
      StoredFragmentSample& into = blocks_[block][size_ % kBlockSamples];
      into.offset = s.offset;
      into.decodeTime = s.decodeTime;
      into.size = s.size;
      into.duration = s.duration;
      into.compositionOffset = s.compositionOffset;
      into.isSync = s.isSync ? 1 : 0;
      if (s.compositionOffset != 0) compositionOffsets_ = true;
      ++size_;
    }
    return true;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Sample k (below size()).
  const StoredFragmentSample& operator[](size_t k) const { return blocks_[k / kBlockSamples][k % kBlockSamples]; }
  // True when some sample has a composition offset other than 0.
  bool hasCompositionOffsets() const { return compositionOffsets_; }

 private:
  static constexpr size_t kBlockSamples = 8192;
  // More than any index can hold (its sample numbers are 32-bit).
  static constexpr size_t kMaxSamples = UINT32_MAX;

  bool addBlock() {
    if (blockCount_ == blockCapacity_) {
      const size_t grown = blockCapacity_ == 0 ? 16 : blockCapacity_ * 2;
      std::unique_ptr<std::unique_ptr<StoredFragmentSample[]>[]> table(
          new (std::nothrow) std::unique_ptr<StoredFragmentSample[]>[grown]);
      if (!table) return false;
      for (size_t i = 0; i < blockCount_; ++i) table[i] = std::move(blocks_[i]);
      blocks_ = std::move(table);
      blockCapacity_ = grown;
    }
    blocks_[blockCount_].reset(new (std::nothrow) StoredFragmentSample[kBlockSamples]);
    if (!blocks_[blockCount_]) return false;
    ++blockCount_;
    return true;
  }

  std::unique_ptr<std::unique_ptr<StoredFragmentSample[]>[]> blocks_;
  size_t blockCount_ = 0;
  size_t blockCapacity_ = 0;
  size_t size_ = 0;
  bool compositionOffsets_ = false;
};

}  // namespace mp4demux
