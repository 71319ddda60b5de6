#include "engine/sample_dispatcher.h"

#include <algorithm>

#include "esparse/bit_reader.h"
#include "io/checked.h"
#include "io/fourcc.h"

namespace mp4demux {
namespace {

constexpr double kTicksPerSecond = 10000000.0;  // 100-ns units
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
// RFC 4867 section 5: single-channel AMR and AMR-WB storage magic.
constexpr uint8_t kAmrMagic[6] = {'#', '!', 'A', 'M', 'R', '\n'};
constexpr uint8_t kAmrWbMagic[9] = {'#', '!', 'A', 'M', 'R', '-', 'W', 'B', '\n'};
constexpr int64_t kAmrMagicEnd = 200000;  // 20 ms, one AMR frame
constexpr uint32_t kAdtsHeaderSize = 7;
constexpr uint32_t kAdtsMaxFrameLength = 8191;  // 13-bit aac_frame_length
constexpr uint32_t kAdtsHighestFrequencyIndex = 12;  // 7350 Hz, ISO/IEC 14496-3 Table 1.18

int64_t addSaturating(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

uint32_t readBigEndian32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// One past the entry's last byte; an entry whose end does not fit in 64 bits saturates, so that
// it can never be reached by a file position and its bytes are passed over as a gap.
uint64_t entryEnd(const SampleEntry& e) {
  return checkedAdd<uint64_t>(e.offset, e.size).value_or(UINT64_MAX);
}

}  // namespace

SampleDispatcher::SampleDispatcher(SampleIndex* index, const TrackList* tracks, uint32_t options)
    : index_(index), tracks_(tracks), options_(options) {}

void SampleDispatcher::extendEntry(uint32_t i) {
  if (i + 1 >= index_->count) return;
  SampleEntry& e = index_->entries[i];
  const SampleEntry& next = index_->entries[i + 1];
  // Every entry reaches up to the next one, so that bytes between samples go out as the tail of
  // the earlier sample. The index is sorted, so next.offset < e.offset does not happen; equal
  // offsets give a size of 0 (the entry is passed over). A gap that does not fit the 32-bit size
  // keeps the entry as it is: the gap's bytes are then passed over instead.
  if (next.offset < e.offset) return;
  const std::optional<uint32_t> size = checkedNarrow<uint32_t>(next.offset - e.offset);
  // Written only when it changes: most samples already end where the next begins, and the index
  // is shared and much larger than the caches, so needless stores would write it all back.
  if (size && *size != e.size) e.size = *size;
}

bool SampleDispatcher::advance() {
  ++current_;
  if (current_ >= index_->count) return false;
  extendEntry(current_);
  return true;
}

Result SampleDispatcher::feedData(uint64_t position, uint8_t* data, uint32_t length,
                                  uint32_t* consumed) {
  uint32_t remaining = length;
  auto pass = [&](uint32_t k) {
    position += k;
    data += k;
    remaining -= k;
    *consumed += k;
  };
  if (!index_ || !index_->entries || current_ >= index_->count) {
    *consumed += length;
    return Result::kOk;
  }
  extendEntry(current_);
  while (remaining > 0) {
    const SampleEntry& e = index_->entries[current_];
    const uint64_t end = entryEnd(e);
    if (end <= position) {
      // Already behind us (as after a reposition to a later sample): nothing is consumed.
      if (!advance()) {
        pass(remaining);
        return Result::kOk;
      }
      continue;
    }
    TrackContext* t = tracks_ ? tracks_->findById(e.trackId) : nullptr;
    if (position < e.offset) {
      const uint64_t gap = e.offset - position;
      if (gap >= remaining) {
        pass(remaining);
        return Result::kOk;
      }
      pass(static_cast<uint32_t>(gap));
    }
    const bool first = position == e.offset;
    const uint64_t bytesToEnd = end - position;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(bytesToEnd, remaining));
    if (t && t->enabled() && t->startPosition() <= position && t->sink() &&
        t->sink()->isActive()) {
      uint32_t taken = 0;
      const bool atFileEnd = fileSize_ != 0 && position + n >= fileSize_;
      const Result r = deliverPiece(e, *t, data, n, n == bytesToEnd || atFileEnd, first, &taken);
      pass(taken);
      if (position >= end) advance();
      return r;
    }
    pass(n);
    if (position >= end && !advance()) return Result::kOk;
  }
  return Result::kOk;
}

Result SampleDispatcher::deliverPiece(const SampleEntry& e, TrackContext& t, uint8_t* data,
                                      uint32_t n, bool lastPiece, bool first,
                                      uint32_t* taken) {
  *taken = 0;
  const TrackInfo& info = t.info();
  const bool video = info.handlerType == fourcc("vide");
  const bool audio = info.handlerType == fourcc("soun");
  const bool avcConversion =
      video && info.codec == fourcc("avc ") && (options_ & kOptionAvcStartCodes) != 0;

  uint32_t b = n;
  if (avcConversion) {
    // Each complete 4-byte-length NAL unit gets its length field replaced by a start code; a
    // unit that is not complete in the piece waits for the next call. Lengths are always read as
    // 4 bytes (ISO/IEC 14496-15 allows 1, 2 or 4; the avcC lengthSizeMinusOne is not consulted).
    // Every length is checked against the bytes left in the piece, so no length (0, past the
    // sample, or one that would wrap) can move the writing outside the caller's buffer.
    uint32_t p = 0;
    while (n - p >= 4) {
      const uint32_t len = readBigEndian32(data + p);
      if (len > n - p - 4) break;
      std::copy(kStartCode, kStartCode + 4, data + p);
      p += 4 + len;
    }
    if (p > 0) {
      b = p;
    } else if (n >= 4 && readBigEndian32(data) > e.size) {
      b = n;  // a length that cannot belong to this sample: delivered without conversion
    } else {
      b = lastPiece ? n : 0;  // ask for a larger window unless none can help
    }
  }
  if (b == 0) return Result::kOk;

  int64_t start = kNoTime;
  int64_t end = kNoTime;
  const int64_t duration = saturatingToInt64(e.duration * kTicksPerSecond);
  if (first) {
    start = addSaturating(t.runningTime(), saturatingToInt64(e.compOffset * kTicksPerSecond));
    end = addSaturating(start, duration);
    Sink* sink = t.sink();
    const std::span<const uint8_t> config = t.decoderConfig();
    const bool configBeforeSync =
        video && (info.codec == fourcc("mp4 ") || avcConversion) && e.isSync;
    // Results of the inserted deliveries are ignored: the sample itself still goes out.
    if (configBeforeSync && !config.empty())
      (void)sink->deliver(config.data(), static_cast<uint32_t>(config.size()), start, end, 1.0,
                          1);
    if (audio && info.codec == fourcc("aac ") && (options_ & kOptionAdtsHeaders) != 0)
      deliverAdtsHeader(e, t, start, end);
    if (audio && info.codec == fourcc("amr ") && (options_ & kOptionAmrFileHeader) != 0 &&
        start == 0)
      deliverAmrMagic(t);
  }
  const Result r = t.sink()->deliver(data, b, start, end, 1.0, 0);
  if (first) t.advanceRunningTime(duration);
  *taken = b;
  return r;
}

void SampleDispatcher::deliverAdtsHeader(const SampleEntry& e, TrackContext& t, int64_t start,
                                         int64_t end) {
  const std::span<const uint8_t> config = t.decoderConfig();
  if (config.empty()) return;
  // The AudioSpecificConfig's first 13 bits (ISO/IEC 14496-3 1.6.2.1); a shorter configuration
  // reads as if padded with zero bytes.
  uint8_t head[4] = {0, 0, 0, 0};
  std::copy_n(config.data(), std::min<size_t>(config.size(), 4), head);
  BitReader reader;
  reader.attach(head, 4);
  const uint32_t objectType = reader.readBits(5);
  const uint32_t frequencyIndex = reader.readBits(4);
  const uint32_t channels = reader.readBits(4);
  // ADTS (ISO/IEC 14496-3 1.A.2.2.1) can only carry object types 1 to 4 in its 2-bit profile
  // field, a frequency index of the table (0 to 12; 13 and 14 are reserved, 15 is the escape that
  // ADTS has no room for), and frames up to 8191 bytes with the header. Anything else gets no
  // header at all: a wrong header is worse than none.
  if (objectType < 1 || objectType > 4 || frequencyIndex > kAdtsHighestFrequencyIndex) return;
  if (e.size > kAdtsMaxFrameLength - kAdtsHeaderSize) return;

  // The 56 header bits are packed with shifts (one header per AAC frame: no write buffer, no bit
  // loop), most significant field first.
  uint64_t bits = 0;
  auto put = [&bits](int width, uint32_t value) {
    bits = (bits << width) | (value & ((uint32_t{1} << width) - 1u));
  };
  put(12, 0xFFF);                       // syncword
  put(1, 0);                            // ID: MPEG-4
  put(2, 0);                            // layer
  put(1, 1);                            // protection_absent: no CRC
  put(2, objectType - 1);               // profile
  put(4, frequencyIndex);               // sampling_frequency_index
  put(1, 0);                            // private_bit
  put(3, channels);                     // channel_configuration: the low 3 of the 4 bits
  put(4, 0);                            // original_copy, home, copyright id bit and start
  put(13, e.size + kAdtsHeaderSize);    // aac_frame_length
  put(11, 0x7FF);                       // adts_buffer_fullness: variable rate
  put(2, 0);                            // number_of_raw_data_blocks_in_frame - 1
  uint8_t header[kAdtsHeaderSize];
  for (uint32_t i = 0; i < kAdtsHeaderSize; ++i)
    header[i] = static_cast<uint8_t>(bits >> (8 * (kAdtsHeaderSize - 1 - i)));
  (void)t.sink()->deliver(header, kAdtsHeaderSize, start, end, 1.0, 1);
}

void SampleDispatcher::deliverAmrMagic(TrackContext& t) {
  const bool wideband = t.info().sampleRate == 16000.0;
  // The magic is constant: delivered from the table itself, no memory stream needed.
  const uint8_t* magic = wideband ? kAmrWbMagic : kAmrMagic;
  const uint32_t size = wideband ? sizeof kAmrWbMagic : sizeof kAmrMagic;
  (void)t.sink()->deliver(magic, size, 0, kAmrMagicEnd, 1.0, 1);
}

}  // namespace mp4demux
