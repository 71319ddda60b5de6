// A small AVC file written for a test: one 'avc1' trak (the decoder configuration of
// h264_aac.mp4) whose samples are single NAL units of chosen sizes, every sample a sync sample.
// Used where the committed files have nothing large enough: NAL units beyond the read buffer and
// units that pull mode hands out in pieces.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/box_writer.h"
#include "support/test_data.h"

namespace mp4demux::test {

// Payload byte n of sample k (after the 4-byte length and the NAL header byte).
inline uint8_t avcFill(size_t k, size_t n) {
  return static_cast<uint8_t>(k * 31 + n * 7 + 1);
}

// One sample: a 4-byte NAL length, the NAL header (IDR slice), filler.
inline std::vector<uint8_t> avcSample(size_t k, uint32_t size) {
  std::vector<uint8_t> s(size);
  const uint32_t nal = size - 4;
  s[0] = static_cast<uint8_t>(nal >> 24);
  s[1] = static_cast<uint8_t>(nal >> 16);
  s[2] = static_cast<uint8_t>(nal >> 8);
  s[3] = static_cast<uint8_t>(nal);
  s[4] = 0x65;
  for (size_t n = 5; n < size; ++n) s[n] = avcFill(k, n);
  return s;
}

// With several track ids: one such trak per id, in that order, each with its own copy of the
// samples (trak t's chunk follows trak t - 1's in the 'mdat').
inline std::vector<uint8_t> avcFile(const std::vector<uint32_t>& sizes,
                                    const std::vector<uint32_t>& trackIds = {1}) {
  const FfprobeStreams probe = readStreams("h264_aac.mp4");
  if (probe.streams.empty() || probe.streams[0].extradata.empty()) {
    ADD_FAILURE() << "no avcC in h264_aac.mp4.streams.txt";
    return {};
  }
  const std::vector<uint8_t>& avcC = probe.streams[0].extradata;
  uint32_t trackBytes = 0;
  for (uint32_t size : sizes) trackBytes += size;
  auto moov = [&](uint32_t dataOffset) {
    BoxWriter w;
    w.open("moov");
    w.openFull("mvhd", 0, 0).u32(0).u32(0).u32(1000).u32(0).u32(0x00010000).u16(0x0100).zeros(10);
    w.zeros(60).u32(2).close();
    for (size_t t = 0; t < trackIds.size(); ++t) {
      w.open("trak");
      w.openFull("tkhd", 0, 7).u32(0).u32(0).u32(trackIds[t]).u32(0).u32(0).zeros(8);
      w.zeros(8).zeros(36).u32(160u << 16).u32(120u << 16).close();
      w.open("mdia");
      w.openFull("mdhd", 0, 0).u32(0).u32(0).u32(12800).u32(0).u16(0x55C4).u16(0).close();
      w.openFull("hdlr", 0, 0).u32(0).type("vide").zeros(12).u8(0).close();
      w.open("minf");
      w.openFull("vmhd", 0, 1).zeros(8).close();
      w.open("dinf").openFull("dref", 0, 0).u32(1).openFull("url ", 0, 1).close().close().close();
      w.open("stbl");
      w.openFull("stsd", 0, 0).u32(1);
      w.open("avc1").zeros(6).u16(1);
      w.zeros(16).u16(160).u16(120).u32(0x00480000).u32(0x00480000).u32(0).u16(1).zeros(32);
      w.u16(24).u16(0xFFFF);
      w.open("avcC").raw(avcC.data(), avcC.size()).close();
      w.close().close();  // avc1, stsd
      w.openFull("stts", 0, 0).u32(1).u32(static_cast<uint32_t>(sizes.size())).u32(512).close();
      w.openFull("stsc", 0, 0).u32(1).u32(1).u32(static_cast<uint32_t>(sizes.size())).u32(1).close();
      w.openFull("stsz", 0, 0).u32(0).u32(static_cast<uint32_t>(sizes.size()));
      for (uint32_t s : sizes) w.u32(s);
      w.close();
      w.openFull("stco", 0, 0).u32(1).u32(dataOffset + static_cast<uint32_t>(t) * trackBytes).close();
      w.close().close().close().close();  // stbl, minf, mdia, trak
    }
    w.close();  // moov
    return w.bytes();
  };
  BoxWriter ftyp;
  ftyp.open("ftyp").type("isom").u32(0x200).type("isom").type("avc1").close();
  const uint32_t offset = static_cast<uint32_t>(ftyp.size() + moov(0).size() + 8);
  BoxWriter w;
  w.raw(ftyp.data(), ftyp.size());
  const std::vector<uint8_t> m = moov(offset);
  w.raw(m.data(), m.size());
  w.open("mdat");
  for (size_t t = 0; t < trackIds.size(); ++t) {
    for (size_t k = 0; k < sizes.size(); ++k) {
      const std::vector<uint8_t> s = avcSample(k, sizes[k]);
      w.raw(s.data(), s.size());
    }
  }
  w.close();
  return w.bytes();
}

// Writes the bytes to a file in the test's temporary folder; its path.
inline std::string writeTempFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = ::testing::TempDir() + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    ADD_FAILURE() << "cannot write " << path;
  }
  if (f != nullptr) std::fclose(f);
  return path;
}

}  // namespace mp4demux::test
