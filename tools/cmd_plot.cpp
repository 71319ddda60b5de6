// plot: each stream's bitrate over time, and where its data and the top-level boxes lie in the
// file, as an SVG picture.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "box_walker.h"
#include "codecs.h"
#include "commands.h"
#include "delivery.h"
#include "text.h"

namespace mp4tool {
namespace {

const char kHelp[] =
    "usage: mp4demux plot FILE -o OUT.svg\n"
    "Draws each stream's bitrate over time (Mbit/s, with ticks on both axes) and, beneath, the file's\n"
    "layout: its top-level boxes ('moov', 'mdat', 'moof' named) and where each stream's samples lie.\n"
    "Rates are the stored sample bytes per bin of presentation time (a sample longer than a bin, such\n"
    "as a chunk of PCM, spread over the bins it lasts): bins of 0.1 s or more, as wide as needed for\n"
    "about 600 at most (1 s or more from 20 s on). The last bin, shorter than the others,\n"
    "gives the rate over its own length (under half a bin it joins the one before). With several\n"
    "streams a black line gives their sum. The sync samples of video streams are marked beneath the\n"
    "chart, from the samples' flags. Each rate line carries its values in Mbit/s (data-mbps), the\n"
    "picture its bin widths (data-bin-seconds, data-last-bin-seconds).\n";

constexpr Opt kOptions[] = {Opt::Help, Opt::Output};

constexpr const char* kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b"};
const char* colourOf(size_t i) { return kColours[i % (sizeof kColours / sizeof kColours[0])]; }

struct SampleMark {
  double seconds;   // presentation time
  uint32_t bytes;
  double duration;  // seconds
};

struct StreamData {
  std::vector<SampleMark> samples;  // presentation time and stored size of each sample
  std::vector<double> syncTimes;
  std::vector<bool> columns;  // layout columns holding some of the samples' bytes
  bool video = false;
  uint64_t samplePos = 0;    // file position of the sample being delivered
  uint64_t pieceOffset = 0;  // its bytes delivered so far

  void addRange(uint64_t start, uint64_t end, uint64_t fileSize) {
    if (columns.empty() || fileSize == 0 || end <= start) return;
    const size_t n = columns.size();
    const auto first = static_cast<size_t>(static_cast<double>(start) / static_cast<double>(fileSize) * static_cast<double>(n));
    const auto last = static_cast<size_t>(static_cast<double>(end - 1) / static_cast<double>(fileSize) * static_cast<double>(n));
    for (size_t c = first; c <= last && c < n; ++c) columns[c] = true;
  }
};

// A step of 1, 2 or 5 times a power of ten giving about `count` steps over `range`.
double niceStep(double range, int count) {
  if (range <= 0) return 1;
  const double raw = range / count;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * power >= raw) return m * power;
  }
  return 10 * power;
}

// A time step from the ones people read on a clock.
double timeStep(double seconds, int count) {
  static const double kSteps[] = {0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1200, 1800, 3600, 7200,
                                  14400, 28800, 86400};
  const double raw = seconds / count;
  for (double s : kSteps) {
    if (s >= raw) return s;
  }
  return std::ceil(raw / 86400) * 86400;
}

double binWidth(double seconds) {
  constexpr int kMaxBins = 600;
  // A file a little longer than a round length keeps the round bin width (up to 1% more bins).
  const double least = std::max(seconds / kMaxBins / 1.01, seconds >= 20 ? 1.0 : 0.1);
  static const double kWidths[] = {0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 20, 30, 60, 120, 300, 600, 900, 1800, 3600};
  for (double w : kWidths) {
    if (w >= least - 1e-9) return w;
  }
  return std::ceil(least / 3600) * 3600;
}

// Seconds for files under a minute, else min:s or h:min:s (`span` is the whole axis).
std::string timeLabel(double t, double step, double span) {
  char buf[32];
  if (span < 60) {
    std::snprintf(buf, sizeof buf, step < 1 ? "%.1f" : "%.0f", t);
  } else {
    const auto total = static_cast<long long>(std::llround(t));
    if (span >= 3600) {
      std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    } else {
      std::snprintf(buf, sizeof buf, "%lld:%02lld", total / 60, total % 60);
    }
  }
  return buf;
}

