// A table row of the hardening tests: a mutation of the minimal movie and what the open must give.
// runCase runs the mutated file through runHost (which checks results, messages, bounds and
// allocations for every file) and then the row's expectation.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "hardening/host_run.h"
#include "hardening/movie_builder.h"

namespace mp4demux::test {

enum class Expect {
  kSameAsBaseline,  // opens, and both streams deliver the bytes of the unmutated movie
  kOpens,           // opens with two streams (what is delivered may differ)
  kFails,           // the open fails with "Unknown file type"
  kAny,             // either; only the checks of runHost apply
};

struct MutationCase {
  const char* name;
  std::function<void(MovieBuilder&)> mutate;
  Expect expect;
  const char* knownBug = nullptr;  // a finding waiting for its fix: the row is skipped
};

inline std::ostream& operator<<(std::ostream& os, const MutationCase& c) { return os << c.name; }

// What the unmutated movie delivers (computed once).
inline const RunResult& baselineRun() {
  static const RunResult r = [] {
    MovieBuilder m;
    return runHost(m.build(), {}, "baseline");
  }();
  return r;
}

inline RunResult runCase(const MutationCase& c, RunOptions options = {}) {
  MovieBuilder m;
  c.mutate(m);
  const std::vector<uint8_t> file = m.build();
  RunResult r = runHost(file, options, c.name);
  // Pull mode reads the same file through the fifos: its results are checked by runPull, and a
  // file that demuxes in push mode delivers the same bytes when pulled.
  const PullResult pulled = runPull(file, std::string(c.name) + " (pull mode)");
  EXPECT_EQ(pulled.open, r.open) << c.name;
  if (r.open == 0 && r.lastPush == 0 && pulled.open == 0) {
    for (size_t i = 0; i < pulled.bytes.size() && i < r.bytes.size(); ++i) {
      if (pulled.last[i] == 0) {
        EXPECT_EQ(pulled.bytes[i], r.bytes[i]) << c.name << " stream " << i << " pulled";
      }
    }
  }
  switch (c.expect) {
    case Expect::kSameAsBaseline:
      EXPECT_EQ(r.open, 0) << c.name;
      if (r.open == 0) {
        EXPECT_EQ(r.bytes, baselineRun().bytes) << c.name;
      }
      break;
    case Expect::kOpens:
      EXPECT_EQ(r.open, 0) << c.name;
      EXPECT_EQ(r.streams.size(), 2u) << c.name;
      break;
    case Expect::kFails:
      EXPECT_EQ(r.open, 1) << c.name;
      EXPECT_TRUE(r.hasError("Unknown file type")) << c.name;
      break;
    case Expect::kAny:
      break;
  }
  return r;
}

// A full box with the given version/flags and 32-bit words as its payload.
inline void fullBox(BoxWriter& w, const char* type, std::initializer_list<uint32_t> words, uint32_t flags = 0) {
  w.openFull(type, 0, flags);
  for (uint32_t v : words) w.u32(v);
  w.close();
}

}  // namespace mp4demux::test
