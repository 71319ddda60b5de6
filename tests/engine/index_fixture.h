// Test-only movies for the sample-table lookups and the sample index: one TrackSpec per trak,
// written with the box writer and read back with the box library, so each test lists its tables.
#pragma once

#include <array>
#include <cstring>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "boxes/container_boxes.h"
#include "io/byte_stream.h"
#include "support/box_writer.h"

namespace mp4demux::test {

using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;
using Runs = std::vector<std::array<uint32_t, 3>>;  // first chunk, samples per chunk, description

struct TrackSpec {
  std::string handler = "vide";
  uint32_t trackId = 1;
  std::optional<uint32_t> timescale = 1000;  // nullopt: no 'mdhd'
  std::string format = "mp4v";
  // Audio entries: channels, bits per sample and the sample rate (integer part of 16.16).
  uint16_t channels = 2;
  uint16_t sampleBits = 16;
  uint16_t sampleRate = 0;
  std::vector<uint8_t> avcC;  // payload of an 'avcC' child of a visual entry; empty: none

  std::optional<Pairs> stts = Pairs{};
  std::optional<Pairs> ctts;
  std::optional<Runs> stsc = Runs{};     // an empty list writes the 16-byte box
  // Constant size (0: the size table). Written only when it has samples: the box library rejects
  // an 'stsz' of 0 samples. nullopt: no 'stsz'.
  std::optional<uint32_t> stsz = 0;
  uint32_t stszCount = 0;                // sample count when the size is constant
  std::vector<uint32_t> sizes;           // the size table when the size is 0
  std::optional<std::vector<uint64_t>> chunks = std::vector<uint64_t>{};
  bool co64 = false;
  std::optional<std::vector<uint32_t>> stss;
  bool stsdEntry = true;  // false: an 'stsd' of 0 entries
};

inline void writeSampleTable(BoxWriter& w, const TrackSpec& t) {
  w.open("stbl");
  if (!t.stsdEntry) {
    w.openFull("stsd", 0, 0).u32(0).close();
  } else {
    w.openFull("stsd", 0, 0).u32(1);
    char type[5] = {};
    t.format.copy(type, 4);
    w.open(type);
    w.zeros(6).u16(1);
    if (t.handler == "soun") {
      w.u16(0).u16(0).u32(0).u16(t.channels).u16(t.sampleBits).u16(0).u16(0);
      w.u32(uint32_t{t.sampleRate} << 16);
    } else if (t.handler == "vide") {
      w.zeros(16).u16(320).u16(240).u32(0x00480000).u32(0x00480000).u32(0).u16(1).zeros(32);
      w.u16(24).u16(0xFFFF);
      if (!t.avcC.empty()) w.open("avcC").raw(t.avcC.data(), t.avcC.size()).close();
    }
    w.close();
    w.close();
  }
  if (t.stts) {
    w.openFull("stts", 0, 0).u32(static_cast<uint32_t>(t.stts->size()));
    for (auto [count, delta] : *t.stts) w.u32(count).u32(delta);
    w.close();
  }
  if (t.ctts) {
    w.openFull("ctts", 0, 0).u32(static_cast<uint32_t>(t.ctts->size()));
    for (auto [count, offset] : *t.ctts) w.u32(count).u32(offset);
    w.close();
  }
  if (t.stss) {
    w.openFull("stss", 0, 0).u32(static_cast<uint32_t>(t.stss->size()));
    for (uint32_t n : *t.stss) w.u32(n);
    w.close();
  }
  if (t.stsc) {
    w.openFull("stsc", 0, 0).u32(static_cast<uint32_t>(t.stsc->size()));
    for (const auto& r : *t.stsc) w.u32(r[0]).u32(r[1]).u32(r[2]);
    w.close();
  }
  if (t.stsz && (*t.stsz != 0 || !t.sizes.empty())) {
    const uint32_t count = *t.stsz != 0 ? t.stszCount : static_cast<uint32_t>(t.sizes.size());
    w.openFull("stsz", 0, 0).u32(*t.stsz).u32(count);
    if (*t.stsz == 0) {
      for (uint32_t s : t.sizes) w.u32(s);
    }
    w.close();
  }
  if (t.chunks) {
    w.openFull(t.co64 ? "co64" : "stco", 0, 0).u32(static_cast<uint32_t>(t.chunks->size()));
    for (uint64_t c : *t.chunks) {
      if (t.co64) {
        w.u64(c);
      } else {
        w.u32(static_cast<uint32_t>(c));
      }
    }
    w.close();
  }
  w.close();
}

inline std::vector<uint8_t> movieBytes(const std::vector<TrackSpec>& tracks) {
  BoxWriter w;
  w.open("moov");
  w.openFull("mvhd", 0, 0).u32(0).u32(0).u32(1000).u32(0).u32(0x00010000).u16(0x0100).zeros(10);
  w.zeros(36).zeros(24).u32(static_cast<uint32_t>(tracks.size() + 1)).close();
  for (const TrackSpec& t : tracks) {
    w.open("trak");
    w.openFull("tkhd", 0, 7).u32(0).u32(0).u32(t.trackId).u32(0).u32(0).zeros(8);
    w.u16(0).u16(0).u16(0).u16(0).zeros(36).u32(0).u32(0).close();
    w.open("mdia");
    if (t.timescale) {
      w.openFull("mdhd", 0, 0).u32(0).u32(0).u32(*t.timescale).u32(0).u16(0x55C4).u16(0).close();
    }
    w.openFull("hdlr", 0, 0).u32(0).raw(t.handler.c_str(), 4).zeros(12).u8(0).close();
    w.open("minf");
    if (t.handler == "vide") {
      w.openFull("vmhd", 0, 1).zeros(8).close();
    } else if (t.handler == "soun") {
      w.openFull("smhd", 0, 0).zeros(4).close();
    } else if (t.handler == "hint") {
      w.openFull("hmhd", 0, 0).zeros(16).close();
    } else {
      w.openFull("nmhd", 0, 0).close();
    }
    writeSampleTable(w, t);
    w.close();  // minf
    w.close();  // mdia
    w.close();  // trak
  }
  w.close();
  return w.bytes();
}

// The movie box read from `bytes`; null when the read fails.
inline std::unique_ptr<MovieBox> readMovie(const std::vector<uint8_t>& bytes) {
  ByteStream s;
  if (s.openMemory(bytes.data(), bytes.size()) != Result::kOk) return nullptr;
  BoxHeader h;
  if (h.read(s) != Result::kOk) return nullptr;
  auto movie = std::make_unique<MovieBox>(h);
  if (isError(movie->read(s))) return nullptr;
  return movie;
}

// A lone 'stbl' read from the tables of `t` (no sample entries parsed).
inline std::unique_ptr<SampleTableBox> readSampleTable(const TrackSpec& t) {
  BoxWriter w;
  writeSampleTable(w, t);
  ByteStream s;
  if (s.openMemory(w.data(), w.size()) != Result::kOk) return nullptr;
  BoxHeader h;
  if (h.read(s) != Result::kOk) return nullptr;
  auto stbl = std::make_unique<SampleTableBox>(h);
  if (isError(stbl->read(s))) return nullptr;
  return stbl;
}

}  // namespace mp4demux::test