std::string byteLabel(double bytes) {
  static const char* const kUnits[] = {"B", "kB", "MB", "GB", "TB"};
  size_t unit = 0;
  while (bytes >= 1000 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    bytes /= 1000;
    ++unit;
  }
  // Three significant digits at most: "149 kB", "42.9 MB", "2.5 MB".
  const double rounded = bytes >= 100 ? std::round(bytes) : bytes >= 10 ? std::round(bytes * 10) / 10
                                                                        : std::round(bytes * 100) / 100;
  return shortNumber(rounded) + " " + kUnits[unit];
}

// The SVG being written, with the geometry of its parts.
class Picture {
 public:
  explicit Picture(std::FILE* out) : out_(out) {}
  void put(const char* s) { std::fputs(s, out_); }
  template <typename... T>
  void put(const char* format, T... values) {
    std::fprintf(out_, format, values...);
  }
  void text(double x, double y, const std::string& s, const char* extra = "") {
    put("<text x=\"%.1f\" y=\"%.1f\"%s>%s</text>\n", x, y, extra, xmlText(s).c_str());
  }
  void line(double x1, double y1, double x2, double y2, const char* style) {
    put("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" %s/>\n", x1, y1, x2, y2, style);
  }

 private:
  std::FILE* out_;
};

int run(Args& a) {
  if (!a.output) return usageError(kHelp, "plot needs -o OUT.svg");
  Report report(a.file);
  OpenFile f(report);
  if (!f.open()) return kExitFailed;
  const size_t streamCount = f.streams().size();
  const std::vector<const CodecRow*> rows = codecRows(f);
  std::vector<int> streams;
  for (size_t i = 0; i < streamCount; ++i) streams.push_back(static_cast<int>(i));

  constexpr size_t kLayoutColumns = 900;  // the chart's width in pixels
  std::vector<StreamData> data(streamCount);
  for (size_t i = 0; i < streamCount; ++i) {
    StreamData& d = data[i];
    d.columns.assign(kLayoutColumns, false);
    d.video = isVideo(f.streams()[i].stream_type);
  }
  // Each piece's bytes lie in the file after those of the same sample delivered before it.
  const uint64_t totalBytes = f.info().total_size;
  UnitHandler handler = [&](int stream, const unit_info_struct& u, std::span<const uint8_t>) {
    StreamData& d = data[static_cast<size_t>(stream)];
    switch (unitKind(u)) {
      case UnitKind::Header: return;  // none without conversions; not stored bytes in any case
      case UnitKind::SampleStart: {
        // Every audio sample is a sync sample: marks would only hide the chart.
        if ((u.unit_flags & MP4DMUX_UNIT_SYNC) != 0 && d.video) {
          d.syncTimes.push_back(static_cast<double>(u.pts) / kTicksPerSecond);
        }
        d.samples.push_back({static_cast<double>(u.pts) / kTicksPerSecond, u.length,
                             static_cast<double>(u.sample_duration) / kTicksPerSecond});
        d.samplePos = u.sample_pos;
        d.pieceOffset = 0;
        break;
      }
      case UnitKind::Continuation:
        if (!d.samples.empty()) d.samples.back().bytes += u.length;
        break;
    }
    d.addRange(d.samplePos + d.pieceOffset, d.samplePos + d.pieceOffset + u.length, totalBytes);
    d.pieceOffset += u.length;
  };
  Delivery delivery(f, handler);
  Progress progress(f.info().total_size);
  if (!delivery.start(DeliveryOptions{}, streams) || !delivery.run(&progress)) return kExitFailed;

  BoxTree tree;
  std::string walkError;
  if (!walkBoxes(a.file, tree, walkError)) tree = BoxTree{};

  // Time axis and bins.
  // Copies first: the records are packed, and std::max takes references.
  const double fileDuration = f.info().duration;
  double seconds = std::max(fileDuration, 0.001);
  for (const StreamData& d : data) {
    for (const SampleMark& s : d.samples) seconds = std::max(seconds, s.seconds);
  }
  const double bin = binWidth(seconds);
  // A last bin of under half the others joins the one before: it would hold little more than the
  // last samples' durations, and its rate over so short a time would say little.
  size_t bins = std::max<size_t>(1, static_cast<size_t>(std::ceil(seconds / bin - 1e-6)));
  if (bins > 1 && seconds - static_cast<double>(bins - 1) * bin < bin / 2) --bins;
  const double lastBinLength = seconds - static_cast<double>(bins - 1) * bin;
  auto binLength = [&](size_t b) { return b + 1 == bins ? std::max(lastBinLength, 1e-6) : bin; };
  std::vector<std::vector<double>> rates(streamCount, std::vector<double>(bins, 0.0));  // Mbit/s
  std::vector<double> total(bins, 0.0);
  for (size_t i = 0; i < streamCount; ++i) {
    for (const SampleMark& s : data[i].samples) {
      if (s.seconds < 0) continue;
      const double megabits = s.bytes * 8.0 / 1e6;
      const size_t first = std::min(bins - 1, static_cast<size_t>(s.seconds / bin));
      const double end = std::min(s.seconds + s.duration, seconds);
      if (s.duration <= bin || end <= s.seconds) {
        rates[i][first] += megabits;
        continue;
      }
      // A sample longer than a bin (a chunk of PCM, a long still) is spread over the bins it lasts.
      const size_t last = std::min(bins - 1, static_cast<size_t>(end / bin));
      for (size_t b = first; b <= last; ++b) {
        const double from = std::max(s.seconds, static_cast<double>(b) * bin);
        const double to = b == last ? end : std::min(end, static_cast<double>(b + 1) * bin);
        if (to > from) rates[i][b] += megabits * (to - from) / (end - s.seconds);
      }
    }
    for (size_t b = 0; b < bins; ++b) {
      rates[i][b] /= binLength(b);
      total[b] += rates[i][b];
    }
  }
  double peak = 0;
  for (double r : total) peak = std::max(peak, r);
  const double rateStep = niceStep(peak > 0 ? peak : 1, 5);
  const double rateTop = std::max(rateStep, std::ceil(peak / rateStep - 1e-9) * rateStep);

  std::FILE* out = std::fopen(a.output->c_str(), "w");
  if (!out) {
    report.error("cannot write " + *a.output + ": " + std::strerror(errno));
    return kExitFailed;
  }
  Picture svg(out);
  const double left = 80, width = 900, chartTop = 50, chartHeight = 280;
  const double chartBottom = chartTop + chartHeight;
  const double layoutTop = chartBottom + 100, boxRow = 26, laneHeight = 18;
  const double lanesTop = layoutTop + boxRow + 8;
  const double layoutBottom = lanesTop + laneHeight * static_cast<double>(streamCount);
  const double height = layoutBottom + 60;
  const uint64_t totalSize = f.info().total_size;
  const double fileSize = static_cast<double>(std::max<uint64_t>(totalSize, 1));
  auto xTime = [&](double t) { return left + t / seconds * width; };
  auto yRate = [&](double r) { return chartBottom - r / rateTop * chartHeight; };
  auto xByte = [&](double b) { return left + b / fileSize * width; };

  svg.put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" font-family=\"sans-serif\" "
          "font-size=\"12\" data-bin-seconds=\"%.9g\" data-last-bin-seconds=\"%.9g\">\n",
          left + width + 190, height, bin, binLength(bins - 1));
  svg.put("<title>%s</title>\n", xmlText(a.file).c_str());
  svg.put("<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n");
  svg.text(left, 22, a.file + ": bitrate (bins of " + shortNumber(bin) + " s)", " font-size=\"15\"");

