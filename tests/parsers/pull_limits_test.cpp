// The two limits of pull mode's fifos, at their edges: the largest piece handed out in one pull
// (65537 bytes, the stream fifo's pad + 1) and the number of unit descriptions the units fifo holds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "avc_fixture.h"
#include "parser_fixture.h"

namespace mp4demux::test {
namespace {

using Strings = std::vector<std::string>;

struct Piece {
  std::vector<uint8_t> bytes;
  unit_info_struct info;
};

class PullLimitsTest : public OpenFileTest {
 protected:
  void openSamples(const std::vector<uint32_t>& sizes) {
    const std::string path = writeTempFile("parsers_pull_limits.mp4", avcFile(sizes));
    instance_ = host_.create(fileModeSettings());
    ASSERT_NE(instance_, nullptr);
    ASSERT_EQ(mp4DemuxOpen(instance_, nullptr, path.c_str()), 0);
  }
  // A pull-mode parser on the video stream into `bs`; its number.
  int pullParser(CaptureBufstream& bs, bool startCodes) {
    ParserOptions o;
    o.pull = true;
    o.avcStartCodes = startCodes;
    const int p = newParser(o);
    EXPECT_GT(p, 0);
    EXPECT_EQ(addStream(p, 0, bs), 0);
    return p;
  }
  // Pulls until the end record or a failure; the pieces before it and the last result.
  std::vector<Piece> pullAll(CaptureBufstream& bs, int* last) {
    std::vector<Piece> all;
    for (int i = 0; i < 100000; ++i) {
      Piece p;
      *last = bs.table.info(bs.bs(), 0, MP4DMUX_UNIT_INFO_ID, &p.info, sizeof p.info);
      if (*last != 0 || p.info.end_of_stream) return all;
      p.bytes.assign(p.info.data, p.info.data + p.info.length);
      all.push_back(p);
    }
    ADD_FAILURE() << "no end record";
    return all;
  }
};

// Units of exactly 65537 bytes and one byte more, in start-code form (the 4-byte length becomes a
// start code, so each sample is one unit of its own size, after the parameter sets that precede
// every sync sample): the first is one piece, the second a piece of 65537 bytes and one of 1.
TEST_F(PullLimitsTest, PieceBoundaryAt65537Bytes) {
  const std::vector<uint32_t> sizes = {65536, 65537, 65538, 131074, 131075};
  openSamples(sizes);
  CaptureBufstream bs;
  pullParser(bs, true);
  int last = -2;
  const std::vector<Piece> pieces = pullAll(bs, &last);
  EXPECT_EQ(last, 0);
  // Each sample: its parameter-set units, then the pieces of the sample. A sample's first piece
  // starts with a start code and its IDR slice header; the parameter sets are NAL types 7 and 8.
  std::vector<std::vector<uint32_t>> perSample;
  std::vector<std::vector<uint8_t>> bytesPerSample;
  for (const Piece& p : pieces) {
    ASSERT_GE(p.bytes.size(), 1u);
    const bool sampleStart = p.bytes.size() >= 5 && p.bytes[0] == 0 && p.bytes[1] == 0 && p.bytes[2] == 0 &&
                             p.bytes[3] == 1 && p.bytes[4] == 0x65 && p.info.pts >= 0;
    const bool parameterSet = p.bytes.size() >= 5 && (p.bytes[4] & 0x1F) >= 7 && (p.bytes[4] & 0x1F) <= 8 &&
                              p.bytes[0] == 0 && p.bytes[3] == 1;
    if (sampleStart) {
      perSample.emplace_back();
      bytesPerSample.emplace_back();
    }
    if (parameterSet && !sampleStart) continue;
    ASSERT_FALSE(perSample.empty()) << "a piece before the first sample";
    perSample.back().push_back(p.info.length);
    bytesPerSample.back().insert(bytesPerSample.back().end(), p.bytes.begin(), p.bytes.end());
  }
  const std::vector<std::vector<uint32_t>> want = {
      {65536}, {65537}, {65537, 1}, {65537, 65537}, {65537, 65537, 1}};
  EXPECT_EQ(perSample, want);
  ASSERT_EQ(bytesPerSample.size(), sizes.size());
  for (size_t k = 0; k < sizes.size(); ++k) {
    std::vector<uint8_t> s = avcSample(k, sizes[k]);
    s[0] = s[1] = s[2] = 0;
    s[3] = 1;
    EXPECT_TRUE(bytesPerSample[k] == s) << "sample " << k + 1;
  }
  EXPECT_TRUE(errors().empty());
}

// Pushing a pull-mode parser queues its units without handing any out, one unit per feeding step
// here (samples of 6 bytes): the units fifo of 65536 bytes holds 799 descriptions, so the push that
// makes the next unit fails with the copy message and sets the error mark. The queued units are
// still handed out, each with its own bytes, and then every pull fails.
TEST_F(PullLimitsTest, UnitsFifoFilledByPushes) {
  const std::vector<uint32_t> sizes(1000, 6);
  openSamples(sizes);
  CaptureBufstream bs;
  const int p = pullParser(bs, false);
  const size_t fits = (65536 - 1) / sizeof(unit_info_struct);
  int pushes = 0;
  int r = 1;
  for (; pushes < 2000 && (r = mp4DemuxPush(instance_, p)) > 0; ++pushes) {
  }
  EXPECT_EQ(r, -1);
  EXPECT_EQ(static_cast<size_t>(pushes), fits);
  EXPECT_EQ(errors(), Strings{"Unable to copy " + std::to_string(sizeof(unit_info_struct)) +
                              " bytes to units bufstream"});
  int last = 0;
  const std::vector<Piece> pieces = pullAll(bs, &last);
  EXPECT_EQ(last, -1);
  ASSERT_EQ(pieces.size(), fits);
  for (size_t k = 0; k < pieces.size(); ++k) {
    ASSERT_TRUE(pieces[k].bytes == avcSample(k, 6)) << "unit " << k;
  }
  unit_info_struct u;
  EXPECT_EQ(bs.table.info(bs.bs(), 0, MP4DMUX_UNIT_INFO_ID, &u, sizeof u), -1);
  EXPECT_EQ(errors().size(), 1u);
}

}  // namespace
}  // namespace mp4demux::test
