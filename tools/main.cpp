// mp4demux: the command-line face of the library. A host like any other: it uses only the public
// header. Exit status: 0 success, 1 when the library refuses (its messages are on stderr as they
// are), 2 on a usage error.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host.h"
#include "mp4demux.h"

#ifndef MP4DEMUX_TOOL_VERSION
#define MP4DEMUX_TOOL_VERSION "0.0.0"
#endif

namespace mp4tool {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
constexpr double kTicksPerSecond = 27000000.0;

const char kMainHelp[] =
    "usage: mp4demux <command> [options] FILE\n"
    "\n"
    "commands:\n"
    "  info FILE [--json]                  the file and its streams\n"
    "  units FILE [-s N]... [--csv|--json] every delivered unit in delivery order\n"
    "  extract FILE -s N|all [-o OUT]      a stream's elementary data to a file or '-'\n"
    "  seek FILE -s N --sample K           where a seek to sample K starts\n"
    "  plot FILE -o OUT.svg                bitrate over time and interleaving, as SVG\n"
    "\n"
    "  mp4demux <command> --help           options of one command\n"
    "  mp4demux --version\n";

const char kInfoHelp[] =
    "usage: mp4demux info FILE [--json]\n"
    "Prints the file (size, duration, streams) and a table of its streams: number, type and codec,\n"
    "track id, sample count, duration, frame rate or sample rate/channels/bits.\n";

const char kUnitsHelp[] =
    "usage: mp4demux units FILE [-s N]... [--csv|--json] [conversion options]\n"
    "Lists every unit the library delivers for the chosen streams (all by default), in delivery\n"
    "order: stream, length, window_pos, pts in 27 MHz ticks and in seconds (-1 = no time).\n"
    "  --annexb        AVC in start-code form with parameter sets before sync samples\n"
    "  --adts          an ADTS header before every AAC frame\n"
    "  --amr-header    the AMR storage magic at the start of AMR streams\n"
    "  --buffer-size N read buffer in bytes (default 2 MiB)\n";

const char kExtractHelp[] =
    "usage: mp4demux extract FILE -s N|all [-o OUT] [options]\n"
    "Writes a stream's elementary data to OUT ('-' = standard output). Without -o the name comes\n"
    "from the input and the codec (.h264 .aac .amr .awb .m4v .263 .m2v .mp3 .j2k .pcm); with\n"
    "-s all every stream is written, to NAME.N.EXT (NAME from -o or from the input).\n"
    "  --annexb        AVC in start-code form with parameter sets before sync samples\n"
    "  --adts          an ADTS header before every AAC frame\n"
    "  --amr-header    the AMR storage magic at the start of AMR streams\n"
    "  --buffer-size N read buffer in bytes (default 2 MiB)\n"
    "  --pull          fetch units in pull mode instead of push mode\n"
    "  --from-sample K seek to sample K first (one stream only); delivery starts at the sync\n"
    "                  sample at or before it, or at K itself with --at-target\n";

const char kSeekHelp[] =
    "usage: mp4demux seek FILE -s N --sample K [--at-target] [--json]\n"
    "Seeks a parser of stream N to sample K (presentation order) and prints the sync sample and\n"
    "the target sample the library reports (display and decode indices, pts).\n";

const char kPlotHelp[] =
    "usage: mp4demux plot FILE -o OUT.svg\n"
    "Draws each stream's bitrate over time (per second, sync samples marked) and, beneath, where\n"
    "each stream's data lies in the file.\n";

int usage(const char* text, const char* problem = nullptr) {
  if (problem) std::fprintf(stderr, "mp4demux: %s\n", problem);
  std::fputs(text, stderr);
  return kExitUsage;
}

// Parsed command line of one subcommand.
struct Args {
  std::string file;
  std::vector<int> streams;
  bool allStreams = false;
  std::string output;
  bool json = false;
  bool csv = false;
  bool help = false;
  bool atTarget = false;
  bool haveSample = false;
  uint64_t sample = 0;
  DeliveryOptions delivery;
};

bool parseNumber(const char* text, uint64_t& out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || text[0] == '-') return false;
  out = v;
  return true;
}

