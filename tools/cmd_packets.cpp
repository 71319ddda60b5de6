// packets: one row per sample, as the file stores it, with its position, size, times and key flag.
#include <cinttypes>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "box_walker.h"
#include "codecs.h"
#include "commands.h"
#include "delivery.h"

namespace mp4tool {
namespace {

const char kHelp[] =
    "usage: mp4demux packets FILE [-s N | --track ID]... [--per-stream] [--media-times] [--csv|--json]\n"
    "Lists the samples of the chosen streams (all by default), one row each, as the file stores them\n"
    "(no conversion, nothing inserted): stream, sample (its number in decoding order, from 0), pos\n"
    "(file position of its first byte), size (bytes), dts, pts and duration in 27 MHz ticks and\n"
    "each also in seconds (dts_time, pts_time, duration_time), key (a sync sample). PCM audio is\n"
    "one row per chunk. Rows come in file order, or stream by stream with --per-stream.\n"
    "Times are presentation times: each track's edit list applied, as ffprobe applies it (a stream\n"
    "whose edit list starts it later or earlier is shifted by that much). --media-times gives the\n"
    "library's own times instead: from the stream's first presented sample, edit lists ignored.\n"
    "A file that ends before its samples do is reported with the samples missing (exit status 1).\n"
    "  -s N, --track ID   a stream by number or by track id (repeatable)\n"
    "  --per-stream    every row of one stream before the next stream's\n"
    "  --media-times   times without the edit lists\n"
    "  --csv, --json   comma-separated values with a header line, or a JSON array of objects\n"
    "  --buffer-size N read buffer in bytes (default 2 MiB)\n";

constexpr Opt kOptions[] = {Opt::Help,      Opt::Json,       Opt::Csv,        Opt::Stream,    Opt::Track,
                            Opt::PerStream, Opt::MediaTimes, Opt::BufferSize};

// One sample, once its last piece has arrived.
struct Packet {
  int stream = 0;
  uint64_t sample = 0;
  uint64_t pos = 0;
  uint64_t size = 0;
  int64_t dts = 0;
  int64_t pts = 0;
  uint32_t duration = 0;
  bool key = false;
};

class Printer {
 public:
  explicit Printer(const Args& a) : json_(a.json), csv_(a.csv) {}

  void begin() {
    if (json_) {
      std::printf("[");
    } else if (csv_) {
      std::printf("stream,sample,pos,size,dts,dts_time,pts,pts_time,duration,duration_time,key\n");
    } else {
      std::printf("%6s %8s %10s %8s %14s %11s %14s %11s %10s %9s %3s\n", "stream", "sample", "pos", "size", "dts",
                  "dts_time", "pts", "pts_time", "duration", "dur_time", "key");
    }
  }

  void row(const Packet& p) {
    const double dtsTime = static_cast<double>(p.dts) / kTicksPerSecond;
    const double ptsTime = static_cast<double>(p.pts) / kTicksPerSecond;
    const double durationTime = p.duration / kTicksPerSecond;
    if (json_) {
      std::printf("%s\n  {\"stream\": %d, \"sample\": %" PRIu64 ", \"pos\": %" PRIu64 ", \"size\": %" PRIu64
                  ", \"dts\": %" PRId64 ", \"dts_time\": %.6f, \"pts\": %" PRId64
                  ", \"pts_time\": %.6f, \"duration\": %u, \"duration_time\": %.6f, \"key\": %s}",
                  count_ ? "," : "", p.stream, p.sample, p.pos, p.size, p.dts, dtsTime, p.pts, ptsTime, p.duration,
                  durationTime, p.key ? "true" : "false");
    } else if (csv_) {
      std::printf("%d,%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRId64 ",%.6f,%" PRId64 ",%.6f,%u,%.6f,%d\n", p.stream,
                  p.sample, p.pos, p.size, p.dts, dtsTime, p.pts, ptsTime, p.duration, durationTime, p.key ? 1 : 0);
    } else {
      std::printf("%6d %8" PRIu64 " %10" PRIu64 " %8" PRIu64 " %14" PRId64 " %11.6f %14" PRId64
                  " %11.6f %10u %9.6f %3s\n",
                  p.stream, p.sample, p.pos, p.size, p.dts, dtsTime, p.pts, ptsTime, p.duration, durationTime,
                  p.key ? "K" : "-");
    }
    ++count_;
  }

  void end() {
    if (json_) std::printf("%s]\n", count_ ? "\n" : "");
  }

 private:
  bool json_;
  bool csv_;
  uint64_t count_ = 0;
};

// How a stream's times are shown. The library counts pts from the first presented sample (the
// initial composition delay taken off) and dts from the first decoded one; presentation times add
// the edit list's start to both, and take the delay off dts as well, so that each sample keeps its
// pts - dts (its composition offset, as stored).
struct StreamClock {
  int64_t start = 0;                    // presentation_start; 0 with --media-times
  std::optional<int64_t> firstOffset;   // the first sample's stored composition offset, in ticks
  std::optional<int64_t> decodeShift;   // taken off dts; known from the first sample
  bool everyChunkKey = false;           // PCM: delivered per chunk, each decodable on its own
};

// `units` of a clock of `timescale`, in 27 MHz ticks, truncated toward zero as the library does
// (|units| < 2^31: the product stays below 2^56).
int64_t ticksOf(int64_t units, uint32_t timescale) {
  return timescale == 0 ? 0 : units * static_cast<int64_t>(kTicksPerSecond) / static_cast<int64_t>(timescale);
}

// Joins each stream's pieces into samples: a sample starts with its first piece and is complete
// with its last.
class Assembler {
 public:
  Assembler(std::map<int, StreamClock> clocks, bool mediaTimes, Printer& printer)
      : clocks_(std::move(clocks)), mediaTimes_(mediaTimes), printer_(printer) {}

