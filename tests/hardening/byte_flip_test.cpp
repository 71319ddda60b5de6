// Every byte of a movie box set to values that make sizes, counts, offsets and flags extreme: each
// mutated file gives documented results only, within the bounds runHost checks.
#include <gtest/gtest.h>

#include "hardening/mutation_case.h"
#include "support/test_data.h"

namespace mp4demux::test {
namespace {

// Sets the bytes at moov, moov + stride, ... to each of `values` (-1: the byte plus one), one
// change per file; every seekEvery-th file is also sought.
void flipMovieBytes(const std::vector<uint8_t>& file, std::initializer_list<int> values, size_t stride, int seekEvery) {
  size_t moov = 0;
  for (size_t i = 4; i + 4 <= file.size(); ++i) {
    if (file[i] == 'm' && file[i + 1] == 'o' && file[i + 2] == 'o' && file[i + 3] == 'v') {
      moov = i - 4;
      break;
    }
  }
  ASSERT_GT(moov, 0u);
  const size_t moovEnd = moov + ((size_t{file[moov]} << 24) | (size_t{file[moov + 1]} << 16) | (size_t{file[moov + 2]} << 8) | file[moov + 3]);
  ASSERT_LE(moovEnd, file.size());
  int opened = 0, runs = 0;
  for (size_t at = moov; at < moovEnd; at += stride) {
    for (int v : values) {
      std::vector<uint8_t> bytes = file;
      const uint8_t value = v < 0 ? static_cast<uint8_t>(file[at] + 1) : static_cast<uint8_t>(v);
      if (value == file[at]) continue;
      bytes[at] = value;
      RunOptions o;
      o.seek = (at + static_cast<size_t>(v + 1)) % static_cast<size_t>(seekEvery) == 0;
      const RunResult r = runHost(bytes, o, "byte " + std::to_string(at) + " = " + std::to_string(value));
      ++runs;
      if (r.open == 0) ++opened;
      if (::testing::Test::HasFailure()) return;
    }
  }
  // Most single-byte changes leave a movie that still opens (names, reserved fields, table values).
  EXPECT_GT(opened, runs / 4);
}

// The minimal movie, every byte: 0, all ones, one more (-1).
TEST(HardeningByteFlips, MinimalMovieEveryByte) {
  MovieBuilder m;
  flipMovieBytes(m.build(), {0x00, 0xFF, -1}, 1, 10);
}

// A QuickTime file ('wave' around the 'esds', version 1 sound description) and a PCM one, with a
// stride.
TEST(HardeningByteFlips, RealFilesWithAStride) {
  flipMovieBytes(readFile(dataPath("h264_30000.mov")), {0xFF, -1}, 5, 8);
  flipMovieBytes(readFile(dataPath("pcm_twos.mov")), {0x00, 0xFF}, 7, 8);
}

}  // namespace
}  // namespace mp4demux::test
