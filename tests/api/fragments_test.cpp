// Fragmented files (MP4DMUX_EXT_FRAGMENTS), on files made by ffmpeg: every sample of the 'moov'
// tables and of every fragment delivered at ffprobe's position with its size, sync flag and exact
// times; seeking across fragments; a last box of size 0; and without the switch what the core
// format reads, with a warning where fragments are left unread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "mp4demux.h"
#include "support/opened_file.h"
#include "support/test_data.h"
#include "support/test_host.h"

namespace mp4demux::test {
namespace {

struct Sample {
  uint64_t pos = 0;
  uint32_t size = 0;
  int64_t pts = 0;
  int64_t dts = 0;
  bool sync = false;
};

// The samples one stream received, joined from its pieces by the unit details.
std::vector<Sample> samplesOf(const CaptureBufstream& bs) {
  std::vector<Sample> out;
  for (const unit_info_struct& u : bs.units) {
    if (u.unit_flags & MP4DMUX_UNIT_FIRST) out.push_back({u.sample_pos, 0, u.pts, u.dts, (u.unit_flags & MP4DMUX_UNIT_SYNC) != 0});
    if (!out.empty()) out.back().size += u.length;
  }
  return out;
}

int64_t ticks(int64_t units, int64_t timescale) { return units * 27000000 / timescale; }

// A file (or list) and the ffprobe listing of what it holds.
struct Listed {
  const char* name;
  const char* listing;
};
const Listed kFragmented[] = {
    {"frag/frag_keyframe.mp4", nullptr},   {"frag/frag_default_base.mp4", nullptr},
    {"frag/frag_every_frame.mp4", nullptr}, {"frag/frag_duration.mp4", nullptr},
    {"frag/frag_keyframe_moov.mp4", nullptr}, {"frag/frag_cmaf.mp4", nullptr},
    {"frag/frag_negative_cts.mp4", nullptr}, {"frag/frag_interleave.mp4", nullptr},
    {"frag/dash_joined.mp4", nullptr},     {"frag/frag_size0.mp4", nullptr},
    {"frag/mdat_size0.mp4", nullptr},
    // The initialisation segment and its media segments as a split list: the joined file's samples,
    // at the same positions (a list's positions run over its parts).
    {"frag/dash/dash.mzl", "frag/dash_joined.mp4"},
};

// Every sample of the tables and the fragments as ffprobe lists it: position, size, key flag, the
// decode time and (the first presented sample at 0, as the library times media) the presentation time.
TEST(Fragments, EverySampleAsFfprobeListsIt) {
  for (const Listed& l : kFragmented) {
    const char* name = l.listing != nullptr ? l.listing : l.name;
    SCOPED_TRACE(l.name);
    OpenedFile f(dataPath(l.name), MP4DMUX_EXT_ALL);
    ASSERT_EQ(f.opened, 0) << ::testing::PrintToString(f.host.warnings());
    f.pushAll();
    EXPECT_TRUE(f.host.warnings().empty()) << ::testing::PrintToString(f.host.warnings());
    const FfprobeStreams probe = readStreams(name);
    const std::vector<FfprobePacket> packets = readPackets(name);
    ASSERT_EQ(f.streams.size(), probe.streams.size());
    for (size_t k = 0; k < f.streams.size(); ++k) {
      SCOPED_TRACE(k);
      const std::vector<FfprobePacket> want = packetsOfStream(packets, static_cast<int>(k));
      const std::vector<Sample> got = samplesOf(*f.captures[k]);
      EXPECT_EQ(value(f.streams[k].sample_count), want.size());
      ASSERT_EQ(got.size(), want.size());
      const int64_t tb = probe.streams[k].timeBase.den;
      int64_t firstPts = *want[0].pts;
      for (const FfprobePacket& p : want) firstPts = std::min(firstPts, *p.pts);
      for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].pos, *want[i].pos);
        EXPECT_EQ(got[i].size, want[i].size);
        EXPECT_EQ(got[i].sync, want[i].keyframe);
        EXPECT_EQ(got[i].dts, ticks(*want[i].dts - *want[0].dts, tb));
        EXPECT_EQ(got[i].pts, ticks(*want[i].pts - firstPts, tb));
      }
    }
  }
}

