// extract: the streams players read by default, the samples as stored with --raw, the output names,
// and the ranges of --from/--to/--from-sample, all checked against ffmpeg's reference streams and
// ffprobe's packet lists (positions, sizes, times and key flags of every sample).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/tool_run.h"
#include "support/test_data.h"

namespace {

using mp4demux::test::annexBUnits;
using mp4demux::test::dataPath;
using mp4demux::test::FfprobePacket;
using mp4demux::test::packetsOfStream;
using mp4demux::test::readFile;
using mp4demux::test::readPackets;
using mp4demux::test::readStreams;
using namespace mp4demux::test::cli;

// The bytes of a stream's samples as the file stores them, from ffprobe's positions and sizes.
std::vector<uint8_t> storedBytes(const std::string& name, const std::vector<FfprobePacket>& packets, size_t first,
                                 size_t last) {
  const std::vector<uint8_t> file = readFile(dataPath(name.c_str()));
  std::vector<uint8_t> out;
  for (size_t i = first; i <= last && i < packets.size(); ++i) {
    const uint64_t pos = packets[i].pos.value_or(0);
    EXPECT_LE(pos + packets[i].size, file.size()) << name << " packet " << i;
    if (pos + packets[i].size > file.size()) break;
    out.insert(out.end(), file.begin() + static_cast<long>(pos), file.begin() + static_cast<long>(pos + packets[i].size));
  }
  return out;
}

// Which samples (decoding order, as ffprobe lists them) a range takes: from the sync sample at or
// before the last sample shown at or before `from`, to the last sample shown before `to`. Times
// are ffprobe's pts less the stream's start_pts, in seconds (the library's presentation times).
struct Range {
  size_t first = 0;
  size_t last = 0;
};

Range expectedRange(const char* name, int stream, std::optional<double> from, std::optional<double> to) {
  const auto packets = packetsOfStream(readPackets(name), stream);
  const auto info = readStreams(name).streams.at(static_cast<size_t>(stream));
  const double unit = info.timeBase.value();
  const int64_t start = info.startPts.value_or(0);
  std::vector<double> t;
  for (const auto& p : packets) t.push_back(static_cast<double>(p.pts.value_or(0) - start) * unit);
  Range r{0, packets.size() - 1};
  if (from) {
    size_t target = 0;
    double best = -1e300;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] <= *from + 1e-9 && t[i] > best) best = t[i], target = i;
    }
    if (best == -1e300) target = static_cast<size_t>(std::min_element(t.begin(), t.end()) - t.begin());
    r.first = target;
    while (r.first > 0 && !packets[r.first].keyframe) --r.first;
  }
  if (to) {
    r.last = 0;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] < *to - 1e-9) r.last = i;
    }
  }
  return r;
}

// The frames of an ADTS stream, each with its header (ISO/IEC 14496-3 1.A.2: 13-bit frame length).
std::vector<std::vector<uint8_t>> adtsFrames(const std::vector<uint8_t>& s) {
  std::vector<std::vector<uint8_t>> frames;
  for (size_t at = 0; at + 7 <= s.size();) {
    const size_t length = (static_cast<size_t>(s[at + 3] & 3) << 11) | (static_cast<size_t>(s[at + 4]) << 3) | (s[at + 5] >> 5);
    if (length < 7 || at + length > s.size()) break;
    frames.emplace_back(s.begin() + static_cast<long>(at), s.begin() + static_cast<long>(at + length));
    at += length;
  }
  return frames;
}