// Returns an error text, or null when the arguments are well-formed.
const char* parseArgs(int argc, char** argv, Args& a) {
  static std::string problem;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char*& out) -> bool {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    const char* v = nullptr;
    uint64_t n = 0;
    if (arg == "--help" || arg == "-h") {
      a.help = true;
    } else if (arg == "--json") {
      a.json = true;
    } else if (arg == "--csv") {
      a.csv = true;
    } else if (arg == "--annexb") {
      a.delivery.annexb = true;
    } else if (arg == "--adts") {
      a.delivery.adts = true;
    } else if (arg == "--amr-header") {
      a.delivery.amrHeader = true;
    } else if (arg == "--pull") {
      a.delivery.pull = true;
    } else if (arg == "--at-target") {
      a.atTarget = true;
    } else if (arg == "-s" || arg == "--stream") {
      if (!value(v)) return "-s needs a stream number";
      if (std::strcmp(v, "all") == 0) {
        a.allStreams = true;
      } else if (parseNumber(v, n) && n < 64) {
        a.streams.push_back(static_cast<int>(n));
      } else {
        problem = std::string("bad stream number: ") + v;
        return problem.c_str();
      }
    } else if (arg == "-o" || arg == "--output") {
      if (!value(v)) return "-o needs a file name";
      a.output = v;
    } else if (arg == "--buffer-size") {
      if (!value(v) || !parseNumber(v, n) || n > UINT32_MAX) return "--buffer-size needs a byte count";
      a.delivery.bufferSize = static_cast<uint32_t>(n);
    } else if (arg == "--sample" || arg == "--from-sample") {
      if (!value(v) || !parseNumber(v, n)) return "--sample needs a sample number";
      a.sample = n;
      a.haveSample = true;
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      problem = "unknown option: " + arg;
      return problem.c_str();
    } else if (a.file.empty()) {
      a.file = arg;
    } else {
      problem = "unexpected argument: " + arg;
      return problem.c_str();
    }
  }
  return nullptr;
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string xmlText(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

bool isAudio(int32_t type) { return type >= MP4DMUX_STREAM_AAC; }

double frameRate(const stream_info_struct& s) {
  return s.frame_period ? kTicksPerSecond / s.frame_period : 0.0;
}

// ---- info ---------------------------------------------------------------------------------

int runInfo(const Args& a) {
  OpenFile f;
  if (!f.open(a.file)) return kExitRefused;
  const file_info_struct& fi = f.info();
  if (a.json) {
    std::printf("{\n  \"file\": %s,\n  \"size\": %" PRIu64 ",\n  \"duration\": %.6f,\n  \"streams\": [",
                jsonString(a.file).c_str(), fi.total_size, fi.duration);
    for (size_t i = 0; i < f.streams().size(); ++i) {
      const stream_info_struct& s = f.streams()[i];
      std::printf("%s\n    {\"index\": %zu, \"stream_type\": %d, \"codec\": \"%s\", \"kind\": \"%s\", "
                  "\"track_id\": %u, \"sample_count\": %" PRIu64 ", \"duration\": %.6f",
                  i ? "," : "", i, s.stream_type, codecOf(s.stream_type).name,
                  isAudio(s.stream_type) ? "audio" : "video", s.track_id, s.sample_count, s.duration);
      if (!isAudio(s.stream_type)) {
        std::printf(", \"frame_period\": %u, \"frame_rate\": %.6f", s.frame_period, frameRate(s));
      } else if (s.stream_type == MP4DMUX_STREAM_PCM) {
        std::printf(", \"sample_rate\": %u, \"channels\": %u, \"bits_per_sample\": %u", s.sample_rate,
                    s.channels, s.bits_per_sample);
      }
      std::printf("}");
    }
    std::printf("\n  ]\n}\n");
    return kExitOk;
  }
  std::printf("file      %s\nsize      %" PRIu64 " bytes\nduration  %.3f s\nstreams   %d\n\n", a.file.c_str(),
              fi.total_size, fi.duration, fi.num_streams);
  std::printf("%-3s %-5s %-11s %8s %10s %10s  %s\n", "#", "type", "codec", "track", "samples", "duration",
              "rate");
  for (size_t i = 0; i < f.streams().size(); ++i) {
    const stream_info_struct& s = f.streams()[i];
    char rate[64];
    if (!isAudio(s.stream_type)) {
      std::snprintf(rate, sizeof rate, "%.3f fps", frameRate(s));
    } else if (s.stream_type == MP4DMUX_STREAM_PCM) {
      std::snprintf(rate, sizeof rate, "%u Hz, %u ch, %u bit", s.sample_rate, s.channels, s.bits_per_sample);
    } else {
      std::snprintf(rate, sizeof rate, "-");
    }
    std::printf("%-3zu %-5d %-11s %8u %10" PRIu64 " %9.3fs  %s\n", i, s.stream_type, codecOf(s.stream_type).name,
                s.track_id, s.sample_count, s.duration, rate);
  }
  return kExitOk;
}

// ---- delivery through one parser ------------------------------------------------------------

// A parser with a set of streams added, each with its own bufstream.
class Delivery {
 public:
  Delivery(OpenFile& f, UnitHandler& handler) : file_(f), handler_(handler) {}
  ~Delivery() {
    if (parser_) mp4DemuxFreeParser(file_.instance(), parser_);
  }

  bool start(const DeliveryOptions& options, const std::vector<int>& streams) {
    const mp4dmux_parser_settings settings = parserSettings(options);
    parser_ = mp4DemuxNewParser(file_.instance(), &settings);
    if (parser_ == 0) return false;
    bufstreams_.resize(streams.size());
    for (size_t i = 0; i < streams.size(); ++i) {
      bufstreams_[i] = std::make_unique<HostBufstream>();
      initBufstream(*bufstreams_[i], streams[i], &handler_);
      mp4dmux_stream_settings ss{};
      ss.stream_number = streams[i];
      ss.info_bs = &bufstreams_[i]->table;
      if (mp4DemuxAddStream(file_.instance(), parser_, &ss) != 0) return false;
    }
    return true;
  }

  bool seek(int stream, uint64_t sample, bool atTarget, seek_info_struct* out = nullptr) {
    seek_info_struct si{};
    si.parser_number = parser_;
    si.stream_number = stream;
    si.sample_number = sample;
    si.seek_to_target = atTarget ? 1 : 0;
    if (mp4DemuxSeek(file_.instance(), &si) != 0) return false;
    if (out) *out = si;
    return true;
  }

  // One push: bytes consumed, 0 at the end, -1 on failure.
  int pushOnce() { return mp4DemuxPush(file_.instance(), parser_); }

  // Push mode: pushes to the end. False when a push fails.
  bool pushToEnd(Progress* progress) {
    for (;;) {
      const int r = mp4DemuxPush(file_.instance(), parser_);
      if (r < 0) return false;
      if (r == 0) return true;
      if (progress) progress->advance(static_cast<uint64_t>(r));
    }
  }

  // Pull mode (one stream): fetches units through the library's pull routine until the end.
  bool pullToEnd(Progress* progress) {
    HostBufstream& bs = *bufstreams_.at(0);
    for (;;) {
      unit_info_struct unit{};
      if (bs.table.info(&bs.table, 0, MP4DMUX_UNIT_INFO_ID, &unit, sizeof unit) != 0) return false;
      if (unit.end_of_stream) return true;
      if (handler_.bytes && !handler_.bytes(bs.stream, unit.data, unit.length)) return false;
      if (handler_.unit) handler_.unit(bs.stream, unit);
      if (progress) progress->advance(unit.length);
    }
  }

 private:
  OpenFile& file_;
  UnitHandler& handler_;
  int parser_ = 0;
  std::vector<std::unique_ptr<HostBufstream>> bufstreams_;
};

const char* validStreams(const OpenFile& f, Args& a) {
  static std::string problem;
  if (a.allStreams || a.streams.empty()) {
    a.streams.clear();
    for (size_t i = 0; i < f.streams().size(); ++i) a.streams.push_back(static_cast<int>(i));
  }
  for (int s : a.streams) {
    if (s >= static_cast<int>(f.streams().size())) {
      problem = "no stream " + std::to_string(s) + " (the file has " + std::to_string(f.streams().size()) + ")";
      return problem.c_str();
    }
  }
  return nullptr;
}

// ---- units ----------------------------------------------------------------------------------

int runUnits(Args& a) {
  if (a.csv && a.json) return usage(kUnitsHelp, "--csv and --json exclude each other");
  if (a.delivery.pull) return usage(kUnitsHelp, "--pull is an extract option");
  OpenFile f;
  if (!f.open(a.file)) return kExitRefused;
  if (const char* problem = validStreams(f, a)) return usage(kUnitsHelp, problem);
  uint64_t count = 0;
  UnitHandler handler;
  handler.unit = [&](int stream, const unit_info_struct& u) {
    const double seconds = u.pts < 0 ? -1.0 : static_cast<double>(u.pts) / kTicksPerSecond;
    if (a.json) {
      std::printf("%s\n  {\"stream\": %d, \"length\": %u, \"window_pos\": %" PRIu64 ", \"pts\": %" PRId64
                  ", \"pts_seconds\": %.6f}",
                  count ? "," : "", stream, u.length, u.window_pos, u.pts, seconds);
    } else if (a.csv) {
      std::printf("%d,%u,%" PRIu64 ",%" PRId64 ",%.6f\n", stream, u.length, u.window_pos, u.pts, seconds);
    } else {
      std::printf("%6d %10u %14" PRIu64 " %14" PRId64 " %12.6f\n", stream, u.length, u.window_pos, u.pts,
                  seconds);
    }
    ++count;
  };
  if (a.json) std::printf("[");
  if (a.csv) std::printf("stream,length,window_pos,pts,pts_seconds\n");
  if (!a.csv && !a.json) std::printf("%6s %10s %14s %14s %12s\n", "stream", "length", "window_pos", "pts", "seconds");
  Delivery d(f, handler);
  Progress progress(f.info().total_size);
  const bool ok = d.start(a.delivery, a.streams) && d.pushToEnd(&progress);
  if (a.json) std::printf("\n]\n");
  return ok ? kExitOk : kExitRefused;
}

// ---- extract --------------------------------------------------------------------------------

std::string stemOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || dot < base) return path;
  return path.substr(0, dot);
}

