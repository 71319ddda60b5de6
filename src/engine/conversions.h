// Stream-form conversions: how a track's samples are turned into what a parser's options ask for
// (AVC in start-code form with its parameter sets before sync samples, ADTS-framed AAC, the AMR
// storage magic, MPEG-4 Visual with its configuration before sync samples). One object per codec
// kind, chosen once for a track copy from the codec table and the parser options; stateless, so
// every copy of every track shares the same objects.
#pragma once

#include <cstdint>
#include <span>

#include "engine/engine_types.h"
#include "io/result.h"

namespace mp4demux {

class Conversion;
class TrackContext;

// The parser options the engine looks at.
struct ParserOptions {
  bool avcStartCodes = false;  // AVC as start codes, parameter sets before sync samples
  bool adtsHeaders = false;    // an ADTS header before every AAC frame
  bool amrFileHeader = false;  // the AMR storage magic before the first sample
};

// What a conversion is handed for one piece of a sample.
struct Piece {
  const SampleEntry& entry;
  uint8_t* data;    // writable: conversions may rewrite in place
  uint32_t size;
  bool first;       // the piece starts the sample
  bool last;        // nothing of the sample can follow (it reaches the sample's or the file's end)
  uint64_t left = 0;  // bytes of the sample from the piece's start to the sample's end
};

// Hands a piece's deliveries to a sink: the first with the sample's times, later ones of the same
// call without; the delivery that reaches the end of the sample's bytes is marked as its last.
class Emitter {
 public:
  // `left`: bytes of the sample from the piece's start to the sample's end.
  Emitter(UnitDescription& unit, Sink& sink, uint64_t left) : unit_(unit), sink_(sink), left_(left) {}
  // Headers to insert before the first delivery of the sample: only once something of the sample
  // goes out, so that a piece that has to wait for a larger window inserts nothing.
  void insertFirst(const Conversion* conversion, const TrackContext* track, const SampleEntry* entry) {
    headers_ = conversion;
    track_ = track;
    entry_ = entry;
  }
  // Delivers `size` bytes at `data` standing for the next `covers` bytes of the sample.
  Result emit(const uint8_t* data, uint32_t size, uint32_t covers);
  // A header before the sample (its result is ignored by every caller).
  void emitInserted(const uint8_t* data, uint32_t size, uint32_t duration = 0);
  const UnitDescription& unit() const { return unit_; }

 private:
  UnitDescription& unit_;
  Sink& sink_;
  uint64_t left_;
  const Conversion* headers_ = nullptr;
  const TrackContext* track_ = nullptr;
  const SampleEntry* entry_ = nullptr;
};

class Conversion {
 public:
  virtual ~Conversion() = default;
  // Deliveries before the sample's first piece (decoder configuration, ADTS header, AMR magic).
  // Their results are ignored: the sample itself still goes out.
  virtual void insertHeaders(const TrackContext& track, const SampleEntry& entry,
                             Emitter& out) const;
  // Delivers the bytes of `piece` that can go out now; `taken` is how many of the piece's bytes
  // they cover, 0 when nothing can go out before more of the sample is offered. The sink's result.
  virtual Result deliverData(const TrackContext& track, const Piece& piece, Emitter& out,
                             uint32_t* taken) const;
};

// The conversion for a track of `codec` (engine codec code) under `options`: a shared object that
// lives as long as the program.
const Conversion& conversionFor(uint32_t codec, const ParserOptions& options);

}  // namespace mp4demux