  // Grid, ticks and labels of both axes.
  for (double r = 0; r <= rateTop + rateStep / 2; r += rateStep) {
    const double y = yRate(r);
    svg.line(left, y, left + width, y, "stroke=\"#e4e4e4\"");
    svg.line(left - 5, y, left, y, "stroke=\"#444\"");
    svg.text(left - 8, y + 4, shortNumber(r), " text-anchor=\"end\"");
  }
  const double tStep = timeStep(seconds, 10);
  for (double t = 0; t <= seconds + 1e-9; t += tStep) {
    const double x = xTime(t);
    svg.line(x, chartTop, x, chartBottom, "stroke=\"#f0f0f0\"");
    svg.line(x, chartBottom, x, chartBottom + 5, "stroke=\"#444\"");
    svg.text(x, chartBottom + 18, timeLabel(t, tStep, seconds), " text-anchor=\"middle\"");
  }
  svg.put("<rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\" fill=\"none\" stroke=\"#444\"/>\n", left, chartTop,
          width, chartHeight);
  svg.text(left + width / 2, chartBottom + 36,
           seconds < 60 ? "presentation time (s)"
           : seconds < 3600           ? "presentation time (min:s)"
                                      : "presentation time (h:min:s)",
           " text-anchor=\"middle\"");
  svg.put("<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"middle\" transform=\"rotate(-90 %.0f %.0f)\">Mbit/s</text>\n",
          left - 52, chartTop + chartHeight / 2, left - 52, chartTop + chartHeight / 2);

