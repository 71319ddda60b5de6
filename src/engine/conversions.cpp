#include "engine/conversions.h"

#include <algorithm>

#include "engine/track_context.h"
#include "esparse/codec_table.h"
#include "io/fourcc.h"
#include "io/stream_constants.h"

namespace mp4demux {
namespace {

constexpr uint32_t kAdtsHeaderSize = 7;
constexpr uint32_t kAdtsMaxFrameLength = 8191;       // 13-bit aac_frame_length
constexpr uint32_t kAdtsHighestFrequencyIndex = 12;  // 7350 Hz, ISO/IEC 14496-3 Table 1.18

uint32_t readBigEndian(const uint8_t* p, uint32_t bytes) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// MPEG-4 Visual: the decoder configuration (the VOS/VO/VOL headers) before every sync sample,
// whatever the parser options, so that a decoder can start at any of them.
class ConfigBeforeSync : public Conversion {
 public:
  void insertHeaders(const TrackContext& track, const SampleEntry& entry,
                     Emitter& out) const override {
    const std::span<const uint8_t> config = track.insertedConfig();
    if (entry.isSync && !config.empty())
      out.emitInserted(config.data(), static_cast<uint32_t>(config.size()));
  }
};

// AVC and HEVC in start-code form (ISO/IEC 14496-10 and 23008-2 Annex B): each length-prefixed
// NAL unit (ISO/IEC 14496-15 5.3.2, 8.3.2) gets a start code, and the parameter sets (in
// start-code form) go before every sync sample. Parameter sets that come in-band stay.
class AvcStartCodes final : public ConfigBeforeSync {
 public:
  Result deliverData(const TrackContext& track, const Piece& piece, Emitter& out,
                     uint32_t* taken) const override {
    const uint32_t lengthSize = track.nalLengthSize();
    if (lengthSize >= 3) return inPlace(piece, lengthSize, out, taken);
    return separate(piece, lengthSize, out, taken);
  }

 private:
  // Length fields of 3 and 4 bytes become start codes of their own size, in place; every complete
  // unit of the piece goes out at once. Each length is checked against the bytes left in the
  // piece, so no length (0, past the sample, or one that would wrap) moves the writing outside it.
  static Result inPlace(const Piece& piece, uint32_t lengthSize, Emitter& out, uint32_t* taken) {
    const uint8_t* code = lengthSize == 4 ? kStartCode : kStartCode + 1;
    const uint32_t n = piece.size;
    uint32_t p = 0;
    while (n - p >= lengthSize) {
      const uint32_t len = readBigEndian(piece.data + p, lengthSize);
      if (len > n - p - lengthSize) break;
      std::copy(code, code + lengthSize, piece.data + p);
      p += lengthSize + len;
    }
    uint32_t b = p;
    if (p == 0 && cutByTheEnd(piece, lengthSize)) {
      std::copy(code, code + lengthSize, piece.data);
      b = n;
    } else if (p == 0) {
      b = unconvertible(piece, lengthSize) ? n : 0;
    }
    *taken = b;
    if (b == 0) return Result::kOk;
    return out.emit(piece.data, b, b);
  }

  // Length fields of 1 and 2 bytes leave no room for a start code: the code goes out on its own,
  // then the unit's bytes. One unit per call.
  static Result separate(const Piece& piece, uint32_t lengthSize, Emitter& out, uint32_t* taken) {
    const uint32_t n = piece.size;
    const uint32_t len = n >= lengthSize ? readBigEndian(piece.data, lengthSize) : 0;
    if (cutByTheEnd(piece, lengthSize)) {
      *taken = n;
      const Result r = out.emit(kStartCode, sizeof kStartCode, lengthSize);
      return r != Result::kOk || n == lengthSize ? r : out.emit(piece.data + lengthSize, n - lengthSize, n - lengthSize);
    }
    if (n < lengthSize || len > n - lengthSize) {
      *taken = unconvertible(piece, lengthSize) ? n : 0;
      return *taken == 0 ? Result::kOk : out.emit(piece.data, n, n);
    }
    *taken = lengthSize + len;
    const Result r = out.emit(kStartCode, sizeof kStartCode, lengthSize);
    if (r != Result::kOk || len == 0) return r;
    return out.emit(piece.data + lengthSize, len, len);
  }

