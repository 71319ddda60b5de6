#include "hardening/heap_counter.h"

#include <cstdlib>
#include <new>

namespace mp4demux::test {

namespace {

// Every block carries its size in front, so that delete can count it. 16 bytes keep the
// alignment malloc gives.
constexpr size_t kHeader = 16;

uint64_t g_calls = 0;
uint64_t g_largest = 0;
uint64_t g_refused = 0;
int64_t g_live = 0;
int64_t g_base = 0;
int64_t g_peak = 0;
uint64_t g_nothrow = 0;
uint64_t g_failNothrowAt = 0;

void* allocate(size_t bytes) noexcept {
  ++g_calls;
  if (bytes > g_largest) g_largest = bytes;
  if (bytes > HeapCounter::kRefuseAbove) {
    ++g_refused;
    return nullptr;
  }
  auto* block = static_cast<unsigned char*>(std::malloc(bytes + kHeader));
  if (block == nullptr) return nullptr;
  *reinterpret_cast<size_t*>(block) = bytes;
  g_live += static_cast<int64_t>(bytes);
  if (g_live - g_base > g_peak) g_peak = g_live - g_base;
  return block + kHeader;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  auto* block = static_cast<unsigned char*>(p) - kHeader;
  g_live -= static_cast<int64_t>(*reinterpret_cast<size_t*>(block));
  std::free(block);
}

void* allocateNothrow(size_t bytes) noexcept {
  ++g_nothrow;
  if (g_failNothrowAt != 0 && g_nothrow == g_failNothrowAt) {
    ++g_calls;
    return nullptr;
  }
  return allocate(bytes);
}

}  // namespace

void HeapCounter::failNothrowAt(uint64_t n) { g_failNothrowAt = n == 0 ? 0 : g_nothrow + n; }
uint64_t HeapCounter::nothrowCalls() { return g_nothrow; }

void HeapCounter::reset() {
  g_calls = 0;
  g_largest = 0;
  g_refused = 0;
  g_nothrow = 0;
  g_failNothrowAt = 0;
  g_base = g_live;
  g_peak = 0;
}
uint64_t HeapCounter::calls() { return g_calls; }
uint64_t HeapCounter::largest() { return g_largest; }
uint64_t HeapCounter::peakLive() { return static_cast<uint64_t>(g_peak); }
uint64_t HeapCounter::refused() { return g_refused; }

}  // namespace mp4demux::test

void* operator new(size_t bytes) {
  void* p = mp4demux::test::allocate(bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t bytes) {
  void* p = mp4demux::test::allocate(bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(size_t bytes, const std::nothrow_t&) noexcept { return mp4demux::test::allocateNothrow(bytes); }
void* operator new[](size_t bytes, const std::nothrow_t&) noexcept { return mp4demux::test::allocateNothrow(bytes); }
void operator delete(void* p) noexcept { mp4demux::test::release(p); }
void operator delete[](void* p) noexcept { mp4demux::test::release(p); }
void operator delete(void* p, size_t) noexcept { mp4demux::test::release(p); }
void operator delete[](void* p, size_t) noexcept { mp4demux::test::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { mp4demux::test::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { mp4demux::test::release(p); }