  void add(int stream, const unit_info_struct& u) {
    std::optional<Packet>& open = open_[stream];
    switch (unitKind(u)) {
      case UnitKind::Header: return;  // none without conversions; not a stored sample in any case
      case UnitKind::SampleStart: {
        if (open) printer_.row(*open);  // its last piece never came
        StreamClock& c = clocks_[stream];
        if (!c.decodeShift) {
          // pts = dts + offset - delay for the first sample, so delay = dts + offset - pts.
          c.decodeShift = !mediaTimes_ && c.firstOffset && u.sample_number == 0 ? u.dts + *c.firstOffset - u.pts : 0;
        }
        open = Packet{stream,
                      u.sample_number,
                      u.sample_pos,
                      0,
                      u.dts - *c.decodeShift + c.start,
                      u.pts + c.start,
                      u.sample_duration,
                      (u.unit_flags & MP4DMUX_UNIT_SYNC) != 0 || c.everyChunkKey};
        break;
      }
      case UnitKind::Continuation:
        if (!open) return;
        break;
    }
    open->size += u.length;
    if (u.unit_flags & MP4DMUX_UNIT_LAST) {
      printer_.row(*open);
      open.reset();
    }
  }

  // The end of delivery: a sample still open was cut short.
  void finish() {
    for (auto& [stream, open] : open_) {
      if (open) printer_.row(*open);
      open.reset();
    }
  }

 private:
  std::map<int, StreamClock> clocks_;
  bool mediaTimes_;
  Printer& printer_;
  std::map<int, std::optional<Packet>> open_;
};

// Each chosen stream's clock, from its details and its track's first composition offset.
std::map<int, StreamClock> clocksOf(const OpenFile& f, const std::vector<int>& streams, bool mediaTimes) {
  std::map<uint32_t, TrackEntry> entries;
  if (!mediaTimes && !isSplitList(f.path())) {
    BoxTree tree;
    std::string error;
    if (walkBoxes(f.path(), tree, error)) entries = trackEntries(tree);
  }
  const std::vector<const CodecRow*> rows = codecRows(f);
  std::map<int, StreamClock> clocks;
  for (int s : streams) {
    const stream_info_struct& info = f.streams()[static_cast<size_t>(s)];
    StreamClock& c = clocks[s];
    // Uncompressed audio has no sync table, and the library flags none of its chunks; every one of
    // them decodes on its own.
    c.everyChunkKey = rows[static_cast<size_t>(s)] && rows[static_cast<size_t>(s)]->pcm;
    if (mediaTimes) continue;
    c.start = info.presentation_start;
    const auto it = entries.find(info.track_id);
    if (it != entries.end() && it->second.firstCompositionOffset) {
      c.firstOffset = ticksOf(*it->second.firstCompositionOffset, info.timescale);
    }
  }
  return clocks;
}

int run(Args& a) {
  if (a.csv && a.json) return usageError(kHelp, "--csv and --json exclude each other");
  Report report(a.file);
  OpenFile f(report);
  if (!f.open()) return kExitFailed;
  std::vector<int> streams;
  if (const auto problem = chooseStreams(f, a, true, streams)) return usageError(kHelp, *problem);

  std::map<int, StreamTally> tallies = tallyStreams(f, streams);
  Printer printer(a);
  Assembler assembler(clocksOf(f, streams, a.mediaTimes), a.mediaTimes, printer);
  UnitHandler handler = [&](int stream, const unit_info_struct& u, std::span<const uint8_t>) {
    tallies.at(stream).add(u.length);
    assembler.add(stream, u);
  };
  // The samples as stored: no conversion, so nothing is inserted and every size is the stored one.
  DeliveryOptions options;
  options.bufferSize = a.bufferSize;
  Progress progress(f.info().total_size);
  printer.begin();
  bool ok = true;
  if (a.perStream) {
    for (int s : streams) {
      Delivery d(f, handler);
      ok = d.start(options, {s}) && d.run(&progress);
      assembler.finish();
      if (!ok) break;
    }
  } else {
    Delivery d(f, handler);
    ok = d.start(options, streams) && d.run(&progress);
    assembler.finish();
  }
  printer.end();
  std::fflush(stdout);
  if (ok) {
    for (const auto& [s, tally] : tallies) tally.reportMissing(report);
  }
  return ok && report.errors() == 0 ? kExitOk : kExitFailed;
}

}  // namespace

const Command kPacketsCommand = {"packets", "packets FILE [-s N]... [--json]",
                                 "one row per sample: position, size, times, key flag", kHelp, kOptions, run};

}  // namespace mp4tool