// Without options, extract writes what players read; the old option names give the same bytes.
TEST(CliExtract, DefaultsAreTheReferenceStreams) {
  struct Case {
    const char* file;
    const char* stream;
    const char* reference;
    const char* legacyFlag;  // the option that used to be needed, or null
  };
  const Case cases[] = {
      {"h264_aac.mp4", "1", "h264_aac.adts.aac", "--adts"},
      {"aac_only.m4a", "0", "aac_only.adts.aac", "--adts"},
      {"amr_nb.3gp", "0", "amr_nb.amr", "--amr-header"},
      {"amr_wb.3gp", "0", "amr_wb.amr", "--amr-header"},
      {"mp3.mp4", "0", "mp3.mp3", nullptr},
      {"mpeg2.mp4", "0", "mpeg2.m2v", nullptr},
      {"h263.3gp", "0", "h263.h263", nullptr},
      {"mpeg4.mp4", "0", "mpeg4.m4v", nullptr},
      {"pcm_twos.mov", "1", "pcm_twos.s16be", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string out = scratchDir() + "/default-" + c.reference;
    const ToolRun r = tool({"extract", dataPath(c.file), "-s", c.stream, "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(out), readFile(dataPath(c.reference)));
    if (c.legacyFlag) {
      const ToolRun legacy = tool({"extract", dataPath(c.file), "-s", c.stream, c.legacyFlag, "-o", "-"});
      ASSERT_EQ(legacy.status, 0) << legacy.err;
      EXPECT_EQ(bytesOf(legacy.out), readFile(out));
    }
  }
  // ffmpeg writes 3-byte start codes inside a sample, the library 4-byte ones: compare NAL units.
  const std::string video = scratchDir() + "/default.h264";
  ASSERT_EQ(tool({"extract", dataPath("h264_aac.mp4"), "-s", "0", "-o", video}).status, 0);
  EXPECT_EQ(annexBUnits(readFile(video)), annexBUnits(readFile(dataPath("h264_aac.annexb.h264"))));
  const ToolRun legacy = tool({"extract", dataPath("h264_aac.mp4"), "-s", "0", "--annexb", "-o", "-"});
  EXPECT_EQ(bytesOf(legacy.out), readFile(video));
}

// --raw: the samples exactly as the file stores them, for every stream of every real file.
TEST(CliExtract, RawIsTheStoredSamples) {
  namespace fs = std::filesystem;
  const fs::path data = dataPath("h264_aac.mp4");
  std::vector<std::string> names;
  for (const fs::path& folder : {data.parent_path(), data.parent_path() / "split"}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string file = entry.path().filename().string();
      const std::string suffix = ".packets.csv";
      if (file.size() <= suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
      const std::string media = file.substr(0, file.size() - suffix.size());
      names.push_back(folder == data.parent_path() ? media : "split/" + media);
    }
  }
  std::sort(names.begin(), names.end());
  ASSERT_GE(names.size(), 14u);
  for (const std::string& name : names) {
    const auto packets = readPackets(name.c_str());
    int streams = 0;
    for (const auto& p : packets) streams = std::max(streams, p.streamIndex + 1);
    for (int s = 0; s < streams; ++s) {
      SCOPED_TRACE(name + " stream " + std::to_string(s));
      const ToolRun r = tool({"extract", dataPath(name.c_str()), "-s", std::to_string(s), "--raw", "-o", "-"});
      ASSERT_EQ(r.status, 0) << r.err;
      const auto own = packetsOfStream(packets, s);
      EXPECT_EQ(bytesOf(r.out), storedBytes(name, own, 0, own.size() - 1));
    }
  }
}

TEST(CliExtract, OutputNamesFollowTheInputAndTheForm) {
  namespace fs = std::filesystem;
  const std::string folder = scratchDir() + "/names";
  fs::create_directories(folder);
  for (const char* name : {"h264_aac.mp4", "amr_wb.3gp"}) fs::copy_file(dataPath(name), folder + "/" + name);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {{"h264_aac.mp4", "-s", "0"}, {"h264_aac.h264"}},
      {{"h264_aac.mp4", "--track", "2"}, {"h264_aac.aac"}},
      {{"h264_aac.mp4", "-s", "all"}, {"h264_aac.0.h264", "h264_aac.1.aac"}},
      {{"h264_aac.mp4", "-s", "all", "--raw"}, {"h264_aac.0.h264.raw", "h264_aac.1.aac.raw"}},
      {{"h264_aac.mp4", "-s", "all", "-o", "out"}, {"out.0.h264", "out.1.aac"}},
      {{"h264_aac.mp4", "-s", "1", "-o", "given.bin"}, {"given.bin"}},
      {{"amr_wb.3gp", "-s", "0"}, {"amr_wb.awb"}},
      {{"amr_wb.3gp", "-s", "0", "--raw"}, {"amr_wb.awb.raw"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string file = entry.path().filename().string();
      if (file != "h264_aac.mp4" && file != "amr_wb.3gp") fs::remove(entry.path());
    }
    std::vector<std::string> args = {"extract"};
    for (const auto& a : c.args) args.push_back(a == "h264_aac.mp4" || a == "amr_wb.3gp" || a == "out" || a == "given.bin" ? folder + "/" + a : a);
    const ToolRun r = tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> written;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string file = entry.path().filename().string();
      if (file != "h264_aac.mp4" && file != "amr_wb.3gp") written.push_back(file);
    }
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, c.written);
  }
}

// -o naming a folder writes into it with the names the streams get beside the input (they used to
// become hidden files named ".0.h264" inside it).
TEST(CliExtract, OutputIntoAFolder) {
  namespace fs = std::filesystem;
  const std::string folder = scratchDir() + "/into";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {{"-s", "all", "-o", "sub"}, {"h264_aac.0.h264", "h264_aac.1.aac"}},
      {{"-s", "0", "-o", "sub/"}, {"h264_aac.h264"}},
      {{"--track", "2", "--raw", "-o", "sub"}, {"h264_aac.aac.raw"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args.back());
    fs::remove_all(folder);
    fs::create_directories(folder + "/sub");
    std::vector<std::string> args = {"extract", dataPath("h264_aac.mp4")};
    for (const auto& a : c.args) args.push_back(a.rfind("sub", 0) == 0 ? folder + "/" + a : a);
    const ToolRun r = tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> written;
    for (const auto& entry : fs::directory_iterator(folder + "/sub")) written.push_back(entry.path().filename().string());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, c.written);
  }
  // A folder that does not exist is named in the error.
  const ToolRun missing = tool({"extract", dataPath("h264_aac.mp4"), "-s", "0", "-o", folder + "/none/"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("none/h264_aac.h264: No such file or directory"), std::string::npos) << missing.err;
}

TEST(CliExtract, TrackIdsPipesPullModeAndBufferSizesGiveTheSameBytes) {
  const std::string file = dataPath("h264_aac.mp4");
  const std::string stored = scratchDir() + "/same.aac";
  ASSERT_EQ(tool({"extract", file, "-s", "1", "-o", stored}).status, 0);
  const std::vector<uint8_t> expected = readFile(stored);
  ASSERT_EQ(expected, readFile(dataPath("h264_aac.adts.aac")));
  const std::vector<std::vector<std::string>> variants = {
      {"--track", "2", "-o", "-"},
      {"-s", "1", "-o", "-"},
      {"-s", "1", "--pull", "-o", "-"},
      {"-s", "1", "--buffer-size", "65536", "-o", "-"},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v[0] + " " + v[2]);
    std::vector<std::string> args = {"extract", file};
    args.insert(args.end(), v.begin(), v.end());
    const ToolRun r = tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(bytesOf(r.out), expected);
  }
}

