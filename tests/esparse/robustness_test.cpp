// Arbitrary bytes through every header parser, in exact-size heap blocks: under the address
// sanitizer any read outside a block fails the run; the results must stay in their domains.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "esparse/avc_parameter_sets.h"
#include "esparse/bit_reader.h"
#include "esparse/descriptors.h"
#include "esparse/visual_config.h"

namespace mp4demux {
namespace {

TEST(HeaderParserRobustness, ArbitraryBytesStayInBounds) {
  std::mt19937 random(20240601);
  for (int round = 0; round < 3000; ++round) {
    const uint32_t size = random() % 300;
    std::unique_ptr<uint8_t[]> block(new uint8_t[size == 0 ? 1 : size]);
    // Mostly zeros and start-code bytes, so that units and emulation bytes turn up often.
    for (uint32_t i = 0; i < size; ++i) {
      const uint32_t pick = random() % 8;
      block[i] = pick < 3 ? 0 : pick == 3 ? 1 : pick == 4 ? 3 : static_cast<uint8_t>(random());
    }
    if (size > 5 && round % 2 == 0) {
      block[0] = 0, block[1] = 0, block[2] = 0, block[3] = 1, block[4] = 0x67;
    }
    const Result visual = analyseVisualConfig(block.get(), size);
    EXPECT_TRUE(visual == Result::kOk || visual == Result::kTooLong);
    const uint32_t rate = analyseParameterSets(block.get(), size, 1);
    const uint32_t halved = analyseParameterSets(block.get(), size, 0);
    EXPECT_EQ(halved, rate / 2);
    const AudioSpecificConfigInfo audio = analyseAudioSpecificConfig(block.get(), size);
    EXPECT_LT(audio.channelConfiguration, 16u);
    for (const bool strip : {false, true}) {
      BitReader r(strip);
      r.attach(block.get(), size);
      for (int i = 0; i < 64 && !r.exhausted(); ++i) {
        (void)r.readUE();
        (void)r.readSE();
        (void)r.readBits(1 + static_cast<int>(random() % 32));
      }
      // Every round takes at least 3 bits: a block smaller than that is used up.
      EXPECT_TRUE(r.exhausted() || size * 8 >= 64 * 3);
    }
  }
}

}  // namespace
}  // namespace mp4demux
