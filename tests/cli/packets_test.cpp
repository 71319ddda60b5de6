// packets: one row per sample, checked against ffprobe's packet listings of every real file: with
// --media-times against the listings made without edit lists, by default against the listings
// with the edit lists applied. Positions and sizes are exact in both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/tool_run.h"
#include "support/test_data.h"

namespace {

using mp4demux::test::dataPath;
using mp4demux::test::FfprobePacket;
using mp4demux::test::FfprobeStreams;
using mp4demux::test::packetsOfStream;
using mp4demux::test::readFile;
using mp4demux::test::readStreams;
using namespace mp4demux::test::cli;

constexpr int64_t kTicksPerSecond = 27000000;

struct Row {
  int stream = 0;
  uint64_t sample = 0;
  uint64_t pos = 0;
  uint64_t size = 0;
  int64_t dts = 0;
  int64_t pts = 0;
  int64_t duration = 0;
  bool key = false;
};

// The rows of `packets --csv`, after checking the header line.
std::vector<Row> parseCsv(const std::string& out) {
  std::vector<Row> rows;
  const auto lines = linesOf(out);
  EXPECT_FALSE(lines.empty());
  if (lines.empty()) return rows;
  EXPECT_EQ(lines[0], "stream,sample,pos,size,dts,dts_time,pts,pts_time,duration,duration_time,key");
  for (size_t i = 1; i < lines.size(); ++i) {
    Row r;
    unsigned long long sample = 0, pos = 0, size = 0;
    long long dts = 0, pts = 0, duration = 0;
    double dtsTime = 0, ptsTime = 0, durationTime = 0;
    int key = 0;
    const int n = std::sscanf(lines[i].c_str(), "%d,%llu,%llu,%llu,%lld,%lf,%lld,%lf,%lld,%lf,%d", &r.stream, &sample,
                              &pos, &size, &dts, &dtsTime, &pts, &ptsTime, &duration, &durationTime, &key);
    EXPECT_EQ(n, 11) << lines[i];
    // The seconds are the ticks, to the microsecond.
    EXPECT_NEAR(dtsTime, static_cast<double>(dts) / kTicksPerSecond, 5e-7) << lines[i];
    EXPECT_NEAR(ptsTime, static_cast<double>(pts) / kTicksPerSecond, 5e-7) << lines[i];
    EXPECT_NEAR(durationTime, static_cast<double>(duration) / kTicksPerSecond, 5e-7) << lines[i];
    r.sample = sample;
    r.pos = pos;
    r.size = size;
    r.dts = dts;
    r.pts = pts;
    r.duration = duration;
    r.key = key == 1;
    rows.push_back(r);
  }
  return rows;
}

std::vector<Row> rowsOf(const std::vector<Row>& rows, int stream) {
  std::vector<Row> out;
  for (const Row& r : rows) {
    if (r.stream == stream) out.push_back(r);
  }
  return out;
}

// units of a 1/den clock in 27 MHz ticks, truncated toward zero.
int64_t ticks(int64_t units, int64_t den) { return units * kTicksPerSecond / den; }

// The track id of each of the tool's streams, from info --json.
std::vector<uint32_t> trackIds(const std::string& file) {
  std::vector<uint32_t> ids;
  const ToolRun r = tool({"info", file, "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const std::string& line : jsonLines(r.out, "index")) ids.push_back(std::stoul(jsonValue(line, "track_id")));
  return ids;
}

int probeIndexOfTrack(const FfprobeStreams& probe, uint32_t id) {
  for (const auto& s : probe.streams) {
    if (std::stoul(s.field("id"), nullptr, 16) == id) return s.index;
  }
  return -1;
}

// The media files that have a listing named `suffix`, as "name" or "ext/name".
std::vector<std::string> filesWithListing(const std::vector<const char*>& folders, const std::string& suffix) {
  namespace fs = std::filesystem;
  const fs::path top = fs::path(dataPath("h264_aac.mp4")).parent_path();
  std::vector<std::string> names;
  for (const char* folder : folders) {
    for (const auto& entry : fs::directory_iterator(top / folder)) {
      const std::string file = entry.path().filename().string();
      if (file.size() <= suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
      if (fs::file_size(entry.path()) == 0) continue;  // an initialisation segment: no packet
      const std::string media = file.substr(0, file.size() - suffix.size());
      names.push_back(*folder ? std::string(folder) + "/" + media : media);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Files the library refuses as a whole (every track encrypted; the only track of a codec it does
// not read): the tool's refusal of those is tested in the info tests.
bool refusedWhole(const std::string& name) { return name == "ext/h264_aac_cenc.mp4" || name == "ext/ima4_only.mov"; }

// ffprobe's streams the library passes over: codecs it does not read.
bool skippedByTheLibrary(const mp4demux::test::FfprobeStream& s) {
  return s.codecName == "adpcm_ima_qt" || s.codecName == "vorbis" || s.codecTagString == "text";
}

// Where ffprobe's duration of a stream's last sample is not the stored one, each for its reason.
bool lastDurationDiffers(const std::string& file, int probeStream) {
  // ffprobe stretches the last cue to the track's end: the 'stts' says 900000 and 0.
  static const std::set<std::pair<std::string, int>> kKnown = {
      {"ext/h264_stpp.mp4", 1}, {"ext/h264_tx3g.mp4", 1}, {"ext/h264_tx3g.mov", 1}};
  return kKnown.count({file, probeStream}) != 0;
}

// ffprobe's rows of a PCM stream grouped into the tool's rows: ffprobe cuts a chunk of more than
// 1024 frames into packets of 1024, the tool lists the chunk. Each group starts at its row's
// position and continues where the packet before it ended, up to the row's size.
std::vector<std::vector<FfprobePacket>> groupedLike(const std::vector<FfprobePacket>& packets,
                                                    const std::vector<Row>& rows) {
  std::vector<std::vector<FfprobePacket>> groups;
  size_t k = 0;
  for (const Row& r : rows) {
    std::vector<FfprobePacket> group;
    uint64_t bytes = 0;
    while (k < packets.size() && bytes < r.size && packets[k].pos == r.pos + bytes) {
      bytes += packets[k].size;
      group.push_back(packets[k++]);
    }
    groups.push_back(group);
  }
  return groups;
}

// "<name>.packets-edits.csv": ffprobe's packets with the edit lists applied, in the columns of
// "<name>.packets.csv" (stream_index, pts, dts, duration, size, pos, flags).
std::vector<FfprobePacket> readEditedPackets(const std::string& name) {
  const std::string path = dataPath(name.c_str()) + ".packets-edits.csv";
  std::vector<FfprobePacket> packets;
  for (const std::string& line : linesOf(slurp(path))) {
    if (line.empty()) continue;
    FfprobePacket p;
    char pts[32] = {}, dts[32] = {}, duration[32] = {}, flags[8] = {};
    unsigned long long pos = 0;
    const int n = std::sscanf(line.c_str(), "%d,%31[^,],%31[^,],%31[^,],%u,%llu,%7s", &p.streamIndex, pts, dts, duration,
                              &p.size, &pos, flags);
    EXPECT_EQ(n, 7) << path << ": " << line;
    auto number = [](const char* t) { return std::string(t) == "N/A" ? std::optional<int64_t>() : std::optional<int64_t>(std::atoll(t)); };
    p.pts = number(pts);
    p.dts = number(dts);
    p.duration = number(duration);
    p.pos = pos;
    p.keyframe = std::string(flags).find('K') != std::string::npos;
    p.discard = std::string(flags).find('D') != std::string::npos;
    packets.push_back(p);
  }
  EXPECT_FALSE(packets.empty()) << path;
  return packets;
}

// One file's rows against one ffprobe listing. `edits`: the listing with edit lists applied (the
// tool's default view), where ffprobe leaves out the samples an edit cuts off at the end and rounds
// times to its time base; else the listing without them (--media-times: pts from the first
// presented sample, dts as stored).
void compareWithListing(const std::string& name, const std::vector<FfprobePacket>& listing, bool edits) {
  const std::string file = dataPath(name.c_str());
  std::vector<std::string> args = {"packets", file, "--csv"};
  if (!edits) args.push_back("--media-times");
  const ToolRun r = tool(args);
  ASSERT_EQ(r.status, 0) << r.err;
  // Nothing on stderr but the tracks the library passes over.
  for (const std::string& line : linesOf(r.err)) {
    EXPECT_EQ(line.rfind("mp4demux: " + file + ": track ", 0), 0u) << line;
    EXPECT_NE(line.find(" skipped: codec '"), std::string::npos) << line;
  }
  const std::vector<Row> rows = parseCsv(r.out);
  const FfprobeStreams probe = readStreams(name.c_str());
  const std::vector<uint32_t> ids = trackIds(file);
  std::set<int> matched;
  for (size_t s = 0; s < ids.size(); ++s) {
    SCOPED_TRACE("stream " + std::to_string(s));
    const int index = probeIndexOfTrack(probe, ids[s]);
    ASSERT_GE(index, 0);
    matched.insert(index);
    const auto& info = probe.streams[static_cast<size_t>(index)];
    const int64_t den = info.timeBase.den;
    const bool pcm = info.codecName.rfind("pcm_", 0) == 0;
    const std::vector<FfprobePacket> want = packetsOfStream(listing, index);
    const std::vector<Row> got = rowsOf(rows, static_cast<int>(s));
    ASSERT_FALSE(want.empty());
    int64_t firstPts = *want[0].pts;
    for (const auto& p : want) firstPts = std::min(firstPts, *p.pts);
    // Rounding to the time base: one tick of the track's clock.
    const int64_t tolerance = edits ? (kTicksPerSecond + den - 1) / den : 0;
    const auto groups = pcm ? groupedLike(want, got) : std::vector<std::vector<FfprobePacket>>{};
    size_t k = 0;  // the ffprobe row
    for (size_t i = 0; i < got.size() && k < want.size(); ++i) {
      SCOPED_TRACE("row " + std::to_string(i));
      const Row& g = got[i];
      EXPECT_EQ(g.sample, i);
      uint64_t size = want[k].size;
      int64_t duration = *want[k].duration;
      const FfprobePacket& first = want[k];
      if (pcm) {
        ASSERT_FALSE(groups[i].empty());
        size = duration = 0;
        for (const auto& p : groups[i]) size += p.size, duration += *p.duration;
        k += groups[i].size();
      } else {
        ++k;
      }
      EXPECT_EQ(g.pos, *first.pos);
      EXPECT_EQ(g.size, size);
      EXPECT_EQ(g.key, first.keyframe);
      const int64_t pts = edits ? *first.pts : *first.pts - firstPts;
      EXPECT_NEAR(static_cast<double>(g.pts), static_cast<double>(ticks(pts, den)), static_cast<double>(tolerance));
      EXPECT_NEAR(static_cast<double>(g.dts), static_cast<double>(ticks(*first.dts - (edits ? 0 : *want[0].dts), den)),
                  static_cast<double>(tolerance));
      // With edits ffprobe also shortens the sample the edit ends in: durations are checked without.
      const bool last = k == want.size();
      if (!edits && !(last && lastDurationDiffers(name, index))) {
        EXPECT_EQ(g.duration, ticks(duration, den));
      }
    }
    EXPECT_EQ(k, want.size());
    if (!edits) {
      EXPECT_EQ(got.size(), pcm ? groups.size() : want.size());
    } else {
      // Samples past the end of an edit are stored; the tool lists them, ffprobe does not.
      const int64_t end = ticks(*want.back().pts + *want.back().duration, den);
      for (size_t i = want.size(); !pcm && i < got.size(); ++i) EXPECT_GE(got[i].pts + tolerance, end) << i;
    }
  }
  for (const auto& s : probe.streams) {
    if (!matched.count(s.index)) {
      EXPECT_TRUE(skippedByTheLibrary(s)) << s.codecName << " " << s.codecTagString;
    }
  }
}

TEST(CliPackets, MediaTimesAreFfprobesWithoutEditLists) {
  const auto names = filesWithListing({"", "ext"}, ".packets.csv");
  ASSERT_GE(names.size(), 50u);
  for (const std::string& name : names) {
    if (refusedWhole(name)) continue;
    SCOPED_TRACE(name);
    compareWithListing(name, mp4demux::test::readPackets(name.c_str()), false);
  }
}

// The edit lists as ffprobe applies them: a B-frame track's composition delay taken off (its
// first dts negative), AAC priming before 0, an empty edit delaying a track, cues cut by an edit.
TEST(CliPackets, PresentationTimesAreFfprobesWithEditLists) {
  const auto names = filesWithListing({"ext"}, ".packets-edits.csv");
  ASSERT_GE(names.size(), 15u);
  for (const std::string& name : names) {
    if (refusedWhole(name)) continue;
    SCOPED_TRACE(name);
    compareWithListing(name, readEditedPackets(name), true);
  }
}

// Rows come in file order, or stream by stream; the JSON and the table hold the same rows; -s and
// --track choose streams.
TEST(CliPackets, OrderFormsAndChoices) {
  const std::string file = dataPath("h264_aac.mp4");
  const ToolRun inOrder = tool({"packets", file, "--csv"});
  ASSERT_EQ(inOrder.status, 0) << inOrder.err;
  const std::vector<Row> rows = parseCsv(inOrder.out);
  ASSERT_EQ(rows.size(), 50u + 88u);
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_GT(rows[i].pos, rows[i - 1].pos) << i;
  EXPECT_GT(std::count_if(rows.begin() + 1, rows.end(), [&](const Row& r) { return r.stream != rows[0].stream; }), 0);
  const ToolRun perStream = tool({"packets", file, "--csv", "--per-stream"});
  ASSERT_EQ(perStream.status, 0) << perStream.err;
  const std::vector<Row> grouped = parseCsv(perStream.out);
  ASSERT_EQ(grouped.size(), rows.size());
  for (size_t i = 0; i < grouped.size(); ++i) EXPECT_EQ(grouped[i].stream, i < 50 ? 0 : 1) << i;
  for (int s = 0; s < 2; ++s) {
    const auto a = rowsOf(rows, s), b = rowsOf(grouped, s);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].pos, b[i].pos);
      EXPECT_EQ(a[i].pts, b[i].pts);
    }
  }
  const ToolRun json = tool({"packets", file, "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const auto objects = jsonLines(json.out, "stream");
  ASSERT_EQ(objects.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(jsonValue(objects[i], "pos"), std::to_string(rows[i].pos));
    EXPECT_EQ(jsonValue(objects[i], "pts"), std::to_string(rows[i].pts));
    EXPECT_EQ(jsonValue(objects[i], "key"), rows[i].key ? "true" : "false");
  }
  const ToolRun table = tool({"packets", file});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(linesOf(table.out).size(), rows.size() + 1);
  const ToolRun audio = tool({"packets", file, "-s", "1", "--csv"});
  ASSERT_EQ(audio.status, 0) << audio.err;
  EXPECT_EQ(parseCsv(audio.out).size(), 88u);
  EXPECT_EQ(tool({"packets", file, "--track", "2", "--csv"}).out, audio.out);
  const ToolRun both = tool({"packets", file, "--csv", "--json"});
  EXPECT_EQ(both.status, 2);
}

// A file cut in its last fragment's media data: ffprobe lists what is there (the last audio sample
// cut to 17 of its 93 bytes); the tool lists the same rows and fails, saying what is missing.
TEST(CliPackets, ACutFileListsWhatThereIsAndFails) {
  const char* name = "frag/frag_cut_mdat.mp4";
  const std::string file = dataPath(name);
  const ToolRun r = tool({"packets", file, "--csv", "--media-times"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("mp4demux: " + file + ": stream 1: the file ends inside sample 67"), std::string::npos) << r.err;
  const std::vector<Row> rows = parseCsv(r.out);
  const auto listing = mp4demux::test::readPackets(name);
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    const auto want = packetsOfStream(listing, s);
    const auto got = rowsOf(rows, s);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].pos, *want[i].pos) << i;
      EXPECT_EQ(got[i].size, want[i].size) << i;
    }
  }
  EXPECT_EQ(rowsOf(rows, 1).back().size, 17u);
}

}  // namespace
