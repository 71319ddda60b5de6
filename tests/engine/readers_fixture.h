// Test-only whole files for the movie reader and the per-file demuxer: a few traks with one chunk
// each, written with the box writer around a media data box, plus an in-memory ByteSource and a
// capturing sink.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/engine_types.h"
#include "io/byte_source.h"
#include "support/box_writer.h"

namespace mp4demux::test {

struct Trak {
  std::string handler = "vide";
  uint32_t trackId = 1;
  std::string format = "s263";
  uint32_t timescale = 1000;
  uint32_t sampleCount = 3;
  uint32_t sampleSize = 10;  // every sample
  uint32_t delta = 40;       // timescale units per sample
  std::vector<uint32_t> syncSamples;  // 1-based; empty: no 'stss'
  // Audio entries.
  uint16_t channels = 2;
  uint16_t sampleBits = 16;
  uint16_t sampleRate = 0;
  // Whole 'esds' box (from esdsBox) appended to the sample entry; empty: none.
  std::vector<uint8_t> esds;
};

// An 'esds' box: ES_Descriptor with a DecoderConfigDescriptor of `objectType` and, when `dsi` is
// not empty, a DecoderSpecificInfo (ISO/IEC 14496-1 7.2.6).
inline std::vector<uint8_t> esdsBox(uint8_t objectType, std::vector<uint8_t> dsi) {
  BoxWriter w;
  const uint8_t dsiLength = static_cast<uint8_t>(dsi.empty() ? 0 : 2 + dsi.size());
  const uint8_t dcdLength = static_cast<uint8_t>(13 + dsiLength);
  w.openFull("esds", 0, 0);
  w.u8(3).u8(static_cast<uint8_t>(3 + 2 + dcdLength + 3)).u16(1).u8(0);  // ES_Descriptor
  w.u8(4).u8(dcdLength).u8(objectType).u8(0x15).u24(0).u32(128000).u32(128000);
  if (!dsi.empty()) w.u8(5).u8(static_cast<uint8_t>(dsi.size())).raw(dsi.data(), dsi.size());
  w.u8(6).u8(1).u8(2);  // SLConfigDescriptor, predefined 2
  w.close();
  return w.bytes();
}

// The movie box for `traks`; trak k's samples lie back to back in one chunk at dataOffset[k].
inline std::vector<uint8_t> moovFor(const std::vector<Trak>& traks,
                                    const std::vector<uint64_t>& dataOffset) {
  BoxWriter w;
  w.open("moov");
  w.openFull("mvhd", 0, 0).u32(0).u32(0).u32(1000).u32(0).u32(0x00010000).u16(0x0100).zeros(10);
  w.zeros(60).u32(static_cast<uint32_t>(traks.size() + 1)).close();
  for (size_t k = 0; k < traks.size(); ++k) {
    const Trak& t = traks[k];
    w.open("trak");
    w.openFull("tkhd", 0, 7).u32(0).u32(0).u32(t.trackId).u32(0).u32(0).zeros(8);
    w.zeros(8).zeros(36).u32(0).u32(0).close();
    w.open("mdia");
    w.openFull("mdhd", 0, 0).u32(0).u32(0).u32(t.timescale).u32(0).u16(0x55C4).u16(0).close();
    w.openFull("hdlr", 0, 0).u32(0).raw(t.handler.c_str(), 4).zeros(12).u8(0).close();
    w.open("minf");
    if (t.handler == "vide") {
      w.openFull("vmhd", 0, 1).zeros(8).close();
    } else if (t.handler == "soun") {
      w.openFull("smhd", 0, 0).zeros(4).close();
    } else {
      w.openFull("nmhd", 0, 0).close();
    }
    w.open("stbl");
    w.openFull("stsd", 0, 0).u32(1);
    char type[5] = {};
    t.format.copy(type, 4);
    w.open(type).zeros(6).u16(1);
    if (t.handler == "soun") {
      w.u16(0).u16(0).u32(0).u16(t.channels).u16(t.sampleBits).u16(0).u16(0);
      w.u32(uint32_t{t.sampleRate} << 16);
    } else if (t.handler == "vide") {
      w.zeros(16).u16(176).u16(144).u32(0x00480000).u32(0x00480000).u32(0).u16(1).zeros(32);
      w.u16(24).u16(0xFFFF);
    }
    if (!t.esds.empty()) w.raw(t.esds.data(), t.esds.size());
    w.close().close();  // entry, stsd
    w.openFull("stts", 0, 0).u32(1).u32(t.sampleCount).u32(t.delta).close();
    if (!t.syncSamples.empty()) {
      w.openFull("stss", 0, 0).u32(static_cast<uint32_t>(t.syncSamples.size()));
      for (uint32_t n : t.syncSamples) w.u32(n);
      w.close();
    }
    w.openFull("stsc", 0, 0).u32(1).u32(1).u32(t.sampleCount).u32(1).close();
    w.openFull("stsz", 0, 0).u32(t.sampleSize).u32(t.sampleCount).close();
    w.openFull("stco", 0, 0).u32(1).u32(static_cast<uint32_t>(dataOffset[k])).close();
    w.close().close().close().close();  // stbl, minf, mdia, trak
  }
  w.close();
  return w.bytes();
}

inline uint64_t dataBytes(const Trak& t) { return uint64_t{t.sampleCount} * t.sampleSize; }

// Sample bytes of trak k, sample n: distinct values so that tests can tell them apart.
inline uint8_t sampleByte(size_t k, uint32_t n) { return static_cast<uint8_t>(0x10 * (k + 1) + n); }

inline void writeMediaData(BoxWriter& w, const std::vector<Trak>& traks) {
  w.open("mdat");
  for (size_t k = 0; k < traks.size(); ++k)
    for (uint32_t n = 0; n < traks[k].sampleCount; ++n) {
      const std::vector<uint8_t> sample(traks[k].sampleSize, sampleByte(k, n));
      w.raw(sample.data(), sample.size());
    }
  w.close();
}

enum class Layout { kMovieFirst, kMediaDataFirst };

// ftyp, then moov and mdat in the given order; the traks' data follow each other in the mdat.
inline std::vector<uint8_t> fileFor(const std::vector<Trak>& traks,
                                    Layout layout = Layout::kMovieFirst) {
  BoxWriter ftyp;
  ftyp.open("ftyp").type("isom").u32(0x200).type("isom").type("mp41").close();
  std::vector<uint64_t> offsets(traks.size());
  auto place = [&](uint64_t payloadStart) {
    uint64_t at = payloadStart;
    for (size_t k = 0; k < traks.size(); ++k) {
      offsets[k] = at;
      at += dataBytes(traks[k]);
    }
  };
  BoxWriter w;
  w.raw(ftyp.data(), ftyp.size());
  if (layout == Layout::kMovieFirst) {
    place(0);
    const size_t moovSize = moovFor(traks, offsets).size();  // independent of the offsets
    place(ftyp.size() + moovSize + 8);
    const std::vector<uint8_t> moov = moovFor(traks, offsets);
    w.raw(moov.data(), moov.size());
    writeMediaData(w, traks);
  } else {
    place(ftyp.size() + 8);
    writeMediaData(w, traks);
    const std::vector<uint8_t> moov = moovFor(traks, offsets);
    w.raw(moov.data(), moov.size());
  }
  return w.bytes();
}

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  uint64_t totalSize() override { return bytes_.size(); }
  Result readAt(uint8_t* dst, uint32_t count, uint64_t offset, uint32_t* got) override {
    *got = 0;
    if (offset > bytes_.size()) return Result::kReadFailed;
    const uint64_t n = std::min<uint64_t>(count, bytes_.size() - offset);
    std::memcpy(dst, bytes_.data() + offset, n);
    *got = static_cast<uint32_t>(n);
    return Result::kOk;
  }
  Result seekTo(uint64_t) override { return Result::kOk; }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

struct Delivery {
  std::vector<uint8_t> bytes;
  int64_t start;  // pts, 27 MHz ticks; kNoTime for later pieces
  int64_t end;    // start + the sample's duration (kNoTime without a start)
  int32_t kind;   // 1 for an inserted header, 0 for sample data
  UnitDescription unit;
};

class CaptureSink : public Sink {
 public:
  Result deliver(const UnitDescription& u) override {
    const int64_t end = u.pts == kNoTime ? kNoTime : u.pts + u.duration;
    const int32_t kind = (u.flags & UnitDescription::kInserted) != 0 ? 1 : 0;
    got.push_back({std::vector<uint8_t>(u.data, u.data + u.size), u.pts, end, kind, u});
    return result;
  }
  bool isActive() override { return active; }
  void reset() override { ++resets; }

  std::vector<Delivery> got;
  Result result = Result::kOk;  // what every delivery answers
  bool active = true;
  int resets = 0;
};

}  // namespace mp4demux::test