// A seek to every sample of a B-frame fragmented file reports the time the sample is delivered
// with, and delivery resumes at a sync sample at or before it.
TEST(Fragments, SeekToEverySampleAcrossFragments) {
  const std::string path = dataPath("frag/frag_keyframe.mp4");
  OpenedFile all(path, MP4DMUX_EXT_ALL);
  ASSERT_EQ(all.opened, 0);
  all.pushAll();
  std::vector<int64_t> shown;
  for (const Sample& s : samplesOf(*all.captures[0])) shown.push_back(s.pts);
  std::sort(shown.begin(), shown.end());  // presentation order
  OpenedFile f(path, MP4DMUX_EXT_ALL);
  f.attachAll();
  for (uint64_t n = 0; n < shown.size(); ++n) {
    SCOPED_TRACE(n);
    seek_info_struct seek{};
    seek.parser_number = f.parser;
    seek.stream_number = 0;
    seek.sample_number = n;
    ASSERT_EQ(mp4DemuxSeek(f.inst, &seek), 0);
    EXPECT_EQ(value(seek.target_pts), shown[n]);
    EXPECT_LE(value(seek.sync_display_index), n);
    f.captures[0]->units.clear();
    f.captures[0]->bytes.clear();
    ASSERT_GT(mp4DemuxPush(f.inst, f.parser), 0);
    ASSERT_FALSE(f.captures[0]->units.empty());
    EXPECT_NE(f.captures[0]->units[0].unit_flags & MP4DMUX_UNIT_SYNC, 0);
  }
}

// A recording cut inside its last fragment's data: the samples the file holds, the cut one as far
// as it goes, and the warning of a file that ends early.
TEST(Fragments, RecordingCutInsideItsLastFragment) {
  OpenedFile f(dataPath("frag/frag_cut_mdat.mp4"), MP4DMUX_EXT_ALL);
  ASSERT_EQ(f.opened, 0);
  f.pushAll();
  const std::vector<FfprobePacket> packets = readPackets("frag/frag_cut_mdat.mp4");
  for (size_t k = 0; k < f.streams.size(); ++k) {
    const std::vector<FfprobePacket> want = packetsOfStream(packets, static_cast<int>(k));
    const std::vector<Sample> got = samplesOf(*f.captures[k]);
    ASSERT_EQ(got.size(), want.size()) << k;
    // ffprobe lists the cut sample with the bytes that are there.
    EXPECT_EQ(got.back().size, want.back().size) << k;
  }
  ASSERT_FALSE(f.host.warnings().empty());
  EXPECT_NE(f.host.warnings()[0].find("the file ends inside sample"), std::string::npos);
}

// Without the switch: a file whose samples are all in fragments is refused as the core format does;
// one with samples in its tables opens with those, and says what it leaves unread.
TEST(Fragments, SwitchOffReadsTheTablesAndSaysWhatItLeaves) {
  {
    OpenedFile f(dataPath("frag/frag_keyframe.mp4"), 0);
    EXPECT_EQ(f.opened, 1);
    EXPECT_TRUE(f.host.warnings().empty());
  }
  OpenedFile f(dataPath("frag/frag_duration.mp4"), 0);
  ASSERT_EQ(f.opened, 0);
  ASSERT_EQ(f.streams.size(), 2u);
  EXPECT_EQ(value(f.streams[0].sample_count), 13u);  // the tables' samples (tests/data/README.md)
  EXPECT_EQ(value(f.streams[1].sample_count), 20u);
  EXPECT_EQ(f.host.warnings(), std::vector<std::string>{
                                   "the file's 4 movie fragments ('moof') were not read: MP4DMUX_EXT_FRAGMENTS reads them"});
  // A last box of size 0 is refused without the switch.
  OpenedFile size0(dataPath("frag/mdat_size0.mp4"), 0);
  EXPECT_EQ(size0.opened, 1);
}