// AMR narrow- and wide-band share a stream type: the storage magic tells them apart.
bool isWidebandAmr(OpenFile& f, int stream) {
  bool wide = false;
  bool seen = false;
  UnitHandler probe;
  probe.bytes = [&](int, const uint8_t* data, uint32_t length) {
    if (!seen) {
      static const char kWideMagic[] = "#!AMR-WB\n";
      wide = length >= 9 && std::memcmp(data, kWideMagic, 9) == 0;
      seen = true;
    }
    return true;
  };
  DeliveryOptions options;
  options.amrHeader = true;
  options.bufferSize = 1u << 20;
  Delivery d(f, probe);
  if (!d.start(options, {stream})) return false;
  while (!seen && d.pushOnce() > 0) {
  }
  return wide;
}

std::string defaultName(OpenFile& f, const Args& a, int stream, bool numbered) {
  const int32_t type = f.streams()[static_cast<size_t>(stream)].stream_type;
  std::string ext = codecOf(type).extension;
  if (type == MP4DMUX_STREAM_AMR && isWidebandAmr(f, stream)) ext = "awb";
  const std::string stem = a.output.empty() ? stemOf(a.file) : a.output;
  return numbered ? stem + "." + std::to_string(stream) + "." + ext : stem + "." + ext;
}

