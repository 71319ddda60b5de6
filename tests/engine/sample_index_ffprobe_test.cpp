// The index of real files made by ffmpeg compared with ffprobe's packet lists
// (stream, pts, dts, duration, size, pos, flags; -ignore_editlist, so times are media times), and
// with the index the sample-table lookups alone give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/sample_index.h"
#include "support/packed_index.h"
#include "engine/track_accessors.h"
#include "index_fixture.h"
#include "io/fourcc.h"

namespace mp4demux {
namespace {

struct Packet {
  int stream = 0;
  long long dts = 0;
  long long duration = 0;
  uint32_t size = 0;
  uint64_t pos = 0;
  bool key = false;
};

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<Packet> readPackets(const std::string& path) {
  std::vector<Packet> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    Packet p;
    long long pts = 0;
    char flags[8] = {};
    unsigned long long pos = 0;
    if (std::sscanf(line.c_str(), "%d,%lld,%lld,%lld,%u,%llu,%7s", &p.stream, &pts, &p.dts,
                    &p.duration, &p.size, &pos, flags) == 7) {
      p.pos = pos;
      p.key = flags[0] == 'K';
      out.push_back(p);
    }
  }
  return out;
}

// The top level of a file: its movie box and the payload range of its media data.
struct TopLevel {
  std::unique_ptr<MovieBox> movie;
  uint64_t mdatOffset = 0;
  uint64_t mdatSize = 0;
};

TopLevel readTopLevel(const std::vector<uint8_t>& file) {
  TopLevel top;
  ByteStream s;
  if (s.openMemory(file.data(), file.size()) != Result::kOk) return top;
  while (s.bytesLeft() > 0) {
    const uint64_t start = s.position();
    BoxHeader h;
    if (h.read(s) != Result::kOk || !h.sizeCoversHeader()) break;
    if (h.type == fourcc("moov")) {
      top.movie = std::make_unique<MovieBox>(h);
      if (isError(top.movie->read(s))) top.movie.reset();
    } else {
      if (h.type == fourcc("mdat")) {
        top.mdatOffset = s.position();
        top.mdatSize = h.size() - h.bytesRead;
      }
      if (s.skip(h.size() - h.bytesRead) != Result::kOk) break;
    }
    if (s.position() != start + h.size()) break;
  }
  return top;
}

class FfprobeIndexTest : public testing::TestWithParam<const char*> {};

TEST_P(FfprobeIndexTest, IndexMatchesThePacketList) {
  const std::string path = std::string(MD_TEST_DATA_DIR) + "/" + GetParam();
  const std::vector<uint8_t> file = readFile(path);
  ASSERT_FALSE(file.empty()) << path;
  const std::vector<Packet> packets = readPackets(path + ".packets.csv");
  ASSERT_FALSE(packets.empty());
  TopLevel top = readTopLevel(file);
  ASSERT_NE(top.movie, nullptr);

  HostCallbacks cb;
  SampleIndex index;
  MovieInfo info;
  TrackPosition positions[kMaxTracks];
  ASSERT_EQ(buildSampleIndex(*top.movie, cb, top.mdatOffset, top.mdatSize, index, info, positions),
            Result::kOk);
  EXPECT_EQ(index.count, packets.size());

  // ffprobe numbers the streams in trak order; each stream's packets are in decode order.
  std::map<int, std::vector<const Packet*>> byStream;
  for (const Packet& p : packets) byStream[p.stream].push_back(&p);
  std::map<uint32_t, std::vector<const SampleEntry*>> byTrack;
  const std::vector<SampleEntry> entries = unpacked(index);
  for (const SampleEntry& e : entries) byTrack[e.trackId].push_back(&e);
  // The index is sorted by offset.
  for (uint32_t i = 1; i < index.count; ++i) EXPECT_LE(entries[i - 1].offset, entries[i].offset);

  for (size_t t = 0; t < top.movie->tracks().size(); ++t) {
    const TrackBox& trak = *top.movie->tracks()[t];
    const auto& want = byStream[static_cast<int>(t)];
    auto got = byTrack[trackIdOf(trak)];
    std::sort(got.begin(), got.end(),
              [](const SampleEntry* a, const SampleEntry* b) { return a->decodeIndex < b->decodeIndex; });
    SCOPED_TRACE("track " + std::to_string(t));
    ASSERT_EQ(got.size(), want.size());
    const bool pcm = trackIsPcm(trak);
    for (size_t k = 0; k < got.size(); ++k) {
      SCOPED_TRACE("sample " + std::to_string(k));
      EXPECT_EQ(got[k]->offset, want[k]->pos);
      EXPECT_EQ(got[k]->size, want[k]->size);
      // PCM chunks are never marked sync; ffprobe marks every audio packet a key frame.
      if (!pcm) {
        EXPECT_EQ(got[k]->isSync != 0, want[k]->key);
      }
      // Index times are the track's own units, ffprobe's time base: equal to the unit.
      EXPECT_EQ(got[k]->decodeTime, want[k]->dts);
      EXPECT_EQ(got[k]->duration, want[k]->duration);
    }
  }
  releaseSampleIndex(index, cb);
}

INSTANTIATE_TEST_SUITE_P(
    RealFiles, FfprobeIndexTest,
    testing::Values("h264_aac.mp4", "h264_90k.mp4", "h264_30000.mov", "h264_moovlast.mp4",
                    "mpeg4.mp4", "mpeg2.mp4", "h263.3gp", "mjpeg2000.mov", "aac_only.m4a",
                    "mp3.mp4", "mp3_22k.mp4", "amr_nb.3gp", "amr_wb.3gp", "pcm_twos.mov",
                    "mpeg1.mp4", "jpeg2000_mp4v.mp4"),
    [](const testing::TestParamInfo<const char*>& info) {
      std::string name = info.param;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

// Everything a build gives, with the extensions off or on, and the pass in order for sound tables
// or the lookups alone: the entries as the index gives them back, and as the build made them.
struct Built {
  Result result = Result::kOk;
  std::vector<SampleEntry> entries;
  std::vector<SampleEntry> made;
  MovieInfo info;
  TrackPosition positions[kMaxTracks];
};

Built build(const TopLevel& top, uint64_t fileSize, bool extensions, bool lookupsOnly) {
  Built b;
  HostCallbacks cb;
  SampleIndex index;
  IndexOptions options;
  options.emptyAllowed = extensions;
  options.extensions = extensions;
  options.lookupsOnly = lookupsOnly;
  IndexOptions::Reference made;
  options.reference = &made;
  b.result = buildSampleIndex(*top.movie, cb, top.mdatOffset, top.mdatSize, index, b.info, b.positions,
                              fileSize, options);
  b.entries = unpacked(index);
  b.made.assign(made.entries, made.entries + made.count);
  const HostCallbacks libc = cb.withDefaults();
  libc.free(libc.userData, made.entries);
  releaseSampleIndex(index, cb);
  return b;
}

void expectSameEntries(const std::vector<SampleEntry>& a, const std::vector<SampleEntry>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    const SampleEntry& x = a[i];
    const SampleEntry& y = b[i];
    ASSERT_TRUE(x == y)
        << "entry " << i << ": offset " << x.offset << "/" << y.offset << " size " << x.size << "/" << y.size
        << " time " << x.decodeTime << "/" << y.decodeTime << " display " << x.displayIndex << "/"
        << y.displayIndex << " sync offset " << x.syncOffset << "/" << y.syncOffset;
  }
}

// The survey of the same movie: what the build gives but the entries.
Built survey(const TopLevel& top, uint64_t fileSize, bool extensions, bool lookupsOnly) {
  Built b;
  IndexOptions options;
  options.emptyAllowed = extensions;
  options.extensions = extensions;
  options.lookupsOnly = lookupsOnly;
  b.result = surveySampleIndex(*top.movie, top.mdatOffset, top.mdatSize, b.info, b.positions, fileSize, options);
  return b;
}

void expectSameSummaries(const Built& a, const Built& b) {
  EXPECT_EQ(a.result, b.result);
  EXPECT_EQ(a.info.totalSamples, b.info.totalSamples);
  EXPECT_EQ(a.info.duration, b.info.duration);
  EXPECT_EQ(a.info.mediaDataOffset, b.info.mediaDataOffset);
  EXPECT_EQ(a.info.mediaDataSize, b.info.mediaDataSize);
  EXPECT_EQ(a.info.dataEnd, b.info.dataEnd);
  ASSERT_EQ(a.info.trackCount, b.info.trackCount);
  for (uint32_t t = 0; t < a.info.trackCount; ++t) {
    SCOPED_TRACE("trak " + std::to_string(t));
    const TrackSummary& x = a.info.summaries[t];
    const TrackSummary& y = b.info.summaries[t];
    EXPECT_TRUE(x.trackId == y.trackId && x.sampleCount == y.sampleCount && x.totalBytes == y.totalBytes &&
                x.timescale == y.timescale && x.durationUnits == y.durationUnits &&
                x.initialDelay == y.initialDelay && x.sampleEntryType == y.sampleEntryType &&
                x.handlerType == y.handlerType && x.duration == y.duration);
    EXPECT_TRUE(a.positions[t].lowestOffset == b.positions[t].lowestOffset &&
                a.positions[t].firstIndex == b.positions[t].firstIndex &&
                a.positions[t].lastIndex == b.positions[t].lastIndex && a.positions[t].empty == b.positions[t].empty);
  }
}

void expectSame(const Built& a, const Built& b) {
  expectSameSummaries(a, b);
  expectSameEntries(a.entries, b.entries);
}

// The pass in order that sound tables take gives the index the lookups alone give, the packed
// index gives back every entry as the build made it, and the survey (with and without the pass in
// order) gives the build's summaries, positions and result: on every file of the test data, and on
// every seed and regression input of the index fuzz target (each less its last byte, the target's
// control byte), with the extensions off and on.
TEST(SampleIndexReferenceTest, ThePassInOrderGivesTheIndexOfTheLookups) {
  const std::filesystem::path data(MD_TEST_DATA_DIR);
  std::vector<std::pair<std::filesystem::path, bool>> inputs;  // path, ends with a control byte
  for (const auto& e : std::filesystem::recursive_directory_iterator(data)) {
    const std::string ext = e.path().extension().string();
    if (e.is_regular_file() && (ext == ".mp4" || ext == ".mov" || ext == ".3gp" || ext == ".m4a"))
      inputs.emplace_back(e.path(), false);
  }
  size_t files = inputs.size();
  for (const char* folder : {"corpus/index", "regressions/index"}) {
    for (const auto& e : std::filesystem::directory_iterator(data / ".." / ".." / "fuzz" / folder)) {
      if (e.is_regular_file() && e.path().extension() != ".md") inputs.emplace_back(e.path(), true);
    }
  }
  ASSERT_GE(files, 40u);
  ASSERT_GE(inputs.size() - files, 15u);
  size_t indexed = 0;
  for (const auto& [path, control] : inputs) {
    SCOPED_TRACE(path.string());
    std::vector<uint8_t> bytes = readFile(path.string());
    if (control && !bytes.empty()) bytes.pop_back();
    const TopLevel top = readTopLevel(bytes);
    if (!top.movie) continue;
    for (const bool extensions : {false, true}) {
      SCOPED_TRACE(extensions ? "extensions on" : "extensions off");
      const Built fast = build(top, bytes.size(), extensions, false);
      expectSameEntries(fast.entries, fast.made);
      expectSame(fast, build(top, bytes.size(), extensions, true));
      {
        SCOPED_TRACE("survey");
        expectSameSummaries(fast, survey(top, bytes.size(), extensions, false));
        expectSameSummaries(fast, survey(top, bytes.size(), extensions, true));
      }
      indexed += fast.entries.empty() ? 0 : 1;
    }
  }
  // Most inputs hold samples: the comparison is not of empty indexes.
  EXPECT_GE(indexed, inputs.size());
}

}  // namespace
}  // namespace mp4demux
