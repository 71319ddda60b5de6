// The mp4demux tool run as a user runs it: info, units, seek and plot, checked against the
// ffprobe/ffmpeg references of tests/data. Errors: errors_test.cpp; extract: extract_test.cpp;
// boxes: boxes_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/tool_run.h"
#include "support/box_writer.h"
#include "support/test_data.h"

namespace {

using mp4demux::test::BoxWriter;
using mp4demux::test::dataPath;
using mp4demux::test::packetsOfStream;
using mp4demux::test::readFile;
using mp4demux::test::readPackets;
using mp4demux::test::readStreams;
using namespace mp4demux::test::cli;

// Every media file of tests/data and tests/data/ext with its ffprobe listing, as "name" or "ext/name".
std::vector<std::string> listedFiles() {
  namespace fs = std::filesystem;
  const fs::path top = fs::path(dataPath("h264_aac.mp4")).parent_path();
  std::vector<std::string> names;
  for (const char* folder : {"", "ext"}) {
    for (const auto& entry : fs::directory_iterator(top / folder)) {
      const std::string file = entry.path().filename().string();
      const std::string suffix = ".streams.txt";
      if (file.size() <= suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
      const std::string media = file.substr(0, file.size() - suffix.size());
      names.push_back(*folder ? std::string(folder) + "/" + media : media);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Files the library refuses as a whole, each for its reason (checked in InfoListsSkippedTracks).
bool refusedWhole(const std::string& name) { return name == "ext/h264_aac_cenc.mp4" || name == "ext/ima4_only.mov"; }

// The ffprobe stream of a track, by its id.
const mp4demux::test::FfprobeStream* probeOfTrack(const mp4demux::test::FfprobeStreams& probe, const std::string& id) {
  for (const auto& s : probe.streams) {
    if (!s.field("id").empty() && std::stoul(s.field("id"), nullptr, 16) == std::stoul(id)) return &s;
  }
  return nullptr;
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// What info calls each codec ffprobe names (and, for JPEG 2000, how the entry carries it).
std::string expectedCodecName(const mp4demux::test::FfprobeStream& s) {
  static const std::map<std::string, std::string> kNames = {
      {"h264", "H.264"},           {"hevc", "HEVC"},
      {"av1", "AV1"},              {"vp9", "VP9"},
      {"mpeg4", "MPEG-4 Visual"},  {"mpeg2video", "MPEG-2 video"},
      {"mpeg1video", "MPEG-1 video"}, {"h263", "H.263"},
      {"mjpeg", "Motion JPEG"},    {"png", "PNG"},
      {"prores", "ProRes"},        {"aac", "AAC"},
      {"mp3", "MP3"},              {"amr_nb", "AMR-NB"},
      {"amr_wb", "AMR-WB"},        {"ac3", "AC-3"},
      {"eac3", "E-AC-3"},          {"opus", "Opus"},
      {"flac", "FLAC"},            {"alac", "ALAC"},
      {"pcm_s16be", "PCM big-endian"}, {"pcm_alaw", "G.711 A-law"},
      {"pcm_mulaw", "G.711 mu-law"}, {"mov_text", "3GPP timed text"},
  };
  if (s.codecName == "jpeg2000") return s.codecTagString == "mp4v" ? "JPEG 2000" : "Motion JPEG 2000";
  if (s.codecName == "unknown" && s.codecTagString == "stpp") return "TTML";  // ffprobe 5.1 names no codec
  if (s.codecName.rfind("pcm_", 0) == 0 && !kNames.count(s.codecName)) return "PCM";
  const auto it = kNames.find(s.codecName);
  return it == kNames.end() ? "?" + s.codecName : it->second;
}

// Where 'moov' lies against the first 'mdat', from the top-level box headers.
std::string moovPlace(const std::vector<uint8_t>& file) {
  int64_t moov = -1, mdat = -1;
  for (uint64_t at = 0; at + 8 <= file.size();) {
    uint64_t size = uint64_t{file[at]} << 24 | uint64_t{file[at + 1]} << 16 | uint64_t{file[at + 2]} << 8 | file[at + 3];
    const std::string type(file.begin() + static_cast<long>(at) + 4, file.begin() + static_cast<long>(at) + 8);
    if (size == 1 && at + 16 <= file.size()) {
      size = 0;
      for (int i = 0; i < 8; ++i) size = size << 8 | file[at + 8 + static_cast<uint64_t>(i)];
    } else if (size == 0) {
      size = file.size() - at;
    }
    if (type == "moov" && moov < 0) moov = static_cast<int64_t>(at);
    if (type == "mdat" && mdat < 0) mdat = static_cast<int64_t>(at);
    if (size < 8) break;
    at += size;
  }
  return moov < 0 ? "none" : mdat < 0 || moov < mdat ? "front" : "back";
}

// Where ffprobe's value is not the one the file stores, each for its reason.
bool knownDifference(const std::string& file, int stream, const std::string& field) {
  struct Known {
    const char* file;
    int stream;
    const char* field;
  };
  static const Known kKnown[] = {
      // ffprobe gives the MPEG-1 sequence header's bit_rate field (all ones: variable).
      {"mpeg1.mp4", 0, "bit_rate"},
      // The sample entry says 2 channels; ffprobe reads mono from the MP3 frames.
      {"mp3_22k.mp4", 0, "channels"},
      // No samples: ffprobe gives the descriptor's average bitrate, info the stored bytes over time.
      {"ext/init_only.mp4", 0, "bit_rate"},
      {"ext/init_only.mp4", 1, "bit_rate"},
  };
  for (const Known& k : kKnown) {
    if (file == k.file && stream == k.stream && field == k.field) return true;
  }
  return false;
}

// Every stream of every real file against ffprobe's stream listing: the entry and codec, kind,
// sample count, picture size and frame rate, sample rate and channels, the PCM layout ffprobe's
// codec name spells out, language, bitrate, profile and level where ffprobe gives them as numbers
// or names we know; the file's size, brands and layout.
TEST(Cli, InfoJsonAgreesWithFfprobe) {
  const std::vector<std::string> names = listedFiles();
  ASSERT_GE(names.size(), 50u);
  const std::map<std::string, int> kAvcProfiles = {{"Baseline", 66}, {"Main", 77}, {"High", 100}};
  for (const std::string& name : names) {
    if (refusedWhole(name)) continue;
    SCOPED_TRACE(name);
    const ToolRun r = tool({"info", dataPath(name.c_str()), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto probe = readStreams(name.c_str());
    EXPECT_EQ(jsonNumbers(r.out, "size"), std::vector<double>{std::stod(probe.format.at("size"))});
    std::smatch major;
    ASSERT_TRUE(std::regex_search(r.out, major, std::regex("\"major_brand\": \"([^\"]*)\"")));
    // A file without a file type box has no brands (ffprobe: no tags).
    const auto tag = [&](const char* key) { return probe.format.count(key) ? probe.format.at(key) : std::string(); };
    EXPECT_EQ(trimmed(major[1].str()), trimmed(tag("TAG:major_brand")));
    // ffprobe writes the compatible brands one after another.
    std::smatch brands;
    ASSERT_TRUE(std::regex_search(r.out, brands, std::regex("\"compatible_brands\": \\[([^\\]]*)\\]")));
    EXPECT_EQ(std::regex_replace(brands[1].str(), std::regex("\", \"|\""), ""), tag("TAG:compatible_brands"));
    EXPECT_NE(r.out.find(std::string("\"moov\": \"") + moovPlace(readFile(dataPath(name.c_str()))) + "\""),
              std::string::npos);
    EXPECT_NE(r.out.find(std::string("\"fragmented\": ") + (name == "ext/init_only.mp4" ? "true" : "false")),
              std::string::npos);
    const auto streams = jsonLines(r.out, "index");
    ASSERT_FALSE(streams.empty());
    for (const std::string& line : streams) {
      SCOPED_TRACE(line);
      const auto* p = probeOfTrack(probe, jsonValue(line, "track_id"));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(trimmed(jsonValue(line, "codec_fourcc")), trimmed(p->codecTagString));
      EXPECT_EQ(jsonValue(line, "codec"), expectedCodecName(*p));
      const std::string kind = p->codecType == "subtitle" || p->codecType == "data" ? "text" : p->codecType;
      EXPECT_EQ(jsonValue(line, "kind"), kind);
      if (p->nbFrames) {
        EXPECT_EQ(jsonValue(line, "sample_count"), std::to_string(*p->nbFrames));
      }
      const std::string language = p->field("TAG:language");
      EXPECT_EQ(jsonValue(line, "language"), language.empty() ? "und" : language);
      const std::string rate = p->field("bit_rate");
      if (!rate.empty() && rate != "N/A" && !knownDifference(name, p->index, "bit_rate")) {
        EXPECT_EQ(jsonValue(line, "bitrate"), rate);
      }
      if (kind == "video") {
        EXPECT_EQ(jsonValue(line, "width"), std::to_string(p->width));
        EXPECT_EQ(jsonValue(line, "height"), std::to_string(p->height));
        if (p->nbFrames && *p->nbFrames > 0) {
          EXPECT_NEAR(std::stod(jsonValue(line, "frame_rate")), p->avgFrameRate.value(), 1e-3);
        }
      }
      if (kind == "audio") {
        EXPECT_EQ(jsonValue(line, "sample_rate"), std::to_string(p->sampleRate));
        if (!knownDifference(name, p->index, "channels")) {
          EXPECT_EQ(jsonValue(line, "channels"), std::to_string(p->channels));
        }
      }
      // pcm_<s|u|f><bits><le|be>: the layout of uncompressed audio.
      std::smatch pcm;
      if (std::regex_match(p->codecName, pcm, std::regex("pcm_([suf])([0-9]+)(le|be)?"))) {
        EXPECT_EQ(jsonValue(line, "bits_per_sample"), pcm[2].str());
        EXPECT_EQ(jsonValue(line, "float"), pcm[1] == "f" ? "true" : "false");
        if (pcm[3].matched) {
          EXPECT_EQ(jsonValue(line, "little_endian"), pcm[3] == "le" ? "true" : "false");
        }
      }
      // ffprobe learns these from the first frames: an initialisation segment has none.
      const std::string profile = p->field("profile");
      if (profile == "unknown") {
      } else if (p->codecName == "h264") {
        ASSERT_TRUE(kAvcProfiles.count(profile)) << profile;
        EXPECT_EQ(jsonValue(line, "profile"), std::to_string(kAvcProfiles.at(profile)));
        EXPECT_EQ(jsonValue(line, "level"), p->field("level"));
      } else if (p->codecName == "hevc") {
        EXPECT_EQ(profile, "Main");
        EXPECT_EQ(jsonValue(line, "profile"), "1");  // general_profile_idc of Main
        EXPECT_EQ(jsonValue(line, "level"), p->field("level"));
      } else if (p->codecName == "aac") {
        EXPECT_EQ(profile, "LC");
        EXPECT_EQ(jsonValue(line, "profile"), "2");  // the audio object type of AAC LC
      }
    }
  }
}

// The table shows the same, one stream a line: kind, codec, entry, then the details.
TEST(Cli, InfoTableNamesEveryStreamByKindAndCodec) {
  const ToolRun r = tool({"info", dataPath("pcm_twos.mov")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("brands      qt   (qt  )"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("movie box   front"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("video MPEG-4 Visual    mp4v"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("audio PCM big-endian   twos"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("8000 Hz, 2 ch, 16 bit, big-endian"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" 160x120, 10 fps"), std::string::npos) << r.out;
  const ToolRun lang = tool({"info", dataPath("ext/lang.mp4")});
  ASSERT_EQ(lang.status, 0) << lang.err;
  // ffprobe: eng and fra; the AAC's edit list starts it 1024 samples of 44100 Hz early.
  EXPECT_NE(lang.out.find(" eng  160x120, 25 fps, profile 100, level 11\n"), std::string::npos) << lang.out;
  EXPECT_NE(lang.out.find(" fra  44100 Hz, 1 ch, 16 bit, object type 2, starts at -0.023220 s\n"), std::string::npos)
      << lang.out;
}

// Tracks the library passes over are listed with the library's reason; the tracks ffprobe lists
// besides the streams are exactly those. A file whose every track is passed over cannot be shown:
// the reasons go to stderr and the exit status is 1.
TEST(Cli, InfoListsSkippedTracks) {
  struct Case {
    const char* file;
    const char* reason;
  };
  const Case cases[] = {
      {"ext/h264_ima4.mov", "codec 'ima4' not supported"},
      {"ext/h264_vorbis.mp4", "codec 'mp4a' (object type 0xDD) not supported"},
      {"ext/h264_text.mov", "codec 'text' not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto probe = readStreams(c.file);
    const ToolRun json = tool({"info", dataPath(c.file), "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.err, "");  // shown in the listing, not as a warning
    std::vector<std::string> listed, skipped, reasons;
    for (const std::string& line : jsonLines(json.out, "index")) listed.push_back(jsonValue(line, "track_id"));
    for (const std::string& line : jsonLines(json.out, "track_id")) {
      if (line.find("\"reason\"") == std::string::npos) continue;
      skipped.push_back(jsonValue(line, "track_id"));
      reasons.push_back(jsonValue(line, "reason"));
      EXPECT_EQ(jsonValue(line, "encrypted"), "false");
    }
    std::vector<std::string> expectedSkipped;
    for (const auto& s : probe.streams) {
      const std::string id = std::to_string(std::stoul(s.field("id"), nullptr, 16));
      if (std::find(listed.begin(), listed.end(), id) == listed.end()) expectedSkipped.push_back(id);
    }
    EXPECT_EQ(skipped, expectedSkipped);
    EXPECT_EQ(reasons, std::vector<std::string>{c.reason});
    const ToolRun text = tool({"info", dataPath(c.file)});
    EXPECT_NE(text.out.find("skipped     track " + expectedSkipped.at(0) + ": " + c.reason + "\n"), std::string::npos)
        << text.out;
  }
  const std::string cenc = dataPath("ext/h264_aac_cenc.mp4");
  const ToolRun r = tool({"info", cenc, "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "mp4demux: " + cenc + ": track 1 is encrypted ('encv', scheme 'cenc'): skipped\n"
                   "mp4demux: " + cenc + ": track 2 is encrypted ('enca', scheme 'cenc'): skipped\n"
                   "mp4demux: " + cenc + ": no track of the file can be read\n"
                   "mp4demux: " + cenc + ": Unknown file type\n");
}

// A fragmented file and an initialisation segment: 'mvex' or 'moof' make it fragmented.
TEST(Cli, InfoTellsFragmentedFiles) {
  const ToolRun r = tool({"info", dataPath("frag/frag_keyframe.mp4"), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"fragmented\": true"), std::string::npos);
  // The README's numbers: 50 video and 88 audio samples, all in fragments.
  EXPECT_EQ(jsonNumbers(r.out, "sample_count"), (std::vector<double>{50, 88}));
  const ToolRun init = tool({"info", dataPath("ext/init_only.mp4"), "--json"});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(jsonNumbers(init.out, "sample_count"), (std::vector<double>{0, 0}));
}

TEST(Cli, UnitsAreTheDeliveryRowsWithFfprobeTimes) {
  const ToolRun r = tool({"units", dataPath("h264_aac.mp4"), "-s", "0", "--csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = linesOf(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "stream,length,window_pos,pts,pts_seconds");
  std::vector<std::pair<uint32_t, int64_t>> units;  // length, pts
  for (size_t i = 1; i < lines.size(); ++i) {
    int stream = 0;
    unsigned length = 0;
    unsigned long long pos = 0;
    long long pts = 0;
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "%d,%u,%llu,%lld", &stream, &length, &pos, &pts), 4) << lines[i];
    units.emplace_back(length, pts);
  }
  // Without conversions the small file's units are its samples, one row each.
  const auto packets = packetsOfStream(readPackets("h264_aac.mp4"), 0);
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
  // --track picks the same rows as -s.
  EXPECT_EQ(tool({"units", dataPath("h264_aac.mp4"), "--track", "1", "--csv"}).out, r.out);
  // An inserted header is a row of its own: ADTS adds one 7-byte row before each of the 88 frames.
  const ToolRun adts = tool({"units", dataPath("h264_aac.mp4"), "-s", "1", "--adts", "--csv"});
  ASSERT_EQ(adts.status, 0) << adts.err;
  const auto adtsLines = linesOf(adts.out);
  EXPECT_EQ(adtsLines.size(), 1 + 2 * 88u);
  EXPECT_EQ(std::count_if(adtsLines.begin(), adtsLines.end(), [](const std::string& l) { return l.rfind("1,7,", 0) == 0; }),
            88);
  // Its help says what the rows are.
  const ToolRun help = tool({"units", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("not samples"), std::string::npos);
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
  EXPECT_EQ(beyond.err, "mp4demux: " + dataPath("h264_aac.mp4") + ": Invalid seek sample\n");
}

TEST(Cli, HelpAndVersion) {
  for (const char* command : {"info", "boxes", "packets", "units", "extract", "seek", "plot"}) {
    SCOPED_TRACE(command);
    const ToolRun help = tool({command, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind(std::string("usage: mp4demux ") + command + " ", 0), 0u);
    const ToolRun main = tool({"--help"});
    EXPECT_NE(main.out.find(std::string("  ") + command + " FILE"), std::string::npos);
  }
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

double attribute(const std::string& doc, const std::string& name) {
  const std::regex re(name + "=\"([-0-9.e+]+)\"");
  std::smatch m;
  return std::regex_search(doc, m, re) ? std::stod(m[1]) : -1;
}

// Each rate line's values (Mbit/s per bin), in stream order.
std::vector<std::vector<double>> rateLines(const std::string& doc) {
  std::vector<std::vector<double>> lines;
  const std::regex re("class=\"rate\"[^>]*data-mbps=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), re); it != std::sregex_iterator(); ++it) {
    std::istringstream in((*it)[1].str());
    std::vector<double> v;
    for (double x; in >> x;) v.push_back(x);
    lines.push_back(v);
  }
  return lines;
}

// Rate times bin length, summed over the bins: the stream's megabits. The last bin counts with its
// own length, so a rate scaled wrongly there shows.
double megabits(const std::vector<double>& rates, double bin, double lastBin) {
  double sum = 0;
  for (size_t b = 0; b < rates.size(); ++b) sum += rates[b] * (b + 1 == rates.size() ? lastBin : bin);
  return sum;
}

TEST(Cli, PlotRatesAddUpToTheStreamsAndMarkTheLayout) {
  const std::string svg = scratchDir() + "/plot.svg";
  const ToolRun r = tool({"plot", dataPath("h264_aac.mp4"), "-o", svg});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string doc = slurp(svg);
  std::string why;
  EXPECT_TRUE(wellFormedXml(doc, why)) << why;
  // 2.023 s in bins of 0.1 s; the 0.023 s left over join the last full bin.
  EXPECT_DOUBLE_EQ(attribute(doc, "data-bin-seconds"), 0.1);
  EXPECT_NEAR(attribute(doc, "data-last-bin-seconds"), 0.123, 1e-3);
  const auto lines = rateLines(doc);
  ASSERT_EQ(lines.size(), 2u);
  const auto packets = readPackets("h264_aac.mp4");
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(lines[static_cast<size_t>(s)].size(), 20u);
    double bytes = 0;
    for (const auto& p : packetsOfStream(packets, s)) bytes += p.size;
    EXPECT_NEAR(megabits(lines[static_cast<size_t>(s)], 0.1, attribute(doc, "data-last-bin-seconds")), bytes * 8 / 1e6,
                1e-6);
  }
  // Axes: labels and ticks.
  EXPECT_NE(doc.find(">Mbit/s</text>"), std::string::npos);
  EXPECT_NE(doc.find(">presentation time (s)</text>"), std::string::npos);
  EXPECT_NE(doc.find(">2.0</text>"), std::string::npos);
  // The video's two sync samples (ffprobe's key frames).
  size_t syncs = 0;
  for (size_t p = doc.find("class=\"sync\""); p != std::string::npos; p = doc.find("class=\"sync\"", p + 1)) ++syncs;
  size_t keys = 0;
  for (const auto& p : packetsOfStream(packets, 0)) keys += p.keyframe ? 1 : 0;
  EXPECT_EQ(syncs, keys);
  // 'moov' before 'mdat' here, after it in the other file.
  for (const auto& [file, moovFirst] : {std::pair{"h264_aac.mp4", true}, std::pair{"h264_moovlast.mp4", false}}) {
    SCOPED_TRACE(file);
    ASSERT_EQ(tool({"plot", dataPath(file), "-o", svg}).status, 0);
    const std::string d = slurp(svg);
    const double moovX = attribute(d, "data-type=\"moov\" x");
    const double mdatX = attribute(d, "data-type=\"mdat\" x");
    ASSERT_GE(moovX, 0);
    ASSERT_GE(mdatX, 0);
    EXPECT_EQ(moovX < mdatX, moovFirst);
    EXPECT_NE(d.find(">moov</text>"), std::string::npos);
    EXPECT_NE(d.find(">mdat</text>"), std::string::npos);
  }
}

// Sync samples come from each sample's flags, for every codec (VP9 and HEVC carry no parameter
// sets to tell them by): one mark per key frame of ffprobe's listing, at its presentation time.
TEST(Cli, PlotMarksTheSyncSamplesOfEveryVideoCodec) {
  const std::string svg = scratchDir() + "/sync.svg";
  for (const char* name : {"ext/vp9.mp4", "ext/hevc_hvc1.mp4", "ext/av1.mp4", "ext/edit_bframes.mp4"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(tool({"plot", dataPath(name), "-o", svg}).status, 0);
    const std::string doc = slurp(svg);
    std::vector<long> marks;
    const std::regex re("class=\"sync\" x1=\"([0-9]+)\"");
    for (auto it = std::sregex_iterator(doc.begin(), doc.end(), re); it != std::sregex_iterator(); ++it) {
      marks.push_back(std::stol((*it)[1]));
    }
    const auto probe = readStreams(name);
    const double duration = std::stod(probe.format.at("duration"));
    const int64_t start = *probe.streams[0].startPts;
    std::vector<long> keys;
    for (const auto& p : packetsOfStream(readPackets(name), 0)) {
      // x = 80 + t / duration * 900, t from the first presented sample.
      const double t = static_cast<double>(*p.pts - start) * probe.streams[0].timeBase.value();
      if (p.keyframe) keys.push_back(std::lround(80 + t / duration * 900));
    }
    EXPECT_EQ(marks, keys);
  }
}

// A chunk of PCM lasts longer than a bin: its bytes are spread over the bins it lasts, so the rate
// of constant-rate PCM is flat at ffprobe's bit_rate.
TEST(Cli, PlotSpreadsLongSamplesOverTheirDuration) {
  const std::string svg = scratchDir() + "/pcm.svg";
  ASSERT_EQ(tool({"plot", dataPath("ext/h264_sowt.mov"), "-o", svg}).status, 0);
  const auto lines = rateLines(slurp(svg));
  ASSERT_EQ(lines.size(), 2u);
  const double rate = std::stod(readStreams("ext/h264_sowt.mov").streams[1].field("bit_rate")) / 1e6;
  ASSERT_EQ(lines[1].size(), 10u);
  for (double r : lines[1]) EXPECT_NEAR(r, rate, 1e-6);
}

// A long audio track (MP3 entry, samples of one byte, 1152 frames at 44100 Hz each), written box
// by box.
std::vector<uint8_t> longAudioFile(uint32_t samples) {
  auto build = [&](uint32_t dataOffset) {
    BoxWriter w;
    w.open("ftyp").type("isom").u32(0).type("isom").close();
    w.open("moov");
    w.openFull("mvhd", 0, 0).u32(0).u32(0).u32(1000).u32(7200000).u32(0x00010000).u16(0x0100).zeros(10);
    w.table32({0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000}).zeros(24).u32(2).close();
    w.open("trak");
    w.openFull("tkhd", 0, 3).u32(0).u32(0).u32(1).u32(0).u32(7200000).zeros(8).u16(0).u16(0).u16(0x0100).u16(0);
    w.table32({0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000}).u32(0).u32(0).close();
    w.open("mdia");
    w.openFull("mdhd", 0, 0).u32(0).u32(0).u32(44100).u32(samples * 1152).u16(0x55c4).u16(0).close();
    w.openFull("hdlr", 0, 0).u32(0).type("soun").zeros(12).u8(0).close();
    w.open("minf");
    w.openFull("smhd", 0, 0).u32(0).close();
    w.open("dinf").openFull("dref", 0, 0).u32(1).openFull("url ", 0, 1).close().close().close();
    w.open("stbl");
    w.openFull("stsd", 0, 0).u32(1);
    w.open("mp4a").zeros(6).u16(1).zeros(8).u16(2).u16(16).u16(0).u16(0).u32(44100u << 16);
    // ES_Descriptor (ISO/IEC 14496-1 7.2.6.5): ES_ID 0, no flags; DecoderConfigDescriptor: MPEG-1
    // audio (0x6B), audio stream; SLConfigDescriptor predefined 2.
    w.openFull("esds", 0, 0).bytes({0x03, 0x15, 0x00, 0x00, 0x00, 0x04, 0x0d, 0x6b, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                    0x06, 0x01, 0x02});
    w.close().close().close();
    w.openFull("stts", 0, 0).u32(1).u32(samples).u32(1152).close();
    w.openFull("stsc", 0, 0).u32(1).u32(1).u32(samples).u32(1).close();
    w.openFull("stsz", 0, 0).u32(1).u32(samples).close();
    w.openFull("stco", 0, 0).u32(1).u32(dataOffset).close();
    w.close().close().close().close().close();
    const uint32_t mdatStart = static_cast<uint32_t>(w.size());
    w.open("mdat").zeros(samples).close();
    return std::pair{w.bytes(), mdatStart + 8};
  };
  const auto first = build(0);
  return build(first.second).first;
}

TEST(Cli, PlotOfLongFilesUsesRoundBinsAndAboutSixHundredAtMost) {
  struct Case {
    uint32_t samples;
    double bin;  // seconds
    size_t bins;
    std::vector<std::string> labels;  // time ticks that must be there
  };
  const Case cases[] = {
      // 7200 s need bins of 12 s at least: the next width people read is 15 s, 480 bins.
      {275625, 15, 480, {"1:00:00", "2:00:00"}},
      // 600.007 s: bins of 1 s; the last 7 ms join the bin before instead of widening every bin.
      {22969, 1, 600, {"4:00", "10:00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    const std::string file = scratchDir() + "/long-" + std::to_string(c.samples) + ".mp4";
    writeBytes(file, longAudioFile(c.samples));
    const ToolRun info = tool({"info", file, "--json"});
    ASSERT_EQ(info.status, 0) << info.err;
    ASSERT_EQ(jsonNumbers(info.out, "sample_count"), std::vector<double>{static_cast<double>(c.samples)});
    const std::string svg = file + ".svg";
    const ToolRun r = tool({"plot", file, "-o", svg});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string doc = slurp(svg);
    std::string why;
    EXPECT_TRUE(wellFormedXml(doc, why)) << why;
    EXPECT_DOUBLE_EQ(attribute(doc, "data-bin-seconds"), c.bin);
    const auto lines = rateLines(doc);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), c.bins);
    EXPECT_NEAR(megabits(lines[0], c.bin, attribute(doc, "data-last-bin-seconds")), c.samples * 8 / 1e6, 1e-6);
    for (const std::string& label : c.labels) EXPECT_NE(doc.find(">" + label + "</text>"), std::string::npos) << label;
  }
}

}  // namespace