int runExtract(Args& a) {
  if (a.streams.empty() && !a.allStreams) return usage(kExtractHelp, "extract needs -s N or -s all");
  if (a.allStreams && a.output == "-") return usage(kExtractHelp, "-s all cannot write to standard output");
  if (!a.allStreams && a.streams.size() > 1) return usage(kExtractHelp, "extract takes one -s (or -s all)");
  if (a.haveSample && a.allStreams) return usage(kExtractHelp, "--from-sample needs a single stream");
  OpenFile f;
  if (!f.open(a.file)) return kExitRefused;
  if (const char* problem = validStreams(f, a)) return usage(kExtractHelp, problem);

  std::map<int, std::FILE*> outputs;
  bool writeFailed = false;
  for (int s : a.streams) {
    std::string name = (a.output == "-" || (!a.allStreams && !a.output.empty())) ? a.output
                                                                                 : defaultName(f, a, s, a.allStreams);
    std::FILE* out = name == "-" ? stdout : std::fopen(name.c_str(), "wb");
    if (!out) {
      std::fprintf(stderr, "mp4demux: cannot write %s: %s\n", name.c_str(), std::strerror(errno));
      for (auto& [stream, file] : outputs) if (file != stdout) std::fclose(file);
      return kExitRefused;
    }
    outputs[s] = out;
  }
  UnitHandler handler;
  handler.bytes = [&](int stream, const uint8_t* data, uint32_t length) {
    if (length && std::fwrite(data, 1, length, outputs[stream]) != length) writeFailed = true;
    return !writeFailed;
  };
  bool ok = true;
  Progress progress(f.info().total_size);
  if (a.delivery.pull) {
    // One stream per parser in pull mode: each stream has its own parser, one after the other.
    for (int s : a.streams) {
      Delivery d(f, handler);
      ok = d.start(a.delivery, {s}) && (!a.haveSample || d.seek(s, a.sample, a.atTarget)) && d.pullToEnd(&progress);
      if (!ok) break;
    }
  } else {
    Delivery d(f, handler);
    ok = d.start(a.delivery, a.streams) && (!a.haveSample || d.seek(a.streams[0], a.sample, a.atTarget)) &&
         d.pushToEnd(&progress);
  }
  for (auto& [stream, file] : outputs) {
    if (file == stdout ? std::fflush(file) != 0 : std::fclose(file) != 0) writeFailed = true;
  }
  if (writeFailed) std::fprintf(stderr, "mp4demux: writing the output failed\n");
  return ok && !writeFailed ? kExitOk : kExitRefused;
}

