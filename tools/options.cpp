#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mp4tool {
namespace {

struct OptionName {
  Opt id;
  const char* longName;
  const char* shortName;  // or null
  const char* valueName;  // null for a switch
};

constexpr OptionName kOptions[] = {
    {Opt::Help, "--help", "-h", nullptr},
    {Opt::Json, "--json", nullptr, nullptr},
    {Opt::Csv, "--csv", nullptr, nullptr},
    {Opt::Stream, "--stream", "-s", "a stream number or 'all'"},
    {Opt::Track, "--track", nullptr, "a track id"},
    {Opt::Output, "--output", "-o", "a file name"},
    {Opt::Raw, "--raw", nullptr, nullptr},
    {Opt::AnnexB, "--annexb", nullptr, nullptr},
    {Opt::Adts, "--adts", nullptr, nullptr},
    {Opt::AmrHeader, "--amr-header", nullptr, nullptr},
    {Opt::Pull, "--pull", nullptr, nullptr},
    {Opt::BufferSize, "--buffer-size", nullptr, "a byte count"},
    {Opt::Sample, "--sample", nullptr, "a sample number"},
    {Opt::FromSample, "--from-sample", nullptr, "a sample number"},
    {Opt::AtTarget, "--at-target", nullptr, nullptr},
    {Opt::From, "--from", nullptr, "a time in seconds"},
    {Opt::To, "--to", nullptr, "a time in seconds"},
    {Opt::PerStream, "--per-stream", nullptr, nullptr},
    {Opt::MediaTimes, "--media-times", nullptr, nullptr},
};

std::optional<uint64_t> parseCount(const char* text) {
  if (!text || !*text || text[0] == '-' || text[0] == '+') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return v;
}

const OptionName* findOption(const std::string& arg) {
  for (const OptionName& o : kOptions) {
    if (arg == o.longName || (o.shortName && arg == o.shortName)) return &o;
  }
  return nullptr;
}

}  // namespace

std::optional<double> parseSeconds(const std::string& text) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  double total = 0;
  size_t start = 0;
  int fields = 0;
  for (;;) {
    const size_t colon = text.find(':', start);
    const std::string part = text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (part.empty() || part.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(part.c_str(), &end);
    if (*end != '\0' || !std::isfinite(v)) return std::nullopt;
    // Minutes and seconds after a colon stay below 60; only the last field may have a fraction.
    if (fields > 0 && v >= 60) return std::nullopt;
    if (colon != std::string::npos && part.find('.') != std::string::npos) return std::nullopt;
    total = total * 60 + v;
    if (++fields > 3) return std::nullopt;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return total;
}

std::optional<std::string> parseArgs(std::span<char* const> argv, std::span<const Opt> accepted, Args& a) {
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string arg = argv[i];
    const OptionName* o = findOption(arg);
    if (!o) {
      if (arg.size() > 1 && arg[0] == '-') return "unknown option: " + arg;
      if (!a.file.empty()) return "unexpected argument: " + arg;
      a.file = arg;
      continue;
    }
    if (std::find(accepted.begin(), accepted.end(), o->id) == accepted.end()) {
      return std::string(o->longName) + " does not apply to this command";
    }
    const char* value = nullptr;
    if (o->valueName) {
      if (i + 1 >= argv.size()) return arg + " needs " + o->valueName;
      value = argv[++i];
    }
    const std::string bad = arg + " needs " + (o->valueName ? o->valueName : "") + ", not '" +
                            (value ? value : "") + "'";
    switch (o->id) {
      case Opt::Help: a.help = true; break;
      case Opt::Json: a.json = true; break;
      case Opt::Csv: a.csv = true; break;
      case Opt::Raw: a.raw = true; break;
      case Opt::AnnexB: a.annexb = true; break;
      case Opt::Adts: a.adts = true; break;
      case Opt::AmrHeader: a.amrHeader = true; break;
      case Opt::Pull: a.pull = true; break;
      case Opt::AtTarget: a.atTarget = true; break;
      case Opt::PerStream: a.perStream = true; break;
      case Opt::MediaTimes: a.mediaTimes = true; break;
      case Opt::Stream:
        if (std::strcmp(value, "all") == 0) {
          a.allStreams = true;
        } else if (const auto n = parseCount(value); n && *n < 64) {
          a.streams.push_back(static_cast<int>(*n));
        } else {
          return bad;
        }
        break;
      case Opt::Track:
        if (const auto n = parseCount(value); n && *n <= UINT32_MAX) {
          a.tracks.push_back(static_cast<uint32_t>(*n));
        } else {
          return bad;
        }
        break;
      case Opt::Output: a.output = value; break;
      case Opt::BufferSize:
        if (const auto n = parseCount(value); n && *n <= UINT32_MAX) {
          a.bufferSize = static_cast<uint32_t>(*n);
        } else {
          return bad;
        }
        break;
      case Opt::Sample:
      case Opt::FromSample:
        if (const auto n = parseCount(value)) {
          a.sample = *n;
        } else {
          return bad;
        }
        break;
      case Opt::From:
      case Opt::To:
        if (const auto t = parseSeconds(value)) {
          (o->id == Opt::From ? a.from : a.to) = *t;
        } else {
          return bad;
        }
        break;
    }
  }
  return std::nullopt;
}

int usageError(const char* help, const std::string& problem) {
  // The problem and the help's usage line; the whole help is one --help away.
  const char* end = std::strchr(help, '\n');
  const int usageLength = static_cast<int>(end ? end - help : static_cast<long>(std::strlen(help)));
  std::fprintf(stderr, "mp4demux: %s\n%.*s\n(--help for the options)\n", problem.c_str(), usageLength, help);
  return kExitUsage;
}

}  // namespace mp4tool
