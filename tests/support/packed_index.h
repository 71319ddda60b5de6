// A sample index packed from entries a test writes out, released when it goes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/engine_types.h"
#include "engine/index_store.h"

namespace mp4demux {

// Every entry of `index`, as it reads them back.
inline std::vector<SampleEntry> unpacked(const SampleIndex& index) {
  std::vector<SampleEntry> all;
  all.reserve(index.count);
  for (uint32_t i = 0; i < index.count; ++i) all.push_back(index[i]);
  return all;
}

class PackedIndex {
 public:
  PackedIndex() = default;
  explicit PackedIndex(const std::vector<SampleEntry>& entries) { assign(entries); }
  PackedIndex(const PackedIndex&) = delete;
  PackedIndex& operator=(const PackedIndex&) = delete;
  ~PackedIndex() { releaseSampleIndex(index_, HostCallbacks{}); }

  // Replaces the index by one of `entries`; the previous one must no longer be used.
  void assign(const std::vector<SampleEntry>& entries) {
    releaseSampleIndex(index_, HostCallbacks{});
    ASSERT_EQ(packSampleIndex(entries.data(), static_cast<uint32_t>(entries.size()), HostCallbacks{}, index_),
              Result::kOk);
  }
  SampleIndex& operator*() { return index_; }
  SampleIndex* operator->() { return &index_; }
  SampleIndex* get() { return &index_; }

 private:
  SampleIndex index_;
};

}  // namespace mp4demux