// ---- seek -----------------------------------------------------------------------------------

int runSeek(Args& a) {
  if (a.streams.size() != 1 || a.allStreams) return usage(kSeekHelp, "seek needs one -s N");
  if (!a.haveSample) return usage(kSeekHelp, "seek needs --sample K");
  OpenFile f;
  if (!f.open(a.file)) return kExitRefused;
  if (const char* problem = validStreams(f, a)) return usage(kSeekHelp, problem);
  UnitHandler none;
  Delivery d(f, none);
  seek_info_struct si{};
  if (!d.start(DeliveryOptions{}, a.streams) || !d.seek(a.streams[0], a.sample, a.atTarget, &si)) return kExitRefused;
  if (a.json) {
    std::printf("{\"stream\": %d, \"sample\": %" PRIu64 ", \"at_target\": %s, "
                "\"sync\": {\"display_index\": %u, \"decode_index\": %u, \"pts\": %" PRId64 ", \"seconds\": %.6f}, "
                "\"target\": {\"display_index\": %u, \"decode_index\": %u, \"pts\": %" PRId64 ", \"seconds\": %.6f}}\n",
                a.streams[0], a.sample, a.atTarget ? "true" : "false", si.sync_display_index, si.sync_decode_index,
                si.sync_pts, si.sync_pts / kTicksPerSecond, si.target_display_index, si.target_decode_index,
                si.target_pts, si.target_pts / kTicksPerSecond);
    return kExitOk;
  }
  std::printf("stream %d, sample %" PRIu64 "%s\n", a.streams[0], a.sample,
              a.atTarget ? " (reading resumes at the target)" : " (reading resumes at the sync sample)");
  std::printf("  sync    display %u  decode %u  pts %" PRId64 " (%.6f s)\n", si.sync_display_index,
              si.sync_decode_index, si.sync_pts, si.sync_pts / kTicksPerSecond);
  std::printf("  target  display %u  decode %u  pts %" PRId64 " (%.6f s)\n", si.target_display_index,
              si.target_decode_index, si.target_pts, si.target_pts / kTicksPerSecond);
  return kExitOk;
}

