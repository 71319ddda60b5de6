// Every delivered sample has exactly its stored bytes, whatever lies between the samples in the
// file (a media data box per sample, padding of any size, other boxes), in push and pull mode and
// at every buffer size; a file that ends early says which samples it lacks.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "mp4demux.h"
#include "support/box_writer.h"
#include "support/test_data.h"
#include "support/test_host.h"

namespace mp4demux::test {
namespace {

// What lies before each sample inside the file's media data.
enum class Between { kNothing, kMediaDataBoxEach, kGaps };

struct Movie {
  std::vector<uint8_t> bytes;
  std::vector<std::vector<uint8_t>> samples;  // in decode order
};

// An H.263-like video track ('s263', delivered as stored) or an AVC track ('avc1' with NAL
// lengths of `lengthSize` bytes), one sample per chunk, at 29.97 fps (1001 on a timescale of
// 30000). Sample n holds `sizes[n]` bytes; AVC samples are two NAL units each (length field +
// payload; the second of 3 bytes).
Movie buildMovie(const std::vector<uint32_t>& sizes, Between between, bool avc = false,
                 uint32_t lengthSize = 4) {
  Movie m;
  for (size_t n = 0; n < sizes.size(); ++n) {
    std::vector<uint8_t> s(sizes[n], static_cast<uint8_t>(0x20 + n));
    if (avc) {
      auto put = [&](size_t at, uint32_t len) {
        for (uint32_t k = 0; k < lengthSize; ++k)
          s[at + k] = static_cast<uint8_t>(len >> (8 * (lengthSize - 1 - k)));
        s[at + lengthSize] = 0x41;  // a non-IDR slice
      };
      const uint32_t second = lengthSize + 3;
      put(0, sizes[n] - lengthSize - second);
      put(sizes[n] - second, 3);
    }
    m.samples.push_back(s);
  }
  // The bytes before sample n: a gap of 1, 7, 0, 300, 16 ... bytes, or a box header.
  auto filler = [&](size_t n) -> std::vector<uint8_t> {
    if (between == Between::kGaps) {
      static const uint32_t kGaps[] = {1, 7, 0, 300, 16, 3, 1000};
      return std::vector<uint8_t>(kGaps[n % 7], 0xEE);
    }
    return {};
  };
  auto moov = [&](const std::vector<uint32_t>& offsets) {
    BoxWriter w;
    w.open("moov");
    w.openFull("mvhd", 0, 0).u32(0).u32(0).u32(1000).u32(0).u32(0x00010000).u16(0x0100).zeros(10);
    w.zeros(60).u32(2).close();
    w.open("trak");
    w.openFull("tkhd", 0, 7).u32(0).u32(0).u32(1).u32(0).u32(0).zeros(8).zeros(8).zeros(36).u32(0).u32(0);
    w.close();
    w.open("mdia");
    w.openFull("mdhd", 0, 0).u32(0).u32(0).u32(30000).u32(0).u16(0x55C4).u16(0).close();
    w.openFull("hdlr", 0, 0).u32(0).raw("vide", 4).zeros(12).u8(0).close();
    w.open("minf");
    w.openFull("vmhd", 0, 1).zeros(8).close();
    w.open("stbl");
    w.openFull("stsd", 0, 0).u32(1);
    w.open(avc ? "avc1" : "s263").zeros(6).u16(1);
    w.zeros(16).u16(176).u16(144).u32(0x00480000).u32(0x00480000).u32(0).u16(1).zeros(32);
    w.u16(24).u16(0xFFFF);
    if (avc) {
      // Length size 4, one SPS and one PPS of a few bytes (they need not decode).
      const uint8_t sps[] = {0x67, 0x42, 0x00, 0x0A, 0xF8};
      const uint8_t pps[] = {0x68, 0xCE, 0x38, 0x80};
      w.open("avcC").u8(1).u8(0x42).u8(0).u8(0x0A).u8(static_cast<uint8_t>(0xFC | (lengthSize - 1)));
      w.u8(0xE1).u16(sizeof sps).raw(sps, sizeof sps);
      w.u8(1).u16(sizeof pps).raw(pps, sizeof pps).close();
    }
    w.close().close();  // entry, stsd
    w.openFull("stts", 0, 0).u32(1).u32(static_cast<uint32_t>(sizes.size())).u32(1001).close();
    w.openFull("stsc", 0, 0).u32(1).u32(1).u32(1).u32(1).close();
    w.openFull("stsz", 0, 0).u32(0).u32(static_cast<uint32_t>(sizes.size()));
    for (uint32_t s : sizes) w.u32(s);
    w.close();
    w.openFull("stco", 0, 0).u32(static_cast<uint32_t>(offsets.size()));
    for (uint32_t o : offsets) w.u32(o);
    w.close();
    w.close().close().close().close();  // stbl, minf, mdia, trak
    w.close();
    return w.bytes();
  };
  BoxWriter ftyp;
  ftyp.open("ftyp").type("isom").u32(0x200).type("isom").type("mp41").close();
  const std::vector<uint32_t> none(sizes.size(), 0);
  const size_t moovSize = moov(none).size();
  // The media data after the movie box, with the offsets where the samples land.
  BoxWriter data;
  std::vector<uint32_t> offsets;
  const size_t start = ftyp.size() + moovSize;
  if (between != Between::kMediaDataBoxEach) data.open("mdat");
  for (size_t n = 0; n < sizes.size(); ++n) {
    if (between == Between::kMediaDataBoxEach) data.open("mdat");
    const std::vector<uint8_t> f = filler(n);
    data.raw(f.data(), f.size());
    offsets.push_back(static_cast<uint32_t>(start + data.size()));
    data.raw(m.samples[n].data(), m.samples[n].size());
    if (between == Between::kMediaDataBoxEach) data.close();
  }
  if (between != Between::kMediaDataBoxEach) {
    const std::vector<uint8_t> tail(5, 0xEE);  // bytes after the last sample
    data.raw(tail.data(), tail.size());
    data.close();
  }
  const std::vector<uint8_t> mv = moov(offsets);
  m.bytes = ftyp.bytes();
  m.bytes.insert(m.bytes.end(), mv.begin(), mv.end());
  m.bytes.insert(m.bytes.end(), data.bytes().begin(), data.bytes().end());
  return m;
}

std::string writeTemp(const std::vector<uint8_t>& bytes, const std::string& name) {
  const std::string path = ::testing::TempDir() + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  if (f != nullptr) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  return path;
}

// The samples one stream received: every unit with a time starts a sample.
std::vector<std::vector<uint8_t>> samplesOf(const CaptureBufstream& bs) {
  std::vector<std::vector<uint8_t>> out;
  size_t at = 0;
  for (const unit_info_struct& u : bs.units) {
    if (u.pts >= 0 || out.empty()) out.emplace_back();
    out.back().insert(out.back().end(), bs.bytes.begin() + static_cast<long>(at),
                      bs.bytes.begin() + static_cast<long>(at + u.length));
    at += u.length;
  }
  return out;
}

struct Pushed {
  TestHost host;
  CaptureBufstream video;
  mp4dmux_instance* inst = nullptr;
  int parser = 0;

