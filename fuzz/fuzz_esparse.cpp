// Fuzz target: the elementary-stream header parsers. The input less its last byte (the control
// byte) is copied into a block of exactly its size and given to each parser in turn:
//   - readDescriptorLength, repeatedly over a memory stream;
//   - ESDescriptorBox::read, as the payload of an 'esds' box (after its 8-byte header);
//   - analyseAudioSpecificConfig, analyseVisualConfig, analyseParameterSets and the unit parsers
//     (sequence parameter set, visual object sequence, video object layer), the start-code scanner;
//   - a BitReader driven by the input: the first bytes are a program of reads (showBits,
//     skipBits, readBits, getBits, getFlag, readUE, readSE), the rest is the data they read.
//
// Control byte: bits 0-1 how the 'esds' size relates to the payload (exact, shorter, longer, as
// a 64-bit size), bit 2 the BitReader strips emulation-prevention bytes, bit 3 keepFrameRate
// for analyseParameterSets, bits 4-7 the amount by which the 'esds' size is off.
#include <cstdint>
#include <cstring>
#include <memory>

#include "boxes/box.h"
#include "boxes/es_descriptor_box.h"
#include "esparse/avc_parameter_sets.h"
#include "esparse/bit_reader.h"
#include "esparse/descriptors.h"
#include "esparse/header_parser.h"
#include "esparse/visual_config.h"
#include "fuzz_support.h"
#include "io/byte_stream.h"
#include "io/fourcc.h"