  // A unit whose length belongs to the sample but which the end of the data cuts (a file that ends
  // inside the sample) keeps its start code: its bytes are what the whole unit begins with, not
  // bytes of the unit before it.
  static bool cutByTheEnd(const Piece& piece, uint32_t lengthSize) {
    if (!piece.last || piece.size < lengthSize || piece.size >= piece.left) return false;
    const uint32_t len = readBigEndian(piece.data, lengthSize);
    return len > piece.size - lengthSize && len <= piece.left - lengthSize;
  }

  // A piece whose first unit cannot be completed goes out as it is: when its length cannot belong
  // to the sample, or when no larger window can follow.
  static bool unconvertible(const Piece& piece, uint32_t lengthSize) {
    if (piece.last) return true;
    return piece.size >= lengthSize &&
           readBigEndian(piece.data, lengthSize) > piece.entry.size;
  }
};

// AAC with an ADTS header (ISO/IEC 14496-3 1.A.2.2.1) before every frame.
class AdtsFraming final : public Conversion {
 public:
  void insertHeaders(const TrackContext& track, const SampleEntry& entry,
                     Emitter& out) const override {
    const std::span<const uint8_t> config = track.decoderConfig();
    if (config.empty()) return;
    // The AudioSpecificConfig's first 13 bits (ISO/IEC 14496-3 1.6.2.1); a shorter configuration
    // reads as if padded with zero bytes.
    uint8_t head[4] = {0, 0, 0, 0};
    std::copy_n(config.data(), std::min<size_t>(config.size(), 4), head);
    const uint32_t first = readBigEndian(head, 2);
    uint32_t objectType = first >> 11;
    const uint32_t frequencyIndex = (first >> 7) & 0xF;
    const uint32_t channels = (first >> 3) & 0xF;
    // SBR or PS signalled first (HE-AAC, object types 5 and 29): the core's object type follows
    // the extension's frequency index (unless that index escapes to 24 bits), and the header
    // describes the core, whose frequency index and channels are the ones read above.
    if ((objectType == 5 || objectType == 29) && frequencyIndex != 15) {
      const uint32_t rest = readBigEndian(head + 1, 3);  // bits 8 to 31
      const uint32_t extensionIndex = (rest >> 15) & 0xF;  // bits 13 to 16
      objectType = extensionIndex == 15 ? 0 : (rest >> 10) & 0x1F;  // bits 17 to 21
    }
    // ADTS can only carry object types 1 to 4 in its 2-bit profile field, a frequency index of
    // the table (13 and 14 are reserved, 15 is the escape that ADTS has no room for), and frames
    // up to 8191 bytes with the header. Anything else gets no header at all: a wrong header is
    // worse than none.
    if (objectType < 1 || objectType > 4 || frequencyIndex > kAdtsHighestFrequencyIndex) return;
    if (entry.size > kAdtsMaxFrameLength - kAdtsHeaderSize) return;

    // The 56 header bits, most significant field first.
    uint64_t bits = 0;
    auto put = [&bits](int width, uint32_t value) {
      bits = (bits << width) | (value & ((uint32_t{1} << width) - 1u));
    };
    put(12, 0xFFF);                         // syncword
    put(1, 0);                              // ID: MPEG-4
    put(2, 0);                              // layer
    put(1, 1);                              // protection_absent: no CRC
    put(2, objectType - 1);                 // profile
    put(4, frequencyIndex);                 // sampling_frequency_index
    put(1, 0);                              // private_bit
    put(3, channels);                       // channel_configuration: the low 3 of the 4 bits
    put(4, 0);                              // original_copy, home, copyright id bit and start
    put(13, entry.size + kAdtsHeaderSize);  // aac_frame_length
    put(11, 0x7FF);                         // adts_buffer_fullness: variable rate
    put(2, 0);                              // number_of_raw_data_blocks_in_frame - 1
    uint8_t header[kAdtsHeaderSize];
    for (uint32_t i = 0; i < kAdtsHeaderSize; ++i)
      header[i] = static_cast<uint8_t>(bits >> (8 * (kAdtsHeaderSize - 1 - i)));
    out.emitInserted(header, kAdtsHeaderSize);
  }
};

// AMR with the storage magic (RFC 4867 section 5) before the sample at time 0: the start of the
// stream, or of the stream again after a reset or a seek.
class AmrMagic final : public Conversion {
 public:
  void insertHeaders(const TrackContext& track, const SampleEntry&, Emitter& out) const override {
    if (out.unit().pts != 0) return;
    if (track.info().sampleRate == 16000.0)
      out.emitInserted(kAmrWbMagic, sizeof kAmrWbMagic, kAmrFrameTicks);
    else
      out.emitInserted(kAmrMagic, sizeof kAmrMagic, kAmrFrameTicks);
  }
};

// AV1 as a low-overhead OBU stream (AV1 5.2): a temporal delimiter before every sample, the
// configuration OBUs of 'av1C' before sync samples.
class Av1Obus final : public Conversion {
 public:
  void insertHeaders(const TrackContext& track, const SampleEntry& entry, Emitter& out) const override {
    static constexpr uint8_t kTemporalDelimiter[2] = {0x12, 0x00};
    out.emitInserted(kTemporalDelimiter, sizeof kTemporalDelimiter);
    const std::span<const uint8_t> obus = track.insertedConfig();
    if (entry.isSync && !obus.empty()) out.emitInserted(obus.data(), static_cast<uint32_t>(obus.size()));
  }
};

// FLAC as a FLAC file: the "fLaC" marker and the metadata blocks before the first frame (the
// sample at time 0, as the stream starts again after a reset or a seek to it).
class FlacStream final : public Conversion {
 public:
  void insertHeaders(const TrackContext& track, const SampleEntry&, Emitter& out) const override {
    const std::span<const uint8_t> header = track.insertedConfig();
    if (out.unit().pts == 0 && !header.empty()) out.emitInserted(header.data(), static_cast<uint32_t>(header.size()));
  }
};

const Conversion kPassThrough;
const ConfigBeforeSync kConfigBeforeSync;
const AvcStartCodes kAvcStartCodes;
const AdtsFraming kAdtsFraming;
const AmrMagic kAmrMagicConversion;
const Av1Obus kAv1Obus;
const FlacStream kFlacStream;

}  // namespace

Result Emitter::emit(const uint8_t* data, uint32_t size, uint32_t covers) {
  if (headers_ != nullptr) {
    const Conversion* headers = headers_;
    headers_ = nullptr;
    headers->insertHeaders(*track_, *entry_, *this);
  }
  left_ -= std::min<uint64_t>(covers, left_);
  unit_.data = data;
  unit_.size = size;
  if (left_ == 0) unit_.flags |= UnitDescription::kLastPiece;
  const Result r = sink_.deliver(unit_);
  // Whatever follows in the same call continues the sample: it carries no times of its own.
  unit_.pts = unit_.dts = kNoTime;
  unit_.flags &= static_cast<uint8_t>(~UnitDescription::kFirstPiece);
  return r;
}

void Emitter::emitInserted(const uint8_t* data, uint32_t size, uint32_t duration) {
  UnitDescription header = unit_;
  header.data = data;
  header.size = size;
  if (duration != 0) header.duration = duration;
  header.flags = static_cast<uint8_t>((unit_.flags & UnitDescription::kSync) |
                                      UnitDescription::kInserted);
  (void)sink_.deliver(header);
}

void Conversion::insertHeaders(const TrackContext&, const SampleEntry&, Emitter&) const {}

Result Conversion::deliverData(const TrackContext&, const Piece& piece, Emitter& out,
                               uint32_t* taken) const {
  *taken = piece.size;
  return out.emit(piece.data, piece.size, piece.size);
}

const Conversion& conversionFor(uint32_t codec, const ParserOptions& options) {
  const CodecRow* row = findCodecByCode(codec);
  switch (row != nullptr ? row->conversion : ConversionKind::kNone) {
    case ConversionKind::kConfigBeforeSync:
      return kConfigBeforeSync;
    case ConversionKind::kAvcStartCodes:
      if (options.avcStartCodes) return kAvcStartCodes;
      break;
    case ConversionKind::kAdtsHeaders:
      if (options.adtsHeaders) return kAdtsFraming;
      break;
    case ConversionKind::kAmrMagic:
      if (options.amrFileHeader) return kAmrMagicConversion;
      break;
    case ConversionKind::kHevcStartCodes:
      if (options.avcStartCodes) return kAvcStartCodes;
      break;
    case ConversionKind::kAv1Obus:
      if (options.avcStartCodes) return kAv1Obus;
      break;
    case ConversionKind::kFlacStream:
      if (options.avcStartCodes) return kFlacStream;
      break;
    case ConversionKind::kNone:
      break;
  }
  return kPassThrough;
}

}  // namespace mp4demux
