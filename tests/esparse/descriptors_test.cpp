#include "esparse/descriptors.h"

#include <gtest/gtest.h>

#include <vector>

namespace mp4demux {
namespace {

TEST(DescriptorLength, ExpandableSizes) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t value;
    uint64_t used;
    Result last;
  };
  const Case cases[] = {
      {{0x80, 0x80, 0x80, 0x22}, 34, 4, Result::kOk},
      {{0x22}, 34, 1, Result::kOk},
      {{0x81, 0x00}, 128, 2, Result::kOk},
      {{0xFF, 0xFF, 0xFF, 0x7F}, 0x0FFFFFFF, 4, Result::kOk},
      // Five size bytes: only four are read (value 0); the fifth is the next field.
      {{0x80, 0x80, 0x80, 0x80, 0x22}, 0, 4, Result::kOk},
      // Cut off by the end of the data: the bytes that arrived, and only those counted.
      {{0x81}, 1, 1, Result::kEndOfData},
      {{}, 0, 0, Result::kEndOfData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    ByteStream s;
    const uint8_t none = 0;
    ASSERT_EQ(s.openMemory(c.bytes.empty() ? &none : c.bytes.data(), c.bytes.size()), Result::kOk);
    uint64_t bytesRead = 10;
    Result last = Result::kReadFailed;
    EXPECT_EQ(readDescriptorLength(s, bytesRead, &last), c.value);
    EXPECT_EQ(bytesRead, 10 + c.used);
    EXPECT_EQ(last, c.last);
    EXPECT_EQ(s.position(), c.used);
  }
}

TEST(DescriptorLength, FifthByteIsTheNextField) {
  const uint8_t bytes[] = {0x80, 0x80, 0x80, 0x80, 0x22};
  ByteStream s;
  ASSERT_EQ(s.openMemory(bytes, sizeof bytes), Result::kOk);
  uint64_t bytesRead = 0;
  EXPECT_EQ(readDescriptorLength(s, bytesRead), 0u);
  uint8_t next = 0;
  ASSERT_EQ(s.readU8(&next), Result::kOk);
  EXPECT_EQ(next, 0x22u);
}

TEST(AudioSpecificConfig, FrequencyAndChannels) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t frequency;
    uint32_t channels;
  };
  const Case cases[] = {
      {{0x12, 0x10}, 44100, 2},        // AAC LC, index 4, stereo
      {{0x11, 0x90}, 48000, 2},        // index 3
      {{0x13, 0x88}, 22050, 1},        // index 7, mono
      {{0x15, 0x88}, 8000, 1},         // index 11, the last table entry
      {{0x16, 0x08}, 0, 1},            // index 12: reserved
      {{0x17, 0x88}, 0, 1},            // index 15: explicit frequency, not interpreted
      {{0x12, 0x30, 0x56, 0xE5}, 44100, 6},
      {{0x12}, 0, 0},                  // too short for the fields
      {{}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const AudioSpecificConfigInfo info =
        analyseAudioSpecificConfig(c.bytes.empty() ? nullptr : c.bytes.data(),
                                   static_cast<uint32_t>(c.bytes.size()));
    EXPECT_EQ(info.samplingFrequency, c.frequency);
    EXPECT_EQ(info.channelConfiguration, c.channels);
  }
}

TEST(AudioSpecificConfig, FrequencyTable) {
  const uint32_t expected[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                 16000, 12000, 11025, 8000,  0,     0,     0,     0};
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(samplingFrequencyForIndex(i), expected[i]) << i;
  EXPECT_EQ(samplingFrequencyForIndex(UINT32_MAX), 0u);
}

}  // namespace
}  // namespace mp4demux
