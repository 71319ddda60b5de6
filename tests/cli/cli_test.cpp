// The mp4demux tool run as a user runs it: info, units, seek and plot, checked against the
// ffprobe/ffmpeg references of tests/data. Errors: errors_test.cpp; extract: extract_test.cpp;
// boxes: boxes_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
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

TEST(Cli, InfoJsonAgreesWithFfprobe) {
  struct Case {
    const char* file;
    std::vector<std::string> codecs;
    const char* moov;
  };
  const Case cases[] = {
      {"h264_aac.mp4", {"h264", "aac"}, "front"}, {"mpeg4.mp4", {"mpeg4"}, "front"},
      {"mpeg2.mp4", {"mpeg2video"}, "front"},     {"h263.3gp", {"h263"}, "front"},
      {"mp3.mp4", {"mp3"}, "front"},              {"aac_only.m4a", {"aac"}, "front"},
      {"amr_nb.3gp", {"amr"}, "front"},           {"amr_wb.3gp", {"amr"}, "front"},
      {"mjpeg2000.mov", {"jpeg2000"}, "front"},   {"h264_moovlast.mp4", {"h264", "aac"}, "back"},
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
    EXPECT_NE(r.out.find("\"major_brand\": \"" + probe.format.at("TAG:major_brand") + "\""), std::string::npos);
    EXPECT_NE(r.out.find(std::string("\"moov\": \"") + c.moov + "\""), std::string::npos);
    EXPECT_NE(r.out.find("\"fragmented\": false"), std::string::npos);
  }
  const ToolRun r = tool({"info", dataPath("h264_aac.mp4"), "--json"});
  const auto rates = jsonNumbers(r.out, "frame_rate");
  ASSERT_EQ(rates.size(), 1u);
  EXPECT_NEAR(rates[0], 25.0, 1e-3);
}

TEST(Cli, InfoTableNamesEveryStreamByKindAndCodec) {
  const ToolRun r = tool({"info", dataPath("pcm_twos.mov")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("brands      qt   (qt  )"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("movie box   front"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("video mpeg4"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("audio pcm_s16be"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("8000 Hz, 2 ch, 16 bit"), std::string::npos) << r.out;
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
  for (const char* command : {"info", "boxes", "units", "extract", "seek", "plot"}) {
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