// The offsets of the top-level boxes of a file.
std::vector<uint64_t> topLevelBoxes(const std::vector<uint8_t>& f) {
  std::vector<uint64_t> at;
  uint64_t i = 0;
  while (i + 8 <= f.size()) {
    at.push_back(i);
    const uint64_t size = (uint64_t{f[i]} << 24) | (uint64_t{f[i + 1]} << 16) | (uint64_t{f[i + 2]} << 8) | f[i + 3];
    if (size < 8) break;
    i += size;
  }
  return at;
}

// A recording still being written: a thread appends the file a piece at a time (cutting fragments
// in two) while the host pushes, updates the size and pushes on. Every sample arrives once, whole,
// in order, as ffprobe lists the finished file; the catalogue grows with it.
TEST(Fragments, RecordingThatIsStillGrowing) {
  const std::vector<uint8_t> whole = readFile(dataPath("frag/frag_keyframe.mp4"));
  const std::vector<uint64_t> boxes = topLevelBoxes(whole);
  ASSERT_GT(boxes.size(), 6u);
  const std::string path = ::testing::TempDir() + "growing.mp4";
  std::FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  // ftyp, moov and the first fragment's moof and mdat are there at the open.
  const uint64_t start = boxes[4];
  std::fwrite(whole.data(), 1, start, out);
  std::fflush(out);

  OpenedFile f(path, MP4DMUX_EXT_ALL);
  ASSERT_EQ(f.opened, 0) << ::testing::PrintToString(f.host.errors());
  const uint64_t firstCount = f.streams[0].sample_count;
  EXPECT_GT(firstCount, 0u);
  EXPECT_LT(firstCount, 50u);

  std::atomic<uint64_t> written{start};
  std::thread writer([&] {
    // Pieces of 1500 bytes: most boundaries fall inside a 'moof' or an 'mdat'.
    for (uint64_t at = start; at < whole.size();) {
      const uint64_t n = std::min<uint64_t>(1500, whole.size() - at);
      std::fwrite(whole.data() + at, 1, n, out);
      std::fflush(out);
      at += n;
      written = at;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (int round = 0; round < 100000; ++round) {
    const bool done = written.load() == whole.size();
    f.pushAll();
    ASSERT_EQ(mp4DemuxUpdateFilesize(f.inst, f.parser, 0), 0);
    if (done) {
      f.pushAll();
      break;
    }
  }
  writer.join();
  std::fclose(out);

  const std::vector<FfprobePacket> packets = readPackets("frag/frag_keyframe.mp4");
  for (size_t k = 0; k < f.streams.size(); ++k) {
    SCOPED_TRACE(k);
    stream_info_struct s{};
    ASSERT_EQ(mp4DemuxGetStreamInfo(f.inst, &s, static_cast<int32_t>(k)), 0);
    const std::vector<FfprobePacket> want = packetsOfStream(packets, static_cast<int>(k));
    EXPECT_EQ(value(s.sample_count), want.size());
    // Pieces of a sample cut by the size at the moment are joined again by position.
    std::vector<Sample> got;
    for (const Sample& x : samplesOf(*f.captures[k])) got.push_back(x);
    ASSERT_EQ(got.size(), want.size());
    std::vector<uint8_t> all;
    std::vector<uint8_t> expected;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].pos, *want[i].pos) << i;
      expected.insert(expected.end(), whole.begin() + static_cast<long>(*want[i].pos),
                      whole.begin() + static_cast<long>(*want[i].pos + want[i].size));
    }
    EXPECT_TRUE(f.captures[k]->bytes == expected);
  }
}

}  // namespace
}  // namespace mp4demux::test