// --from/--to: from the sync sample at or before --from to the last sample (decoding order) shown
// before --to. The MPEG-4 and MPEG-2 files have open GOPs (a picture after a sync sample is shown
// before it), the H.264 files B-frames.
TEST(CliExtract, TimeRangesTakeTheSamplesFfprobeTimesGive) {
  struct Case {
    const char* file;
    int stream;
    std::optional<double> from;
    std::optional<double> to;
  };
  const Case cases[] = {
      {"h264_aac.mp4", 0, 1.1, 1.5},     {"h264_aac.mp4", 0, 0.0, 0.3},     {"h264_aac.mp4", 0, 1.0, 1.04},
      {"h264_aac.mp4", 0, 0.7, 1.9},     {"h264_aac.mp4", 0, 1.2, {}},      {"h264_aac.mp4", 0, {}, 0.5},
      {"h264_aac.mp4", 1, 0.5, 1.2},     {"h264_aac.mp4", 1, 0.0, 0.01},    {"h264_30000.mov", 0, 0.5, 0.8},
      {"h264_90k.mp4", 0, 1.5, 1.9},     {"mpeg4.mp4", 0, 0.5, 0.9},        {"mpeg4.mp4", 0, 0.44, 0.53},
      {"mpeg2.mp4", 0, 0.45, 0.6},       {"mpeg2.mp4", 0, 0.5, 0.9},        {"pcm_twos.mov", 1, 0.3, 0.6},
      {"aac_only.m4a", 0, 0.25, 0.75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " stream " + std::to_string(c.stream) + " from " +
                 std::to_string(c.from.value_or(-1)) + " to " + std::to_string(c.to.value_or(-1)));
    std::vector<std::string> args = {"extract", dataPath(c.file), "-s", std::to_string(c.stream), "--raw", "-o", "-"};
    if (c.from) args.insert(args.end(), {"--from", std::to_string(*c.from)});
    if (c.to) args.insert(args.end(), {"--to", std::to_string(*c.to)});
    const ToolRun r = tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const Range range = expectedRange(c.file, c.stream, c.from, c.to);
    const auto packets = packetsOfStream(readPackets(c.file), c.stream);
    EXPECT_EQ(bytesOf(r.out), storedBytes(c.file, packets, range.first, range.last))
        << "samples " << range.first << " to " << range.last;
    // Pull mode cuts the same range.
    args.push_back("--pull");
    EXPECT_EQ(tool(args).out, r.out);
  }
  // In the default form a range is the same frames of the reference stream.
  const ToolRun adts = tool({"extract", dataPath("h264_aac.mp4"), "-s", "1", "--from", "0.5", "--to", "1.2", "-o", "-"});
  ASSERT_EQ(adts.status, 0) << adts.err;
  const Range range = expectedRange("h264_aac.mp4", 1, 0.5, 1.2);
  const auto frames = adtsFrames(readFile(dataPath("h264_aac.adts.aac")));
  ASSERT_EQ(frames.size(), 88u);
  std::vector<uint8_t> expected;
  for (size_t i = range.first; i <= range.last; ++i) expected.insert(expected.end(), frames[i].begin(), frames[i].end());
  EXPECT_EQ(bytesOf(adts.out), expected);
  // Minutes and seconds are times too.
  const ToolRun clock = tool({"extract", dataPath("h264_aac.mp4"), "-s", "1", "--from", "0:00.5", "--to", "0:1.2", "-o", "-"});
  EXPECT_EQ(clock.out, adts.out);
}