// ---- plot -----------------------------------------------------------------------------------

struct StreamPlot {
  std::vector<double> bytesPerSecond;
  std::vector<double> syncTimes;
  std::vector<bool> columns;  // file positions (in plot columns) that hold this stream's data
  int64_t lastPts = 0;
  int64_t pendingPts = -2;    // pts of the previous unit, to recognise inserted headers
};

int runPlot(Args& a) {
  if (a.output.empty()) return usage(kPlotHelp, "plot needs -o OUT.svg");
  OpenFile f;
  if (!f.open(a.file)) return kExitRefused;
  a.streams.clear();
  if (const char* problem = validStreams(f, a)) return usage(kPlotHelp, problem);
  constexpr int kColumns = 900;
  const uint64_t total = f.info().total_size ? f.info().total_size : 1;
  std::vector<StreamPlot> plots(f.streams().size());
  for (auto& p : plots) p.columns.assign(kColumns, false);
  UnitHandler handler;
  handler.unit = [&](int stream, const unit_info_struct& u) {
    StreamPlot& p = plots[static_cast<size_t>(stream)];
    // An inserted decoder configuration carries the time of the sync sample it precedes.
    if (u.pts >= 0 && u.pts == p.pendingPts) p.syncTimes.push_back(u.pts / kTicksPerSecond);
    p.pendingPts = u.pts;
    if (u.pts >= 0) p.lastPts = u.pts;
    const size_t second = static_cast<size_t>(p.lastPts / static_cast<int64_t>(kTicksPerSecond));
    if (second < 1000000) {
      if (p.bytesPerSecond.size() <= second) p.bytesPerSecond.resize(second + 1, 0.0);
      p.bytesPerSecond[second] += u.length;
    }
    const uint64_t first = u.window_pos * kColumns / total;
    const uint64_t last = (u.window_pos + u.length) * kColumns / total;
    for (uint64_t c = first; c <= last && c < static_cast<uint64_t>(kColumns); ++c) p.columns[c] = true;
  };
  DeliveryOptions options;
  options.annexb = true;  // parameter sets before sync samples make them visible
  Delivery d(f, handler);
  if (!d.start(options, a.streams) || !d.pushToEnd(nullptr)) return kExitRefused;

  static const char* kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b"};
  const double left = 70, width = kColumns, chartTop = 40, chartHeight = 260;
  const double laneTop = chartTop + chartHeight + 60, laneHeight = 22;
  const double height = laneTop + laneHeight * static_cast<double>(plots.size()) + 40;
  double seconds = 1, peak = 1;
  for (const auto& p : plots) {
    seconds = std::max(seconds, static_cast<double>(p.bytesPerSecond.size()));
    for (double b : p.bytesPerSecond) peak = std::max(peak, b * 8 / 1000);
  }
  std::FILE* out = std::fopen(a.output.c_str(), "w");
  if (!out) {
    std::fprintf(stderr, "mp4demux: cannot write %s: %s\n", a.output.c_str(), std::strerror(errno));
    return kExitRefused;
  }
  std::fprintf(out,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" font-family=\"sans-serif\" "
               "font-size=\"12\">\n",
               left + width + 160, height);
  std::fprintf(out, "<title>%s</title>\n", xmlText(a.file).c_str());
  std::fprintf(out, "<text x=\"%.0f\" y=\"20\" font-size=\"14\">%s: bitrate per second (kbit/s)</text>\n", left,
               xmlText(a.file).c_str());
  std::fprintf(out, "<rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\" fill=\"none\" stroke=\"#888\"/>\n",
               left, chartTop, width, chartHeight);
  std::fprintf(out, "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\">%.0f</text>\n", left - 6, chartTop + 10, peak);
  std::fprintf(out, "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\">0</text>\n", left - 6, chartTop + chartHeight);
  std::fprintf(out, "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\">%.0f s</text>\n", left + width,
               chartTop + chartHeight + 16, seconds);
  for (size_t i = 0; i < plots.size(); ++i) {
    const StreamPlot& p = plots[i];
    const char* colour = kColours[i % (sizeof kColours / sizeof kColours[0])];
    std::fprintf(out, "<polyline class=\"rate\" data-stream=\"%zu\" fill=\"none\" stroke=\"%s\" points=\"", i, colour);
    for (size_t s = 0; s < p.bytesPerSecond.size(); ++s) {
      const double x = left + (static_cast<double>(s) + 0.5) * width / seconds;
      const double y = chartTop + chartHeight - (p.bytesPerSecond[s] * 8 / 1000) / peak * chartHeight;
      std::fprintf(out, "%s%.1f,%.1f", s ? " " : "", x, y);
    }
    std::fprintf(out, "\"/>\n");
    for (double t : p.syncTimes) {
      const double x = left + t * width / seconds;
      std::fprintf(out, "<line class=\"sync\" x1=\"%.1f\" y1=\"%.0f\" x2=\"%.1f\" y2=\"%.0f\" stroke=\"%s\"/>\n", x,
                   chartTop + chartHeight, x, chartTop + chartHeight - 8, colour);
    }
    const stream_info_struct& s = f.streams()[i];
    std::fprintf(out, "<text x=\"%.0f\" y=\"%.0f\" fill=\"%s\">stream %zu: %s</text>\n", left + width + 10,
                 chartTop + 16 + 16 * static_cast<double>(i), colour, i, codecOf(s.stream_type).name);
    // The interleaving lane: runs of plot columns that hold this stream's data.
    const double y = laneTop + laneHeight * static_cast<double>(i);
    std::fprintf(out, "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\">%zu</text>\n", left - 6, y + 14, i);
    for (int c = 0; c < kColumns;) {
      if (!p.columns[static_cast<size_t>(c)]) {
        ++c;
        continue;
      }
      int e = c;
      while (e < kColumns && p.columns[static_cast<size_t>(e)]) ++e;
      std::fprintf(out, "<rect x=\"%.0f\" y=\"%.0f\" width=\"%d\" height=\"%.0f\" fill=\"%s\"/>\n", left + c, y + 2,
                   e - c, laneHeight - 4, colour);
      c = e;
    }
  }
  std::fprintf(out, "<text x=\"%.0f\" y=\"%.0f\">where each stream's data lies in the file (0 .. %" PRIu64
                    " bytes)</text>\n</svg>\n",
               left, laneTop - 10, f.info().total_size);
  const bool closed = std::fclose(out) == 0;
  return closed ? kExitOk : kExitRefused;
}

}  // namespace
}  // namespace mp4tool

int main(int argc, char** argv) {
  using namespace mp4tool;
  if (argc < 2) return usage(kMainHelp, "no command given");
  const std::string command = argv[1];
  if (command == "--version" || command == "version") {
    std::printf("mp4demux %s\n", MP4DEMUX_TOOL_VERSION);
    return kExitOk;
  }
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kMainHelp, stdout);
    return kExitOk;
  }
  struct Command {
    const char* name;
    const char* help;
    int (*run)(Args&);
  };
  static const Command kCommands[] = {
      {"info", kInfoHelp, [](Args& a) { return runInfo(a); }},
      {"units", kUnitsHelp, runUnits},
      {"extract", kExtractHelp, runExtract},
      {"seek", kSeekHelp, runSeek},
      {"plot", kPlotHelp, runPlot},
  };
  for (const Command& c : kCommands) {
    if (command != c.name) continue;
    Args a;
    if (const char* problem = parseArgs(argc - 2, argv + 2, a)) return usage(c.help, problem);
    if (a.help) {
      std::fputs(c.help, stdout);
      return kExitOk;
    }
    if (a.file.empty()) return usage(c.help, "no input file given");
    return c.run(a);
  }
  return usage(kMainHelp, ("unknown command: " + command).c_str());
}
