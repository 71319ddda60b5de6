// The mp4demux tool run as a user runs it: output files, standard output, exit status and
// messages, checked against the ffprobe/ffmpeg references of tests/data.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_data.h"

namespace {

using mp4demux::test::annexBUnits;
using mp4demux::test::dataPath;
using mp4demux::test::readFile;
using mp4demux::test::readPackets;
using mp4demux::test::readStreams;

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string scratchDir() {
  static std::string dir = [] {
    char templ[] = "/tmp/mp4demux-cli-XXXXXX";
    const char* made = mkdtemp(templ);
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

ToolRun tool(const std::vector<std::string>& args) {
  std::string cmd = quote(MD_TOOL_PATH);
  for (const auto& a : args) cmd += " " + quote(a);
  const std::string errPath = scratchDir() + "/stderr.txt";
  cmd += " 2> " + quote(errPath);
  ToolRun r;
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int raw = pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.err = slurp(errPath);
  return r;
}

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// Values of one numeric JSON key, in order of appearance.
std::vector<double> jsonNumbers(const std::string& json, const std::string& key) {
  std::vector<double> out;
  const std::regex re("\"" + key + "\": (-?[0-9.]+)");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), re); it != std::sregex_iterator(); ++it) {
    out.push_back(std::stod((*it)[1]));
  }
  return out;
}