// --from-sample K starts at the sync sample before sample K (presentation order), or at K itself.
TEST(CliExtract, FromSampleStartsAtItsSyncSampleOrAtItself) {
  const char* file = "h264_aac.mp4";
  const auto packets = packetsOfStream(readPackets(file), 0);
  // Sample 30 in presentation order: ffprobe's rows sorted by pts.
  std::vector<size_t> shown(packets.size());
  for (size_t i = 0; i < shown.size(); ++i) shown[i] = i;
  std::sort(shown.begin(), shown.end(), [&](size_t a, size_t b) { return *packets[a].pts < *packets[b].pts; });
  const size_t target = shown[30];
  size_t sync = target;
  while (sync > 0 && !packets[sync].keyframe) --sync;
  ASSERT_EQ(sync, 25u);  // the second GOP
  const ToolRun fromSync = tool({"extract", dataPath(file), "-s", "0", "--raw", "--from-sample", "30", "-o", "-"});
  ASSERT_EQ(fromSync.status, 0) << fromSync.err;
  EXPECT_EQ(bytesOf(fromSync.out), storedBytes(file, packets, sync, packets.size() - 1));
  const ToolRun atTarget =
      tool({"extract", dataPath(file), "-s", "0", "--raw", "--from-sample", "30", "--at-target", "-o", "-"});
  ASSERT_EQ(atTarget.status, 0) << atTarget.err;
  EXPECT_EQ(bytesOf(atTarget.out), storedBytes(file, packets, target, packets.size() - 1));
}

}  // namespace