  // One stepped line per stream (and their sum), bin by bin.
  auto steps = [&](const std::vector<double>& r, const char* attributes) {
    // The rates themselves too, for whoever reads the picture with a program.
    svg.put("<polyline %s data-mbps=\"", attributes);
    for (size_t b = 0; b < bins; ++b) svg.put("%s%.9g", b ? " " : "", r[b]);
    svg.put("\" points=\"");
    for (size_t b = 0; b < bins; ++b) {
      const double x0 = xTime(static_cast<double>(b) * bin);
      const double x1 = xTime(b + 1 == bins ? seconds : static_cast<double>(b + 1) * bin);
      svg.put("%s%.1f,%.1f %.1f,%.1f", b ? " " : "", x0, yRate(r[b]), x1, yRate(r[b]));
    }
    svg.put("\"/>\n");
  };
  for (size_t i = 0; i < streamCount; ++i) {
    char attributes[160];
    std::snprintf(attributes, sizeof attributes,
                  "class=\"rate\" data-stream=\"%zu\" fill=\"none\" stroke=\"%s\" stroke-width=\"1.5\"", i,
                  colourOf(i));
    steps(rates[i], attributes);
  }
  if (streamCount > 1) steps(total, "class=\"total\" fill=\"none\" stroke=\"#000\" stroke-width=\"1\"");

  // Sync samples: ticks at least 3 pixels apart, so that a long file's stay apart.
  for (size_t i = 0; i < streamCount; ++i) {
    long lastColumn = -1000;
    const double y = chartBottom - 2 - 7 * static_cast<double>(i);
    for (double t : data[i].syncTimes) {
      const long column = std::lround(xTime(t));
      if (column - lastColumn < 3) continue;
      lastColumn = column;
      svg.put("<line class=\"sync\" x1=\"%ld\" y1=\"%.0f\" x2=\"%ld\" y2=\"%.0f\" stroke=\"%s\"/>\n", column, y, column,
              y - 6, colourOf(i));
    }
  }

  // Legend.
  double legendY = chartTop + 10;
  for (size_t i = 0; i < streamCount; ++i, legendY += 18) {
    svg.put("<rect x=\"%.0f\" y=\"%.0f\" width=\"12\" height=\"4\" fill=\"%s\"/>\n", left + width + 14, legendY - 5,
            colourOf(i));
    svg.text(left + width + 32, legendY, "stream " + std::to_string(i) + ": " + codecName(rows[i]));
  }
  if (streamCount > 1) {
    svg.put("<rect x=\"%.0f\" y=\"%.0f\" width=\"12\" height=\"2\" fill=\"#000\"/>\n", left + width + 14, legendY - 4);
    svg.text(left + width + 32, legendY, "all streams");
    legendY += 18;
  }
  if (std::any_of(data.begin(), data.end(), [](const StreamData& d) { return !d.syncTimes.empty(); })) {
    svg.line(left + width + 20, legendY - 10, left + width + 20, legendY - 2, "stroke=\"#444\"");
    svg.text(left + width + 32, legendY, "sync sample");
  }

