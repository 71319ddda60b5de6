// What the open of a fragmented file reads: every 'moof' is read and every 'mdat' passed over, so
// a file of large fragments costs about one small read per fragment, not a full read buffer for
// each of them, while a file of small fragments is still read through in full reads. The samples
// delivered are the same either way.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host_run.h"
#include "support/test_data.h"

namespace mp4demux::test {
namespace {

uint32_t readU32(const std::vector<uint8_t>& f, size_t at) {
  return uint32_t{f[at]} << 24 | uint32_t{f[at + 1]} << 16 | uint32_t{f[at + 2]} << 8 | f[at + 3];
}

struct TopLevel {
  size_t offset;
  uint32_t size;
  std::string type;
};

std::vector<TopLevel> topLevelBoxes(const std::vector<uint8_t>& f) {
  std::vector<TopLevel> out;
  for (size_t at = 0; at + 8 <= f.size();) {
    const uint32_t size = readU32(f, at);
    EXPECT_GE(size, 8u) << "the fixture has no 64-bit or open-ended sizes";
    if (size < 8) break;
    out.push_back({at, size, std::string(f.begin() + static_cast<long>(at) + 4, f.begin() + static_cast<long>(at) + 8)});
    at += size;
  }
  return out;
}

// The file with `pad` bytes after the samples of every 'mdat' (its size grown to match). Data
// offsets count from each 'moof' in this file, so every sample stays where its 'moof' says.
std::vector<uint8_t> withPaddedMediaData(const std::vector<uint8_t>& f, uint32_t pad) {
  std::vector<uint8_t> out;
  for (const TopLevel& b : topLevelBoxes(f)) {
    const size_t start = out.size();
    out.insert(out.end(), f.begin() + static_cast<long>(b.offset), f.begin() + static_cast<long>(b.offset + b.size));
    if (b.type != "mdat") continue;
    out.insert(out.end(), pad, 0);
    const uint32_t size = b.size + pad;
    for (int i = 0; i < 4; ++i) out[start + static_cast<size_t>(i)] = static_cast<uint8_t>(size >> (24 - 8 * i));
  }
  return out;
}

TEST(FragmentReads, LargeFragmentsCostOneSmallReadEachAndDeliverTheSame) {
  const std::vector<uint8_t> original = readFile(dataPath("frag/frag_default_base.mp4"));
  ASSERT_FALSE(original.empty());
  uint64_t moofs = 0, moofBytes = 0, otherBytes = 0;
  for (const TopLevel& b : topLevelBoxes(original)) {
    if (b.type == "moof") {
      ++moofs;
      moofBytes += b.size;
    } else if (b.type != "mdat") {
      otherBytes += b.size;
    }
  }
  ASSERT_GE(moofs, 3u) << "the fixture needs several fragments";

  constexpr uint32_t kPad = 300000;  // well past any read buffer's first fetch
  const std::vector<uint8_t> padded = withPaddedMediaData(original, kPad);
  RunOptions o;
  o.extensions = MP4DMUX_EXT_ALL;
  o.seek = false;
  const RunResult big = runHost(padded, o, "padded");
  const RunResult small = runHost(original, o, "original");
  ASSERT_EQ(big.open, 0);
  ASSERT_EQ(small.open, 0);
  ASSERT_EQ(big.bytes.size(), small.bytes.size());
  for (size_t i = 0; i < big.bytes.size(); ++i) EXPECT_EQ(big.bytes[i], small.bytes[i]) << "stream " << i;

  // One read per fragment and a few for the boxes before them: a first full read at the start,
  // then each 'moof' fetched with about its own size (a full read after each jump would fetch
  // 64 KiB per fragment).
  EXPECT_LE(big.openReads, moofs + 8);
  EXPECT_LE(big.openBytesRead, 65536 + 2 * moofBytes + otherBytes) << moofs << " fragments";
  // Small fragments lie inside one full read: they are not fetched one by one.
  EXPECT_LE(small.openReads, original.size() / 65536 + 8);
}

}  // namespace
}  // namespace mp4demux::test
