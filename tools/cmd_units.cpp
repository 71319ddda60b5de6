// units: the raw delivery rows, one per unit the library hands over.
#include <cinttypes>
#include <cstdio>
#include <map>

#include "commands.h"
#include "delivery.h"

namespace mp4tool {
namespace {

const char kHelp[] =
    "usage: mp4demux units FILE [-s N | --track ID]... [--csv|--json] [conversion options]\n"
    "Lists the units the library delivers for the chosen streams (all by default), in delivery order:\n"
    "stream, length, window_pos, pts in 27 MHz ticks and in seconds (-1 = no time).\n"
    "These are the pieces of the data window each push hands over, not samples: a sample that\n"
    "straddles a window is two rows (the second without a time), an inserted header (parameter\n"
    "sets, ADTS header, AMR magic) is a row of its own with the time of its sample, and window_pos\n"
    "is where the window being fed starts, not the sample's position. No conversion is applied\n"
    "unless asked for.\n"
    "A file that ends before its samples do is reported with the samples missing (exit status 1).\n"
    "  -s N, --track ID   a stream by number or by track id (repeatable)\n"
    "  --annexb        the library's start-code option: H.264 and HEVC in start-code form with\n"
    "                  parameter sets before sync samples, AV1 as an OBU stream, FLAC as a file\n"
    "  --adts          an ADTS header before every AAC frame\n"
    "  --amr-header    the AMR storage magic at the start of AMR streams\n"
    "  --buffer-size N read buffer in bytes (default 2 MiB)\n";

constexpr Opt kOptions[] = {Opt::Help, Opt::Json, Opt::Csv, Opt::Stream, Opt::Track, Opt::AnnexB,
                            Opt::Adts, Opt::AmrHeader, Opt::BufferSize};

int run(Args& a) {
  if (a.csv && a.json) return usageError(kHelp, "--csv and --json exclude each other");
  Report report(a.file);
  OpenFile f(report);
  if (!f.open()) return kExitFailed;
  std::vector<int> streams;
  if (const auto problem = chooseStreams(f, a, true, streams)) return usageError(kHelp, *problem);

  std::map<int, StreamTally> tallies = tallyStreams(f, streams);
  uint64_t count = 0;
  UnitHandler handler = [&](int stream, const unit_info_struct& u, std::span<const uint8_t>) {
    tallies.at(stream).add(u.length);
    const double seconds = u.pts < 0 ? -1.0 : static_cast<double>(u.pts) / kTicksPerSecond;
    if (a.json) {
      std::printf("%s\n  {\"stream\": %d, \"length\": %u, \"window_pos\": %" PRIu64 ", \"pts\": %" PRId64
                  ", \"pts_seconds\": %.6f}",
                  count ? "," : "", stream, u.length, u.window_pos, u.pts, seconds);
    } else if (a.csv) {
      std::printf("%d,%u,%" PRIu64 ",%" PRId64 ",%.6f\n", stream, u.length, u.window_pos, u.pts, seconds);
    } else {
      std::printf("%6d %10u %14" PRIu64 " %14" PRId64 " %12.6f\n", stream, u.length, u.window_pos, u.pts, seconds);
    }
    ++count;
  };
  if (a.json) std::printf("[");
  if (a.csv) std::printf("stream,length,window_pos,pts,pts_seconds\n");
  if (!a.csv && !a.json) std::printf("%6s %10s %14s %14s %12s\n", "stream", "length", "window_pos", "pts", "seconds");
  DeliveryOptions options;
  options.annexb = a.annexb;
  options.adts = a.adts;
  options.amrHeader = a.amrHeader;
  options.bufferSize = a.bufferSize;
  Delivery d(f, handler);
  Progress progress(f.info().total_size);
  const bool ok = d.start(options, streams) && d.run(&progress);
  if (a.json) std::printf("\n]\n");
  std::fflush(stdout);
  if (ok) {
    for (const auto& [s, tally] : tallies) tally.reportMissing(report);
  }
  return ok && report.errors() == 0 ? kExitOk : kExitFailed;
}

}  // namespace

const Command kUnitsCommand = {"units", "units FILE [-s N]... [--csv|--json]", "the raw delivery rows (pieces, not samples)",
                               kHelp, kOptions, run};

}  // namespace mp4tool