namespace mp4demux {
namespace {

using fuzz::touch;

// The input in a block of its own exact size: a read one byte past it is an overflow.
struct ExactCopy {
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t size;
  ExactCopy(const uint8_t* data, size_t n)
      : bytes(new uint8_t[n != 0 ? n : 1]), size(static_cast<uint32_t>(n)) {
    if (n != 0) std::memcpy(bytes.get(), data, n);
  }
};

void descriptorLengths(const ExactCopy& in) {
  if (in.size == 0) return;
  ByteStream s;
  if (isError(s.openMemory(in.bytes.get(), in.size))) return;
  for (int i = 0; i < 256 && s.bytesLeft() != 0; ++i) {
    uint64_t used = 0;
    const uint64_t before = s.position();
    (void)readDescriptorLength(s, used);
    MD_FUZZ_CHECK(used <= 4, "one descriptor length used %llu bytes", static_cast<unsigned long long>(used));
    MD_FUZZ_CHECK(s.position() - before <= 4, "one descriptor length moved the stream by %llu bytes",
                  static_cast<unsigned long long>(s.position() - before));
    if (s.position() == before) break;
  }
}

void esDescriptor(const ExactCopy& in, uint8_t control) {
  const uint32_t off = (control >> 4) + 1u;
  BoxHeader header;
  header.type = fourcc("esds");
  header.bytesRead = 8;
  uint64_t size = uint64_t{in.size} + 8;
  switch (control & 3) {
    case 1: size = size > off ? size - off : 0; break;
    case 2: size += off * 16u; break;
    case 3: header.bytesRead = 16; size += 8; break;
    default: break;
  }
  if ((control & 3) == 3) {
    header.size32 = 1;
    header.largeSize = size;
  } else {
    header.size32 = static_cast<uint32_t>(size);
  }
  ESDescriptorBox box(header);
  ByteStream s;
  if (in.size == 0 || isError(s.openMemory(in.bytes.get(), in.size))) return;
  const Result r = box.read(s);
  (void)r;
  const std::span<const uint8_t> config = box.configBytes();
  // The decoder-specific bytes are kept "as stored": there cannot be more of them than input.
  MD_FUZZ_CHECK(config.size() <= in.size, "esds keeps %zu configuration bytes from %u input bytes",
                config.size(), in.size);
  volatile uint32_t sum = touch(config.data(), config.size());
  (void)sum;
  MD_FUZZ_CHECK(s.position() <= in.size, "esds read moved the stream to %llu of %u",
                static_cast<unsigned long long>(s.position()), in.size);
}

void unitParsers(const ExactCopy& in, uint8_t control) {
  const uint8_t* p = in.bytes.get();
  const AudioSpecificConfigInfo asc = analyseAudioSpecificConfig(p, in.size);
  MD_FUZZ_CHECK(asc.channelConfiguration < 16, "channel configuration %u from 4 bits", asc.channelConfiguration);
  const Result visual = analyseVisualConfig(p, in.size);
  MD_FUZZ_CHECK(visual == Result::kOk || visual == Result::kTooLong, "analyseVisualConfig gave %d",
                toInt(visual));
  volatile uint32_t sum = analyseParameterSets(p, in.size, ((control >> 3) & 1) != 0);

  SequenceParameterSetParser sps;
  const bool spsFound = sps.parse(p, in.size);
  sum = sum + static_cast<uint32_t>(frameDuration100ns(sps.sps(), spsFound));
  VisualObjectSequenceParser vos;
  sum = sum + vos.parse(p, in.size) + vos.profileAndLevelIndication();
  VideoObjectLayerParser vol;
  sum = sum + vol.parse(p, in.size) + vol.width() + vol.timeIncrementBits();

  for (const auto codes : {StartCodeScanner::Codes::kThreeByte, StartCodeScanner::Codes::kAvc}) {
    StartCodeScanner scanner(4, 4, codes);
    scanner.attach(p, in.size);
    for (int i = 0; i < 4096; ++i) {
      const uint8_t* unit = scanner.nextUnit();
      if (unit == nullptr) break;
      MD_FUZZ_CHECK(unit >= p && unit < p + in.size, "start code found outside the block");
      MD_FUZZ_CHECK(scanner.unitLength() <= in.size, "unit length %u of a %u-byte block",
                    scanner.unitLength(), in.size);
      sum = sum + *unit;
    }
  }
  (void)sum;
}

void bitReader(const ExactCopy& in, bool strip) {
  const uint32_t programLength = in.size / 4 < 64 ? in.size / 4 : 64;
  const ExactCopy data(in.bytes.get() + programLength, in.size - programLength);
  BitReader r(strip);
  r.attach(data.bytes.get(), data.size);
  volatile uint32_t sum = 0;
  for (uint32_t i = 0; i < programLength; ++i) {
    const uint8_t op = in.bytes[i];
    const int n = (op >> 3) + 1;  // 1..32
    const bool wasExhausted = r.exhausted();
    switch (op & 7) {
      case 0:
        sum = sum + r.showBits(n);
        break;
      case 1:
        r.skipBits(n * 7);
        break;
      case 2: {
        const uint32_t v = r.readBits(n);
        MD_FUZZ_CHECK(n == 32 || v < (1u << n), "readBits(%d) gave %u", n, v);
        sum = sum + v;
        break;
      }
      case 3: {
        const uint32_t v = r.getBits(n);
        MD_FUZZ_CHECK(!wasExhausted || v == 0, "getBits(%d) gave %u once exhausted", n, v);
        MD_FUZZ_CHECK(n == 32 || v < (1u << n), "getBits(%d) gave %u", n, v);
        sum = sum + v;
        break;
      }
      case 4: {
        const uint32_t v = r.getFlag();
        MD_FUZZ_CHECK(v <= 1, "getFlag gave %u", v);
        sum = sum + v;
        break;
      }
      case 5:
        sum = sum + r.readUE();
        break;
      case 6:
        sum = sum + static_cast<uint32_t>(r.readSE());
        break;
      default: {
        // Widths outside 1..32 read nothing.
        const uint32_t a = r.showBits(0), b = r.showBits(33), c = r.readBits(-1), d = r.getBits(40);
        MD_FUZZ_CHECK(a == 0 && b == 0 && c == 0 && d == 0, "a width outside 1..32 gave bits");
        break;
      }
    }
  }
  (void)sum;
}

}  // namespace
}  // namespace mp4demux

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mp4demux;
  const fuzz::Split split(data, size, 1);
  const uint8_t control = split.control[0];
  const ExactCopy in(split.payload, split.payloadSize);
  descriptorLengths(in);
  esDescriptor(in, control);
  unitParsers(in, control);
  bitReader(in, (control & 4) != 0);
  return 0;
}
