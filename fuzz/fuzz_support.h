// Helpers shared by the fuzz targets: a fatal check that libFuzzer reports as a crash, a host
// allocator that caps memory, injects failures and verifies every release, and a ByteSource over
// memory. Header-only so each target stays one translation unit plus this file.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "io/byte_source.h"
#include "io/result.h"

namespace mp4demux::fuzz {

// A broken invariant of the library: print why and abort, so that libFuzzer (and the standalone
// replay) stops with a crash report that names the check.
[[noreturn]] inline void fail(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::fputs("fuzz check failed: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  std::abort();
}

#define MD_FUZZ_CHECK(cond, ...)                   \
  do {                                             \
    if (!(cond)) ::mp4demux::fuzz::fail(__VA_ARGS__); \
  } while (0)

// Reads `n` bytes so that AddressSanitizer sees every one of them; the sum keeps the loop alive.
inline uint32_t touch(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = sum * 31u + p[i];
  return sum;
}

// The host allocator of the fuzz targets. Fails its n-th call (1-based; 0 = never) and every call
// that would take the live total past the cap, remembers every live block and aborts on a release
// of a block it did not hand out (double or foreign free).
class TrackingAllocator {
 public:
  static constexpr uint64_t kDefaultCap = 256ull << 20;

  explicit TrackingAllocator(uint32_t failAt = 0, uint64_t cap = kDefaultCap)
      : failAt_(failAt), cap_(cap) {}
  TrackingAllocator(const TrackingAllocator&) = delete;
  TrackingAllocator& operator=(const TrackingAllocator&) = delete;
  ~TrackingAllocator() {
    // The targets check for leaks before this point; whatever is left is released so that a
    // reported leak does not turn into a second, LeakSanitizer report.
    for (auto& [p, n] : live_) std::free(p);
  }

  // Largest single request a run may make (0 = any). A request beyond it means a size taken from
  // the file was not bounded by the file: the library promises that a file can make an open fail
  // but never makes it allocate without bound.
  void setRequestLimit(uint64_t bytes) { requestLimit_ = bytes; }
  // The limit for an input of `inputBytes`: 8 MiB (read buffers) plus 256 bytes per input byte,
  // several times what any table of a well-formed file of that size needs (an index entry is
  // well under 256 bytes per sample, and every sample holds at least one byte of the file).
  static uint64_t limitForInput(uint64_t inputBytes) { return (8ull << 20) + 256 * inputBytes; }

  void* allocate(size_t bytes) {
    ++calls_;
    MD_FUZZ_CHECK(requestLimit_ == 0 || bytes <= requestLimit_,
                  "malloc_ex of %zu bytes, beyond the %llu bytes this input can justify", bytes,
                  static_cast<unsigned long long>(requestLimit_));
    if (failAt_ != 0 && calls_ == failAt_) return nullptr;
    if (bytes > cap_ || liveBytes_ > cap_ - bytes) {
      ++refusedForCap_;
      return nullptr;
    }
    void* p = std::malloc(bytes != 0 ? bytes : 1);
    if (p == nullptr) return nullptr;
    live_.emplace(p, bytes);
    liveBytes_ += bytes;
    return p;
  }

  void release(void* p) {
    if (p == nullptr) return;  // like free(): nothing to release
    auto it = live_.find(p);
    MD_FUZZ_CHECK(it != live_.end(), "free_ex of %p, which is not a live block (double or foreign free)", p);
    liveBytes_ -= it->second;
    live_.erase(it);
    std::free(p);
  }

  size_t liveBlocks() const { return live_.size(); }
  uint64_t liveBytes() const { return liveBytes_; }
  uint32_t calls() const { return calls_; }

  // Aborts when any block is still live, naming the first few.
  void checkNothingLive(const char* when) const {
    if (live_.empty()) return;
    std::fprintf(stderr, "%zu block(s), %llu bytes still live %s:\n", live_.size(),
                 static_cast<unsigned long long>(liveBytes_), when);
    int shown = 0;
    for (const auto& [p, n] : live_) {
      if (++shown > 8) break;
      std::fprintf(stderr, "  %p: %zu bytes\n", p, n);
    }
    fail("memory from malloc_ex leaked %s", when);
  }

  static void* allocateThunk(void* user, size_t bytes) {
    return static_cast<TrackingAllocator*>(user)->allocate(bytes);
  }
  static void releaseThunk(void* user, void* p) { static_cast<TrackingAllocator*>(user)->release(p); }

 private:
  uint32_t failAt_;
  uint64_t cap_;
  uint64_t requestLimit_ = 0;
  uint32_t calls_ = 0;
  uint32_t refusedForCap_ = 0;
  uint64_t liveBytes_ = 0;
  std::unordered_map<void*, size_t> live_;
};

// A ByteSource over a block the caller keeps alive. Short reads at the end, like a file; nothing
// to read gives -30, as the parsers' file source does.
class MemorySource final : public ByteSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t totalSize() override { return size_; }
  Result readAt(uint8_t* dst, uint32_t count, uint64_t offset, uint32_t* got) override {
    if (got != nullptr) *got = 0;
    if (dst == nullptr || count == 0 || offset >= size_) return Result::kInvalidArgument;
    const uint64_t n = count < size_ - offset ? count : size_ - offset;
    std::memcpy(dst, data_ + offset, static_cast<size_t>(n));
    if (got != nullptr) *got = static_cast<uint32_t>(n);
    return Result::kOk;
  }
  Result seekTo(uint64_t offset) override {
    return offset <= size_ ? Result::kOk : Result::kInvalidArgument;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

// Control bytes taken from the end of an input: `count` bytes (zero when the input is shorter);
// the rest of the input is the payload.
struct Split {
  const uint8_t* payload;
  size_t payloadSize;
  uint8_t control[32];

  Split(const uint8_t* data, size_t size, size_t count) : payload(data), payloadSize(size), control{} {
    if (count > sizeof(control)) count = sizeof(control);
    const size_t take = size < count ? size : count;
    payloadSize = size - take;
    std::memcpy(control, data + payloadSize, take);
  }
};

}  // namespace mp4demux::fuzz
