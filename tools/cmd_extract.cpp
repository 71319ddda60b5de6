// extract: streams to files in the form players read, or the samples as stored.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codecs.h"
#include "commands.h"
#include "delivery.h"
#include "naming.h"

namespace mp4tool {
namespace {

const char kHelp[] =
    "usage: mp4demux extract FILE (-s N | --track ID)... | -s all [-o OUT] [options]\n"
    "Writes streams in the form players read: H.264 and HEVC in Annex B form with the parameter\n"
    "sets before every sync sample (.h264, .hevc), AV1 as a low-overhead OBU stream with its\n"
    "configuration before sync samples (.obu), FLAC as a FLAC file (.flac), AAC with an ADTS header\n"
    "before every frame (.aac), AMR with its storage magic (.amr, .awb), the other codecs as their\n"
    "frames follow each other (.m4v .263 .m2v .m1v .mp3 .j2k .vp9 .mjpeg .png .prores .ac3 .eac3\n"
    ".opus .alac .pcm .alaw .ulaw .tx3g .vtt .ttml ...). MPEG-4 Visual streams get their\n"
    "configuration before every sync sample. ADTS carries AAC of audio object types 1 to 4 and\n"
    "HE-AAC (by its core): an AAC stream of another type (xHE-AAC is 42) is refused unless --raw\n"
    "is given.\n"
    "OUT is the output file ('-' = standard output, for one stream) or a folder to write into. Without\n"
    "-o, or into a folder, the name comes from the input and the codec; with several streams each goes\n"
    "to NAME.N.EXT (NAME from -o or from the input). A file that ends before its samples do is written\n"
    "as far as it goes, the samples missing are reported and the exit status is 1.\n"
    "  -s N, --track ID   a stream by number or by track id (repeatable); -s all for every stream\n"
    "  --raw           the samples as stored (length-prefixed H.264 and HEVC, AV1 without\n"
    "                  temporal delimiters, FLAC frames without the file header, AAC without\n"
    "                  headers, AMR without magic, no inserted configuration); names end in .raw\n"
    "                  where this differs from the playable form\n"
    "  --annexb, --adts, --amr-header\n"
    "                  the default conversions, accepted by name; each must apply to a chosen stream\n"
    "                  (--annexb: H.264 and HEVC)\n"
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

// A conversion option named on the command line must apply to one of the chosen streams.
std::optional<std::string> checkConversions(const Args& a, const std::vector<int>& streams,
                                            const std::vector<const CodecRow*>& rows) {
  struct Flag {
    bool given;
    const char* name;
    const char* codec;
    ConversionKind kind;
    ConversionKind otherKind;
  };
  const Flag flags[] = {
      {a.annexb, "--annexb", "H.264 and HEVC", ConversionKind::kAvcStartCodes, ConversionKind::kHevcStartCodes},
      {a.adts, "--adts", "AAC", ConversionKind::kAdtsHeaders, ConversionKind::kAdtsHeaders},
      {a.amrHeader, "--amr-header", "AMR", ConversionKind::kAmrMagic, ConversionKind::kAmrMagic}};
  for (const Flag& flag : flags) {
    if (!flag.given) continue;
    if (a.raw) return std::string(flag.name) + " and --raw exclude each other";
    bool applies = false;
    for (int s : streams) {
      const CodecRow* row = rows[static_cast<size_t>(s)];
      applies = applies || (row && (row->conversion == flag.kind || row->conversion == flag.otherKind));
    }
    if (applies) continue;
    std::string problem = std::string(flag.name) + " applies to " + flag.codec + " streams only; ";
    if (streams.size() == 1) {
      return problem + "stream " + std::to_string(streams[0]) + " is " + codecName(rows[static_cast<size_t>(streams[0])]);
    }
    return problem + "none of the chosen streams is one";
  }
  return std::nullopt;
}

// The playable form of AAC is ADTS, whose 2-bit profile field carries audio object types 1 to 4
// (HE-AAC by its core); the library writes no header for any other type, so such a stream would
// come out as bare frames under a name that promises ADTS. It is refused with the reason instead:
// the command line has to ask for the samples as stored.
std::optional<std::string> checkAdts(const OpenFile& f, const Args& a, const std::vector<int>& streams,
                                     const std::vector<const CodecRow*>& rows) {
  if (a.raw) return std::nullopt;
  for (int s : streams) {
    const CodecRow* row = rows[static_cast<size_t>(s)];
    const uint8_t type = f.streams()[static_cast<size_t>(s)].profile;
    if (!row || row->conversion != ConversionKind::kAdtsHeaders || adtsCarries(type)) continue;
    const std::string what = type == kXheAacObjectType
                                 ? "xHE-AAC (audio object type 42)"
                                 : "AAC of audio object type " + std::to_string(type);
    return "stream " + std::to_string(s) + " is " + what +
           ", which ADTS cannot carry (object types 1 to 4 only); --raw writes its samples as stored";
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
      p.limit = last - first;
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
  const std::vector<const CodecRow*> rows = codecRows(f);
  if (const auto problem = checkConversions(a, streams, rows)) return usageError(kHelp, *problem);
  if (const auto problem = checkAdts(f, a, streams, rows)) return usageError(kHelp, *problem);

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
  // -o naming a folder: the streams go into it, named as they would be beside the input.
  std::optional<std::string> output = a.output;
  std::string stem = stemOf(a.file);
  if (output && isFolder(*output)) {
    stem = stemInFolder(*output, a.file);
    output.reset();
  }
  for (size_t i = 0; i < streams.size(); ++i) {
    Plan& p = plans[i];
    p.stream = streams[i];
    const CodecRow* row = rows[static_cast<size_t>(p.stream)];
    p.raw = a.raw;
    p.pcm = row && row->pcm;
    if (output && !numbered) {
      p.name = *output;
    } else {
      p.name = streamFileName(output ? *output : stem, p.stream,
                              streamExtension(codecSuffix(row).c_str(), convertsByDefault(row), a.raw), numbered);
    }
    p.out = p.name == "-" ? stdout : std::fopen(p.name.c_str(), "wb");
    if (!p.out) {
      report.error("cannot write " + p.name + ": " + std::strerror(errno));
      closeAll();
      return kExitFailed;
    }
  }

  DeliveryOptions options;
  options.annexb = options.adts = options.amrHeader = !a.raw;
  options.pull = a.pull;
  options.bufferSize = a.bufferSize;
  UnitHandler handler = [&](int stream, const unit_info_struct& u, std::span<const uint8_t> bytes) {
    for (Plan& p : plans) {
      if (p.stream != stream) continue;
      if (p.tally) p.tally->add(u.length);
      p.take(unitKind(u), u, bytes);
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