  // The layout: top-level boxes, then each stream's data, over the file's bytes.
  svg.text(left, layoutTop - 30, "file layout (" + byteLabel(fileSize) + ")", " font-size=\"13\"");
  std::map<std::string, int> named;  // labels already drawn, per type
  for (const BoxNode& b : tree.boxes) {
    const std::string type = fourccText(b.type);
    const bool major = b.type == "moov" || b.type == "mdat" || b.type == "moof";
    const char* fill = b.type == "moov" ? "#f0a030" : b.type == "mdat" ? "#b8c4d0" : b.type == "moof" ? "#b070d0" : "#dddddd";
    const double x = xByte(static_cast<double>(b.offset));
    const double w = std::max(1.5, xByte(static_cast<double>(b.offset + b.size)) - x);
    svg.put("<rect class=\"box\" data-type=\"%s\" x=\"%.1f\" y=\"%.0f\" width=\"%.1f\" height=\"%.0f\" fill=\"%s\" "
            "stroke=\"#fff\" stroke-width=\"0.5\"/>\n",
            xmlText(type).c_str(), x, layoutTop, w, boxRow, fill);
    if (!major || named[b.type]++ > 0) continue;
    // The name inside the box when it fits, else above it with a marker.
    if (w >= 8.0 * static_cast<double>(type.size()) + 6) {
      svg.text(x + w / 2, layoutTop + 17, type, " text-anchor=\"middle\"");
    } else {
      svg.put("<path d=\"M%.1f %.0f l-4 -6 h8 z\" fill=\"#333\"/>\n", x + w / 2, layoutTop);
      svg.text(x + w / 2, layoutTop - 8, type, " text-anchor=\"middle\" font-weight=\"bold\"");
    }
  }
  for (const auto& [type, count] : named) {
    if (count > 1) {
      svg.text(left + width + 14, layoutTop + 17, type + " \xc3\x97 " + std::to_string(count));
    }
  }
  for (size_t i = 0; i < streamCount; ++i) {
    const double y = lanesTop + laneHeight * static_cast<double>(i);
    svg.text(left - 8, y + 13, "stream " + std::to_string(i), " text-anchor=\"end\"");
    const std::vector<bool>& columns = data[i].columns;
    for (size_t c = 0; c < columns.size();) {
      if (!columns[c]) {
        ++c;
        continue;
      }
      size_t e = c;
      while (e < columns.size() && columns[e]) ++e;
      svg.put("<rect class=\"lane\" x=\"%.1f\" y=\"%.0f\" width=\"%.1f\" height=\"%.0f\" fill=\"%s\"/>\n",
              left + static_cast<double>(c) * width / static_cast<double>(columns.size()), y + 3,
              static_cast<double>(e - c) * width / static_cast<double>(columns.size()), laneHeight - 6, colourOf(i));
      c = e;
    }
  }
  const double byteStep = niceStep(fileSize, 8);
  for (double b = 0; b <= fileSize + 1e-9; b += byteStep) {
    const double x = xByte(b);
    svg.line(x, layoutBottom, x, layoutBottom + 5, "stroke=\"#444\"");
    svg.text(x, layoutBottom + 18, byteLabel(b), " text-anchor=\"middle\"");
  }
  svg.text(left + width / 2, layoutBottom + 36, "position in the file", " text-anchor=\"middle\"");
  svg.put("</svg>\n");
  if (std::fclose(out) != 0) {
    report.error("cannot write " + *a.output + ": " + std::strerror(errno));
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace

const Command kPlotCommand = {"plot", "plot FILE -o OUT.svg", "bitrate over time and the file's layout, as SVG",
                              kHelp, kOptions, run};

}  // namespace mp4tool