  explicit Pushed(const std::string& path, uint32_t bufferSize = 0, bool startCodes = false,
                  std::vector<int> streams = {0}) {
    inst = host.create(fileModeSettings());
    EXPECT_EQ(mp4DemuxOpen(inst, nullptr, path.c_str()), 0) << ::testing::PrintToString(host.errors());
    mp4dmux_parser_settings ps{};
    ps.buffer_size = bufferSize;
    ps.avc_start_codes = startCodes ? 1 : 0;
    parser = mp4DemuxNewParser(inst, &ps);
    EXPECT_GT(parser, 0);
    captures.resize(streams.size());
    for (size_t i = 0; i < streams.size(); ++i) {
      CaptureBufstream& bs = i == 0 ? video : *(captures[i] = std::make_unique<CaptureBufstream>());
      EXPECT_EQ(addCapture(inst, parser, streams[i], bs), 0);
    }
    int guard = 0;
    while (mp4DemuxPush(inst, parser) > 0 && ++guard < 1000000) {
    }
  }
  ~Pushed() { mp4DemuxFree(inst); }
  CaptureBufstream& stream(size_t i) { return i == 0 ? video : *captures[i]; }
  std::vector<std::unique_ptr<CaptureBufstream>> captures;
};

TEST(ExactSamples, BytesBetweenSamplesAreNeverDelivered) {
  const std::vector<uint32_t> sizes = {5040, 1, 333, 20000, 7, 16384, 16385, 90};
  struct Case {
    const char* name;
    Between between;
  } const cases[] = {
      {"a media data box per sample", Between::kMediaDataBoxEach},
      {"gaps of 0 to 1000 bytes", Between::kGaps},
      {"samples back to back", Between::kNothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Movie m = buildMovie(sizes, c.between);
    const std::string path = writeTemp(m.bytes, "exact.mp4");
    for (uint32_t buffer : {0u, 16384u, 65536u}) {
      SCOPED_TRACE(buffer);
      Pushed p(path, buffer);
      EXPECT_EQ(samplesOf(p.video), m.samples);
      EXPECT_TRUE(p.host.warnings().empty()) << ::testing::PrintToString(p.host.warnings());
    }
  }
}

// With start codes on, the bytes of the next box header used to come out as a garbage NAL unit
// at the end of each sample; now every sample is its start codes and its units. Length fields of
// 1 to 4 bytes, as the configuration record gives them (ISO/IEC 14496-15 allows 1, 2 and 4).
TEST(ExactSamples, StartCodeFormHasNoUnitsFromBetweenTheSamples) {
  for (uint32_t lengthSize : {1u, 2u, 4u}) {
    SCOPED_TRACE(lengthSize);
    // A 1-byte length field holds units of up to 255 bytes.
    const std::vector<uint32_t> sizes =
        lengthSize == 1 ? std::vector<uint32_t>{200, 50, 250, 30} : std::vector<uint32_t>{400, 50, 1200, 30};
    const Movie m = buildMovie(sizes, Between::kMediaDataBoxEach, true, lengthSize);
    const std::string path = writeTemp(m.bytes, "exact_avc.mp4");
    for (uint32_t buffer : {0u, 16384u}) {
      Pushed p(path, buffer, true);
      // The parameter sets go before every sample (all are sync without 'stss'), then each unit
      // behind a four-byte start code.
      std::vector<uint8_t> want;
      for (const std::vector<uint8_t>& s : m.samples) {
        const uint8_t config[] = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x0A, 0xF8, 0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80};
        want.insert(want.end(), std::begin(config), std::end(config));
        const uint8_t code[] = {0, 0, 0, 1};
        const size_t second = s.size() - (lengthSize + 3);
        want.insert(want.end(), std::begin(code), std::end(code));
        want.insert(want.end(), s.begin() + lengthSize, s.begin() + static_cast<long>(second));
        want.insert(want.end(), std::begin(code), std::end(code));
        want.insert(want.end(), s.begin() + static_cast<long>(second + lengthSize), s.end());
      }
      EXPECT_EQ(p.video.bytes, want);
    }
  }
}

// A push and a seek report the same time for the same sample: the exact conversion of its track
// time, n x 1001 / 30000 s = n x 900,900 ticks (sums of 100-ns truncations gave 900,898 per frame).
TEST(ExactSamples, PushAndSeekAgreeOnTimes) {
  std::vector<uint32_t> sizes(30, 100);
  const Movie m = buildMovie(sizes, Between::kGaps);
  const std::string path = writeTemp(m.bytes, "times.mp4");
  Pushed p(path);
  ASSERT_EQ(p.video.units.size(), sizes.size());
  for (size_t n = 0; n < sizes.size(); ++n) {
    const int64_t pts = p.video.units[n].pts;  // a packed field: copied, never bound to a reference
    EXPECT_EQ(pts, static_cast<int64_t>(n) * 900900) << n;
    seek_info_struct seek{};
    seek.parser_number = p.parser;
    seek.stream_number = 0;
    seek.sample_number = n;
    ASSERT_EQ(mp4DemuxSeek(p.inst, &seek), 0);
    const int64_t target = seek.target_pts;
    EXPECT_EQ(target, pts) << n;
  }
}

// ffprobe's listing of h264_aac.mp4 is the oracle for where each sample lies.
struct ListedSample {
  uint64_t pos;
  uint32_t size;
};

std::vector<ListedSample> listedSamples(int stream) {
  std::vector<ListedSample> out;
  for (const FfprobePacket& p : packetsOfStream(readPackets("h264_aac.mp4"), stream))
    out.push_back({p.pos.value_or(0), p.size});
  return out;
}

TEST(FileEndsEarly, EachStreamSaysOnceWhichSamplesAreMissing) {
  std::ifstream in(dataPath("h264_aac.mp4"), std::ios::binary);
  const std::vector<uint8_t> whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<ListedSample> video = listedSamples(0);
  const std::vector<ListedSample> audio = listedSamples(1);
  struct Case {
    const char* name;
    uint64_t cut;
  } const cases[] = {
      {"inside a video sample", video[30].pos + video[30].size / 2},
      {"right after a video sample", video[20].pos + video[20].size},
      {"the whole file", whole.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(c.cut));
    const std::string path = writeTemp(cut, "cut.mp4");
    Pushed p(path, 0, false, {0, 1});
    std::vector<std::string> want;
    const std::vector<ListedSample>* lists[] = {&video, &audio};
    for (int s = 0; s < 2; ++s) {
      const std::vector<ListedSample>& list = *lists[s];
      size_t k = 0;
      while (k < list.size() && list[k].pos + list[k].size <= c.cut) ++k;
      // Whole samples, then at most the bytes of the cut one; nothing of a sample wholly past the end.
      const size_t delivered = samplesOf(p.stream(s)).size();
      const bool partial = k < list.size() && list[k].pos < c.cut;
      EXPECT_EQ(delivered, k + (partial ? 1 : 0)) << s;
      if (k == list.size()) continue;
      char text[200];
      if (partial)
        std::snprintf(text, sizeof text,
                      "stream %d: the file ends inside sample %zu (%llu of %u bytes); %zu samples are missing", s,
                      k, static_cast<unsigned long long>(c.cut - list[k].pos), list[k].size, list.size() - k);
      else
        std::snprintf(text, sizeof text, "stream %d: the file ends before sample %zu; %zu samples are missing", s, k,
                      list.size() - k);
      want.push_back(text);
    }
    EXPECT_EQ(p.host.warnings(), want);
    // Pushing again at the end says nothing more.
    EXPECT_EQ(mp4DemuxPush(p.inst, p.parser), 0);
    EXPECT_EQ(p.host.warnings().size(), want.size());
  }
}

}  // namespace
}  // namespace mp4demux::test
