// seek: where a seek to a sample starts, as the library reports it.
#include <cinttypes>
#include <cstdio>

#include "commands.h"
#include "delivery.h"

namespace mp4tool {
namespace {

const char kHelp[] =
    "usage: mp4demux seek FILE (-s N | --track ID) --sample K [--at-target] [--json]\n"
    "Seeks a parser of one stream to sample K (presentation order, from 0) and prints the sync sample\n"
    "and the target sample the library reports (presentation and decoding indices, pts in 27 MHz\n"
    "ticks and seconds). --at-target: reading would resume at the target itself.\n";

constexpr Opt kOptions[] = {Opt::Help, Opt::Json, Opt::Stream, Opt::Track, Opt::Sample, Opt::AtTarget};

int run(Args& a) {
  if (a.streams.size() + a.tracks.size() != 1 || a.allStreams) return usageError(kHelp, "seek needs one -s N or --track ID");
  if (!a.sample) return usageError(kHelp, "seek needs --sample K");
  Report report(a.file);
  OpenFile f(report);
  if (!f.open()) return kExitFailed;
  std::vector<int> streams;
  if (const auto problem = chooseStreams(f, a, false, streams)) return usageError(kHelp, *problem);
  UnitHandler none;
  Delivery d(f, none);
  seek_info_struct si{};
  if (!d.start(DeliveryOptions{}, streams) || !d.seek(streams[0], *a.sample, a.atTarget, &si)) return kExitFailed;
  if (a.json) {
    std::printf("{\"stream\": %d, \"sample\": %" PRIu64 ", \"at_target\": %s, "
                "\"sync\": {\"display_index\": %u, \"decode_index\": %u, \"pts\": %" PRId64 ", \"seconds\": %.6f}, "
                "\"target\": {\"display_index\": %u, \"decode_index\": %u, \"pts\": %" PRId64 ", \"seconds\": %.6f}}\n",
                streams[0], *a.sample, a.atTarget ? "true" : "false", si.sync_display_index, si.sync_decode_index,
                si.sync_pts, si.sync_pts / kTicksPerSecond, si.target_display_index, si.target_decode_index,
                si.target_pts, si.target_pts / kTicksPerSecond);
    return kExitOk;
  }
  std::printf("stream %d, sample %" PRIu64 "%s\n", streams[0], *a.sample,
              a.atTarget ? " (reading resumes at the target)" : " (reading resumes at the sync sample)");
  std::printf("  sync    display %u  decode %u  pts %" PRId64 " (%.6f s)\n", si.sync_display_index,
              si.sync_decode_index, si.sync_pts, si.sync_pts / kTicksPerSecond);
  std::printf("  target  display %u  decode %u  pts %" PRId64 " (%.6f s)\n", si.target_display_index,
              si.target_decode_index, si.target_pts, si.target_pts / kTicksPerSecond);
  return kExitOk;
}

}  // namespace

const Command kSeekCommand = {"seek", "seek FILE -s N --sample K", "where a seek to sample K starts", kHelp,
                              kOptions, run};

}  // namespace mp4tool
