#include "engine/pcm_layout.h"

#include <cstring>
#include <span>

#include "boxes/sample_description.h"
#include "engine/track_accessors.h"
#include "io/checked.h"
#include "io/fourcc.h"

namespace mp4demux {
namespace {

uint32_t bigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Sound description version 2 (QuickTime File Format, "Sound Sample Description (Version 2)"):
// 36 bytes from the entry's start (its header, the SampleEntry fields and the 20 bytes of the
// version 0 fields) come sizeOfStructOnly, audioSampleRate (float64), numAudioChannels,
// always7F000000, constBitsPerChannel, formatSpecificFlags, constBytesPerAudioPacket and
// constLPCMFramesPerAudioPacket, 4 bytes each but the rate.
constexpr size_t kV2Fields = 36;
constexpr size_t kV2Length = 36;
constexpr uint32_t kLpcmFloat = 0x1;
constexpr uint32_t kLpcmBigEndian = 0x2;

void version2(std::span<const uint8_t> entry, PcmLayout& l) {
  if (entry.size() < kV2Fields + kV2Length) return;
  const uint8_t* f = entry.data() + kV2Fields;
  uint64_t rateBits = (uint64_t{bigEndian32(f + 4)} << 32) | bigEndian32(f + 8);
  double rate = 0.0;
  std::memcpy(&rate, &rateBits, sizeof rate);
  l.sampleRate = saturatingToUint32(rate);
  l.channels = bigEndian32(f + 12);
  l.bitsPerSample = bigEndian32(f + 20);
  const uint32_t flags = bigEndian32(f + 24);
  const uint32_t bytesPerPacket = bigEndian32(f + 28);
  const uint32_t framesPerPacket = bigEndian32(f + 32);
  l.isFloat = (flags & kLpcmFloat) != 0;
  l.littleEndian = (flags & kLpcmBigEndian) == 0;
  l.bytesPerFrame = framesPerPacket != 0 ? bytesPerPacket / framesPerPacket : 0;
}

// 'enda' (in a 'wave'): a 16-bit flag, 1 for little-endian samples.
bool endaLittleEndian(const TrackBox& trak) {
  const std::span<const uint8_t> enda = trackConfigBox(trak, fourcc("enda"));
  return enda.size() >= 2 && ((enda[0] << 8) | enda[1]) == 1;
}

}  // namespace

PcmLayout pcmLayoutOf(const TrackBox& trak, const SampleDescriptionEntry& entry) {
  PcmLayout l;
  l.channels = entry.channelCount;
  l.bitsPerSample = entry.sampleSize;
  l.sampleRate = saturatingToUint32(static_cast<double>(entry.rate));
  uint32_t width = 0;  // bits of one sample where the entry type fixes it
  switch (entry.sampleEntryType) {
    case fourcc("sowt"):
      l.littleEndian = true;
      break;
    case fourcc("in24"):
      width = 24;
      l.littleEndian = endaLittleEndian(trak);
      break;
    case fourcc("in32"):
      width = 32;
      l.littleEndian = endaLittleEndian(trak);
      break;
    case fourcc("fl32"):
      width = 32;
      l.isFloat = true;
      l.littleEndian = endaLittleEndian(trak);
      break;
    case fourcc("fl64"):
      width = 64;
      l.isFloat = true;
      l.littleEndian = endaLittleEndian(trak);
      break;
    case fourcc("raw "):
    case fourcc("alaw"):
    case fourcc("ulaw"):
      width = 8;  // one byte per sample whatever the sample size field says
      break;
    case fourcc("ipcm"):
    case fourcc("fpcm"): {
      // 'pcmC' (ISO/IEC 23003-5 5.2.2): FullBox, format_flags (bit 0: little-endian), PCM_sample_size.
      const std::span<const uint8_t> pcmC = trackConfigBox(trak, fourcc("pcmC"));
      if (pcmC.size() >= 6) {
        l.littleEndian = (pcmC[4] & 0x01) != 0;
        width = pcmC[5];
      }
      l.isFloat = entry.sampleEntryType == fourcc("fpcm");
      break;
    }
    default:
      break;
  }
  if (width != 0) l.bitsPerSample = width;
  if (entry.sampleEntryType == fourcc("lpcm") && entry.version == 2) {
    version2(trackFirstEntryBytes(trak), l);
    return l;
  }
  // Version 1 gives the bytes of a frame of all channels where the sample size field cannot (but
  // 'twos' keeps the channels x sample size it has always been read with).
  if (entry.version == 1 && entry.bytesPerFrame != 0 && width != 8 &&
      entry.sampleEntryType != fourcc("twos")) {
    l.bytesPerFrame = entry.bytesPerFrame;
    return l;
  }
  const std::optional<uint32_t> bytes = checkedMul(l.channels, (l.bitsPerSample + 7) / 8);
  l.bytesPerFrame = bytes.value_or(0);
  return l;
}

}  // namespace mp4demux
