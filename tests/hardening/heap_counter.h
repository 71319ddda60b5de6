// Counts what the C++ heap hands out while a test runs: the library's ordinary heap objects
// (boxes, tables, track contexts) go through operator new, which this test program replaces.
// Requests above kRefuseAbove are refused (null for the nothrow forms, std::bad_alloc otherwise)
// and counted, so that an allocation sized by a file value shows up as a number instead of
// exhausting the machine.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mp4demux::test {

struct HeapCounter {
  static constexpr size_t kRefuseAbove = size_t{1} << 30;

  // Starts a new measurement (counters to zero, peak = what is live now).
  static void reset();
  static uint64_t calls();         // operator new calls since reset
  static uint64_t largest();       // largest single request since reset
  static uint64_t peakLive();      // highest live byte count since reset, relative to reset
  static uint64_t refused();       // requests above kRefuseAbove since reset
  static uint64_t nothrowCalls();  // calls of the std::nothrow forms since reset
  // The n-th call of a std::nothrow form after this call returns null (0 = none). The library uses
  // those forms where an allocation failure has a defined result; the tests' own containers never do.
  static void failNothrowAt(uint64_t n);
};

}  // namespace mp4demux::test
