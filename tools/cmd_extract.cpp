// extract: streams to files in the form players read, or the samples as stored.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "delivery.h"
#include "naming.h"

namespace mp4tool {
namespace {

const char kHelp[] =
    "usage: mp4demux extract FILE (-s N | --track ID)... | -s all [-o OUT] [options]\n"
    "Writes streams in the form players read: H.264 in Annex B form with the parameter sets before\n"
    "every sync sample (.h264), AAC with an ADTS header before every frame (.aac), AMR with its\n"
    "storage magic (.amr, .awb), the other codecs as their frames follow each other (.m4v .263 .m2v\n"
    ".mp3 .j2k .pcm). MPEG-4 Visual streams get their configuration before every sync sample.\n"
    "OUT is the output file ('-' = standard output, for one stream). Without -o the name comes from\n"
    "the input and the codec; with several streams each goes to NAME.N.EXT (NAME from -o or from the\n"
    "input). A file that ends before its samples do is written as far as it goes, the samples\n"
    "missing are reported and the exit status is 1.\n"
    "  -s N, --track ID   a stream by number or by track id (repeatable); -s all for every stream\n"
    "  --raw           the samples as stored (length-prefixed H.264, AAC without headers, AMR\n"
    "                  without magic, no inserted configuration); names end in .raw where this\n"
    "                  differs from the playable form\n"
    "  --annexb, --adts, --amr-header\n"
    "                  the default conversions, accepted by name; each must apply to a chosen stream\n"
    "  --from T        start at the sync sample at or before time T (seconds, or [H:]M:S)\n"
    "  --to T          stop after the last sample, in decoding order, whose time is before T\n"
    "  --from-sample K start at sample K (presentation order, one stream): at the sync sample at\n"
    "                  or before it, or at K itself with --at-target\n"
    "  --pull          fetch units in pull mode instead of push mode\n"
    "  --buffer-size N read buffer in bytes (default 2 MiB)\n";

constexpr Opt kOptions[] = {Opt::Help,      Opt::Stream,     Opt::Track, Opt::Output,   Opt::Raw,
                            Opt::AnnexB,    Opt::Adts,       Opt::AmrHeader, Opt::Pull, Opt::BufferSize,
                            Opt::FromSample, Opt::AtTarget,  Opt::From,  Opt::To};

// A B-frame's sample may be decoded this many samples after the last one shown before it; later
// samples are not searched when finding where --to stops.
constexpr uint64_t kReorderWindow = 64;

int64_t ticksOf(double seconds) { return static_cast<int64_t>(std::llround(seconds * kTicksPerSecond)); }

// AMR narrow- and wide-band share a stream type: the storage magic tells them apart.
bool isWidebandAmr(OpenFile& f, int stream) {
  bool wide = false;
  bool seen = false;
  UnitHandler probe = [&](int, const unit_info_struct&, std::span<const uint8_t> bytes) {
    if (seen) return;
    static const char kWideMagic[] = "#!AMR-WB\n";
    wide = bytes.size() >= 9 && std::memcmp(bytes.data(), kWideMagic, 9) == 0;
    seen = true;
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

// A conversion option named on the command line must apply to one of the chosen streams.
std::optional<std::string> checkConversions(const OpenFile& f, const Args& a, const std::vector<int>& streams) {
  struct Flag {
    bool given;
    const char* name;
    const char* codec;
    bool (*applies)(int32_t);
  };
  const Flag flags[] = {{a.annexb, "--annexb", "H.264", isAvc},
                        {a.adts, "--adts", "AAC", isAac},
                        {a.amrHeader, "--amr-header", "AMR", isAmr}};
  for (const Flag& flag : flags) {
    if (!flag.given) continue;
    if (a.raw) return std::string(flag.name) + " and --raw exclude each other";
    bool applies = false;
    for (int s : streams) applies = applies || flag.applies(f.streams()[static_cast<size_t>(s)].stream_type);
    if (applies) continue;
    std::string problem = std::string(flag.name) + " applies to " + flag.codec + " streams only; ";
    if (streams.size() == 1) {
      return problem + "stream " + std::to_string(streams[0]) + " is " +
             codecOf(f.streams()[static_cast<size_t>(streams[0])].stream_type).name;
    }
    return problem + "none of the chosen streams is one";
  }
  return std::nullopt;
}

// One stream being written: where it goes, where it starts and stops, and what arrived.
struct Plan {
  int stream = 0;
  std::string name;
  std::FILE* out = nullptr;
  bool raw = false;
  bool pcm = false;
  std::optional<uint64_t> limit;  // samples to write (in decoding order from the first one delivered)
  std::optional<int64_t> toTicks; // PCM: stop at the first chunk at or after this time
  int64_t base = 0;               // added to delivered times to give times from the stream's start
  uint64_t written = 0;           // samples written
  bool done = false;
  bool writeFailed = false;
  int writeError = 0;  // errno of the failed write
  std::optional<StreamTally> tally;  // whole streams only
  std::unique_ptr<SampleSplitter> splitter;

  void write(std::span<const uint8_t> bytes) {
    if (bytes.empty() || writeFailed) return;
    if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
      writeFailed = true;
      writeError = errno;
    }
  }

  // One classified unit: written unless it lies past the stop, or is an inserted header in raw mode.
  void take(UnitKind kind, const unit_info_struct& u, std::span<const uint8_t> bytes) {
    if (done) return;
    const bool pastTime = toTicks && u.pts >= 0 && base + u.pts >= *toTicks;
    switch (kind) {
      case UnitKind::Header:
        if (raw || (limit && written >= *limit) || pastTime) return;
        break;
      case UnitKind::SampleStart:
        if ((limit && written >= *limit) || pastTime) {
          done = true;
          return;
        }
        ++written;
        break;
      case UnitKind::Continuation:
        break;
    }
    write(bytes);
  }
};

// Where a stream's delivery starts (a seek, when asked for) and how many samples it writes.
bool planRange(OpenFile& f, const Args& a, Delivery& d, Plan& p) {
  const stream_info_struct& info = f.streams()[static_cast<size_t>(p.stream)];
  uint64_t first = 0;         // decoding index (PCM: audio frame) of the first sample delivered
  uint64_t firstDisplay = 0;  // its presentation index
  std::optional<SampleClock> clock;
  if (a.from || a.to) {
    clock.emplace(f, p.stream);
    if (!clock->ready()) return false;
  }
  if (a.from || a.sample) {
    uint64_t target = 0;
    if (a.sample) {
      target = *a.sample;
    } else if (const auto k = clock->lastAtOrBefore(ticksOf(*a.from))) {
      target = *k;
    } else {
      return false;
    }
    seek_info_struct si{};
    if (!d.seek(p.stream, target, a.atTarget, &si)) return false;
    // After a seek the library times samples from the one asked for and gives the samples shown
    // before it no time; asking for the sync sample itself keeps the samples from there timed.
    if (!a.atTarget && si.sync_display_index != target && !d.seek(p.stream, si.sync_display_index, false, &si)) {
      return false;
    }
    first = a.atTarget ? si.target_decode_index : si.sync_decode_index;
    firstDisplay = a.atTarget ? si.target_display_index : si.sync_display_index;
    p.base = si.target_pts;
  }
  uint64_t last = info.sample_count;  // one past the last sample wanted
  if (a.to) {
    const auto before = clock->countBefore(ticksOf(*a.to));
    if (!before) return false;
    if (p.pcm) {
      p.toTicks = ticksOf(*a.to);
      last = *before;
    } else if (*before == 0) {
      last = 0;
    } else {
      // The last sample in decoding order among those shown before --to.
      uint64_t lastDecode = 0;
      for (uint64_t k = *before > kReorderWindow ? *before - kReorderWindow : 0; k < *before; ++k) {
        const auto si = clock->at(k);
        if (!si) return false;
        lastDecode = std::max<uint64_t>(lastDecode, si->target_decode_index);
      }
      last = lastDecode + 1;
    }
    if (!p.pcm && last > first) {
      // Samples decoded after the first one but shown before it arrive without time when units
      // carry no details, so they are not seen as samples of their own: they do not count.
      uint64_t untimed = 0;
      for (uint64_t k = firstDisplay > kReorderWindow ? firstDisplay - kReorderWindow : 0;
           !kUnitDetails && k < firstDisplay; ++k) {
        const auto si = clock->at(k);
        if (!si) return false;
        if (si->target_decode_index > first && si->target_decode_index < last) ++untimed;
      }
      p.limit = last - first - untimed;
    } else if (!p.pcm) {
      p.limit = 0;
    }
  }
  return true;
}

int run(Args& a) {
  if (a.streams.empty() && a.tracks.empty() && !a.allStreams) {
    return usageError(kHelp, "extract needs -s N, --track ID or -s all");
  }
  if (a.sample && a.from) return usageError(kHelp, "--from-sample and --from exclude each other");
  if (a.atTarget && !a.sample) return usageError(kHelp, "--at-target needs --from-sample");
  if (a.from && a.to && *a.to <= *a.from) return usageError(kHelp, "--to must come after --from");
  if (a.raw && (a.annexb || a.adts || a.amrHeader)) {
    return usageError(kHelp, std::string(a.annexb ? "--annexb" : a.adts ? "--adts" : "--amr-header") +
                                 " and --raw exclude each other");
  }
  Report report(a.file);
  OpenFile f(report);
  if (!f.open()) return kExitFailed;
  std::vector<int> streams;
  if (const auto problem = chooseStreams(f, a, false, streams)) return usageError(kHelp, *problem);
  if (streams.empty()) return usageError(kHelp, "the file has no streams to extract");
  if (streams.size() > 1 && a.output && *a.output == "-") {
    return usageError(kHelp, "standard output takes one stream (" + std::to_string(streams.size()) + " chosen)");
  }
  if (a.sample && streams.size() > 1) return usageError(kHelp, "--from-sample needs a single stream");
  if (const auto problem = checkConversions(f, a, streams)) return usageError(kHelp, *problem);

  const bool numbered = streams.size() > 1;
  std::vector<Plan> plans(streams.size());
  auto closeAll = [&] {
    bool ok = true;
    for (Plan& p : plans) {
      if (!p.out) continue;
      if ((p.out == stdout ? std::fflush(p.out) : std::fclose(p.out)) != 0 && !p.writeFailed) {
        p.writeFailed = true;
        p.writeError = errno;
      }
      if (p.writeFailed) {
        report.error("cannot write " + p.name + ": " + std::strerror(p.writeError));
        ok = false;
      }
      p.out = nullptr;
    }
    return ok;
  };
  for (size_t i = 0; i < streams.size(); ++i) {
    Plan& p = plans[i];
    p.stream = streams[i];
    const int32_t type = f.streams()[static_cast<size_t>(p.stream)].stream_type;
    p.raw = a.raw;
    p.pcm = type == MP4DMUX_STREAM_PCM;
    if (a.output && !numbered) {
      p.name = *a.output;
    } else {
      std::string ext = codecOf(type).extension;
      if (isAmr(type) && isWidebandAmr(f, p.stream)) ext = "awb";
      const bool rawDiffers = isAvc(type) || isAac(type) || isAmr(type) || type == MP4DMUX_STREAM_MPEG4_VISUAL;
      p.name = streamFileName(a.output ? *a.output : stemOf(a.file), p.stream, streamExtension(ext.c_str(), rawDiffers, a.raw),
                              numbered);
    }
    p.out = p.name == "-" ? stdout : std::fopen(p.name.c_str(), "wb");
    if (!p.out) {
      report.error("cannot write " + p.name + ": " + std::strerror(errno));
      closeAll();
      return kExitFailed;
    }
    p.splitter = std::make_unique<SampleSplitter>(
        [&p](UnitKind kind, const unit_info_struct& u, std::span<const uint8_t> bytes) { p.take(kind, u, bytes); });
  }

  DeliveryOptions options;
  options.annexb = options.adts = options.amrHeader = !a.raw;
  options.pull = a.pull;
  options.bufferSize = a.bufferSize;
  UnitHandler handler = [&](int stream, const unit_info_struct& u, std::span<const uint8_t> bytes) {
    for (Plan& p : plans) {
      if (p.stream != stream) continue;
      if (p.tally) p.tally->add(u.length);
      p.splitter->add(u, bytes);
    }
  };
  Progress progress(f.info().total_size);
  bool ok = true;
  const bool ranged = a.from || a.to || a.sample;
  if (!ranged) {
    const std::map<int, uint64_t> expected = expectedStreamBytes(f);
    for (Plan& p : plans) {
      const auto it = expected.find(p.stream);
      if (it != expected.end()) p.tally.emplace(f.streams()[static_cast<size_t>(p.stream)], p.stream, it->second);
    }
  }
  if (!ranged && !a.pull) {
    // Every stream through one parser, in one pass over the file.
    Delivery d(f, handler);
    ok = d.start(options, streams) && d.run(&progress);
  } else {
    // A parser per stream: pull mode delivers one stream per parser, and each stream seeks alone.
    for (Plan& p : plans) {
      Delivery d(f, handler);
      ok = d.start(options, {p.stream}) && planRange(f, a, d, p) && d.run(&progress, [&p](int) { return p.done; });
      if (!ok) break;
    }
  }
  if (ok) {
    for (Plan& p : plans) {
      p.splitter->finish();
      if (p.tally) p.tally->reportMissing(report);
    }
  }
  const bool closed = closeAll();
  return ok && closed && report.errors() == 0 ? kExitOk : kExitFailed;
}

}  // namespace

const Command kExtractCommand = {
    "extract", "extract FILE -s N|all [-o OUT]", "streams as players read them, to files or '-'", kHelp, kOptions,
    run};

}  // namespace mp4tool
