#include "esparse/descriptors.h"

#include "esparse/bit_reader.h"

namespace mp4demux {

uint32_t readDescriptorLength(ByteStream& s, uint64_t& bytesRead, Result* last) {
  uint32_t value = 0;
  Result r = Result::kOk;
  for (int i = 0; i < 4; ++i) {
    uint8_t byte = 0;
    r = s.readU8(&byte);
    // Only bytes that arrived count as read, so that a size cut off by the end of the data never
    // makes the caller believe it consumed more than its box holds.
    if (r != Result::kOk) break;
    ++bytesRead;
    value = (value << 7) | (byte & 0x7Fu);
    if ((byte & 0x80u) == 0) break;
  }
  if (last) *last = r;
  return value;
}

AudioSpecificConfigInfo analyseAudioSpecificConfig(const uint8_t* data, uint32_t size) {
  AudioSpecificConfigInfo info;
  if (!data || size < 2) return info;
  BitReader reader;
  reader.attach(data, size);
  (void)reader.readBits(5);  // audioObjectType; the escape value 31 is not interpreted
  const uint32_t index = reader.readBits(4);
  info.channelConfiguration = reader.readBits(4);
  info.samplingFrequency = samplingFrequencyForIndex(index);
  return info;
}

}  // namespace mp4demux