TEST(Cli, InfoJsonAgreesWithFfprobe) {
  struct Case {
    const char* file;
    std::vector<std::string> codecs;
  };
  const Case cases[] = {
      {"h264_aac.mp4", {"h264", "aac"}},  {"mpeg4.mp4", {"mpeg4"}},      {"mpeg2.mp4", {"mpeg2video"}},
      {"h263.3gp", {"h263"}},             {"mp3.mp4", {"mp3"}},          {"aac_only.m4a", {"aac"}},
      {"amr_nb.3gp", {"amr"}},            {"amr_wb.3gp", {"amr"}},       {"mjpeg2000.mov", {"jpeg2000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const ToolRun r = tool({"info", dataPath(c.file), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto probe = readStreams(c.file);
    const auto counts = jsonNumbers(r.out, "sample_count");
    ASSERT_EQ(counts.size(), c.codecs.size());
    for (size_t i = 0; i < c.codecs.size(); ++i) {
      EXPECT_NE(r.out.find("\"codec\": \"" + c.codecs[i] + "\""), std::string::npos) << c.codecs[i];
      ASSERT_TRUE(probe.streams.at(i).nbFrames.has_value());
      EXPECT_EQ(counts[i], static_cast<double>(*probe.streams[i].nbFrames));
    }
    const auto size = jsonNumbers(r.out, "size");
    ASSERT_EQ(size.size(), 1u);
    EXPECT_EQ(size[0], static_cast<double>(readFile(dataPath(c.file)).size()));
  }
  const ToolRun r = tool({"info", dataPath("h264_aac.mp4"), "--json"});
  const auto rates = jsonNumbers(r.out, "frame_rate");
  ASSERT_EQ(rates.size(), 1u);
  EXPECT_NEAR(rates[0], 25.0, 1e-3);
}

TEST(Cli, InfoTableNamesEveryStream) {
  const ToolRun r = tool({"info", dataPath("pcm_twos.mov")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("pcm_s16be"), std::string::npos);
  EXPECT_NE(r.out.find("8000 Hz, 2 ch, 16 bit"), std::string::npos) << r.out;
}

// extract must reproduce ffmpeg's elementary streams (see tests/support/README.md for each).
TEST(Cli, ExtractMatchesReferenceStreams) {
  struct Case {
    const char* file;
    const char* stream;
    std::vector<std::string> flags;
    const char* reference;
  };
  const Case cases[] = {
      {"h264_aac.mp4", "1", {"--adts"}, "h264_aac.adts.aac"},
      {"aac_only.m4a", "0", {"--adts"}, "aac_only.adts.aac"},
      {"mp3.mp4", "0", {}, "mp3.mp3"},
      {"mpeg2.mp4", "0", {}, "mpeg2.m2v"},
      {"h263.3gp", "0", {}, "h263.h263"},
      {"mpeg4.mp4", "0", {}, "mpeg4.m4v"},
      {"amr_nb.3gp", "0", {"--amr-header"}, "amr_nb.amr"},
      {"amr_wb.3gp", "0", {"--amr-header"}, "amr_wb.amr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string out = scratchDir() + "/" + c.reference;
    std::vector<std::string> args = {"extract", dataPath(c.file), "-s", c.stream, "-o", out};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const ToolRun r = tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(out), readFile(dataPath(c.reference)));
  }
}

TEST(Cli, ExtractAnnexBHasTheReferenceNalUnits) {
  const std::string out = scratchDir() + "/annexb.h264";
  const ToolRun r = tool({"extract", dataPath("h264_aac.mp4"), "-s", "0", "--annexb", "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  // ffmpeg writes 3-byte start codes inside a sample, the library 4-byte ones: compare units.
  EXPECT_EQ(annexBUnits(readFile(out)), annexBUnits(readFile(dataPath("h264_aac.annexb.h264"))));
}

TEST(Cli, ExtractToStandardOutputAndPullModeGiveTheSameBytes) {
  const std::string file = dataPath("h264_aac.mp4");
  const std::string pushed = scratchDir() + "/pushed.h264";
  ASSERT_EQ(tool({"extract", file, "-s", "0", "--annexb", "-o", pushed}).status, 0);
  const ToolRun toStdout = tool({"extract", file, "-s", "0", "--annexb", "-o", "-"});
  ASSERT_EQ(toStdout.status, 0) << toStdout.err;
  EXPECT_EQ(bytesOf(toStdout.out), readFile(pushed));
  const ToolRun pulled = tool({"extract", file, "-s", "0", "--annexb", "--pull", "-o", "-"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(bytesOf(pulled.out), readFile(pushed));
  const ToolRun small = tool({"extract", file, "-s", "0", "--annexb", "--buffer-size", "65536", "-o", "-"});
  ASSERT_EQ(small.status, 0) << small.err;
  EXPECT_EQ(bytesOf(small.out), readFile(pushed));
}

TEST(Cli, ExtractAllNamesFilesByStreamAndCodec) {
  const std::string stem = scratchDir() + "/all";
  const ToolRun r = tool({"extract", dataPath("h264_aac.mp4"), "-s", "all", "-o", stem, "--adts"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(readFile(stem + ".0.h264").empty());
  EXPECT_EQ(readFile(stem + ".1.aac"), readFile(dataPath("h264_aac.adts.aac")));
}

TEST(Cli, UnitsListEverySampleWithFfprobeTimes) {
  const ToolRun r = tool({"units", dataPath("h264_aac.mp4"), "-s", "0", "--csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "stream,length,window_pos,pts,pts_seconds");
  std::vector<std::pair<uint32_t, int64_t>> units;  // length, pts
  while (std::getline(lines, line)) {
    int stream = 0;
    unsigned length = 0;
    unsigned long long pos = 0;
    long long pts = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d,%u,%llu,%lld", &stream, &length, &pos, &pts), 4) << line;
    units.emplace_back(length, pts);
  }
  const auto packets = mp4demux::test::packetsOfStream(readPackets("h264_aac.mp4"), 0);
  ASSERT_EQ(units.size(), packets.size());
  const int64_t startPts = *readStreams("h264_aac.mp4").streams[0].startPts;
  for (size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(units[i].first, packets[i].size) << i;
    // The library counts presentation time from the first presented sample (the initial
    // composition delay removed): ffprobe's pts minus start_pts, in 27 MHz ticks.
    const double seconds = static_cast<double>(*packets[i].pts - startPts) / 12800.0;
    EXPECT_NEAR(static_cast<double>(units[i].second), seconds * 27000000.0, 2.0) << i;
  }
  const ToolRun json = tool({"units", dataPath("h264_aac.mp4"), "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(jsonNumbers(json.out, "length").size(), readPackets("h264_aac.mp4").size());
}

TEST(Cli, SeekReportsSyncAndTarget) {
  const ToolRun r = tool({"seek", dataPath("h264_aac.mp4"), "-s", "0", "--sample", "30", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto display = jsonNumbers(r.out, "display_index");
  ASSERT_EQ(display.size(), 2u);
  EXPECT_EQ(display[0], 25);  // GOP of 25: the sync sample before 30
  EXPECT_EQ(display[1], 30);
  const ToolRun beyond = tool({"seek", dataPath("h264_aac.mp4"), "-s", "0", "--sample", "50"});
  EXPECT_EQ(beyond.status, 1);
  EXPECT_EQ(beyond.err, "Invalid seek sample\n");
}

TEST(Cli, ExitStatusAndMessages) {
  const std::string missing = scratchDir() + "/no-such-file.mp4";
  const ToolRun noFile = tool({"info", missing});
  EXPECT_EQ(noFile.status, 1);
  EXPECT_EQ(noFile.err, "Unable to get the file size of file " + missing + "\n");

  const ToolRun notMp4 = tool({"info", dataPath("mpeg4.m4v")});
  EXPECT_EQ(notMp4.status, 1);
  EXPECT_EQ(notMp4.err, "Unknown file type\n");

  const ToolRun badOption = tool({"info", dataPath("h264_aac.mp4"), "--colour"});
  EXPECT_EQ(badOption.status, 2);
  EXPECT_NE(badOption.err.find("unknown option: --colour"), std::string::npos);

  EXPECT_EQ(tool({"frobnicate"}).status, 2);
  EXPECT_EQ(tool({"extract", dataPath("h264_aac.mp4")}).status, 2);
  const ToolRun help = tool({"extract", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: mp4demux extract"), std::string::npos);
  const ToolRun version = tool({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("mp4demux ", 0), 0u);
}

// A small well-formedness check: every tag closed in order, attributes quoted, one root.
bool wellFormedXml(const std::string& doc, std::string& why) {
  std::vector<std::string> open;
  size_t i = doc.find('<');
  bool sawRoot = false;
  while (i != std::string::npos) {
    const size_t end = doc.find('>', i);
    if (end == std::string::npos) return why = "unterminated tag", false;
    const std::string tag = doc.substr(i + 1, end - i - 1);
    if (tag.empty()) return why = "empty tag", false;
    if (tag[0] == '?' || tag[0] == '!') {
    } else if (tag[0] == '/') {
      if (open.empty() || open.back() != tag.substr(1)) return why = "mismatched </" + tag.substr(1) + ">", false;
      open.pop_back();
    } else {
      const std::string name = tag.substr(0, tag.find_first_of(" \n/"));
      if (open.empty() && sawRoot) return why = "second root", false;
      sawRoot = true;
      if (std::count(tag.begin(), tag.end(), '"') % 2 != 0) return why = "unbalanced quotes in <" + name, false;
      if (tag.back() != '/') open.push_back(name);
    }
    i = doc.find('<', end);
  }
  if (!open.empty()) return why = "unclosed <" + open.back() + ">", false;
  return sawRoot;
}

TEST(Cli, PlotWritesWellFormedSvgWithOneLinePerStream) {
  const std::string svg = scratchDir() + "/plot.svg";
  const ToolRun r = tool({"plot", dataPath("h264_aac.mp4"), "-o", svg});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string doc = slurp(svg);
  std::string why;
  EXPECT_TRUE(wellFormedXml(doc, why)) << why;
  size_t lines = 0;
  for (size_t p = doc.find("<polyline"); p != std::string::npos; p = doc.find("<polyline", p + 1)) ++lines;
  EXPECT_EQ(lines, 2u);
  EXPECT_NE(doc.find("class=\"sync\""), std::string::npos);  // the H.264 stream's sync samples
}

}  // namespace
