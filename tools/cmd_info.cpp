// info: the file and its streams.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "box_walker.h"
#include "codecs.h"
#include "commands.h"
#include "host.h"
#include "text.h"

namespace mp4tool {
namespace {

const char kHelp[] =
    "usage: mp4demux info FILE [--json]\n"
    "Prints the file (size, duration, brands, where the movie box lies, whether it is fragmented)\n"
    "and a table of its streams: number, kind, codec and sample entry, track id, sample count,\n"
    "duration, average bitrate, language, then the picture size and frame rate of video, the sample\n"
    "rate, channels and bits of audio, profile and level (AAC: the audio object type), where the\n"
    "edit list starts the stream, and whether the track is encrypted or disabled. Tracks the\n"
    "library passes over (an unknown codec, encryption) are listed as skipped, with the reason.\n"
    "  --json   the same as JSON; the keys are listed in the README (\"The command-line tool\").\n";

constexpr Opt kOptions[] = {Opt::Help, Opt::Json};

double frameRate(const stream_info_struct& s) { return s.frame_period ? kTicksPerSecond / s.frame_period : 0.0; }

// What the top level tells: brands, where 'moov' lies against the media data, fragments.
struct Layout {
  std::string majorBrand;
  std::string brandsJson = "[]";
  std::string brandsText;
  const char* moov = "none";
  bool fragmented = false;
};

Layout layoutOf(const std::string& path) {
  Layout l;
  if (isSplitList(path)) {
    l.moov = "unknown";  // the parts have their own layouts
    return l;
  }
  BoxTree tree;
  std::string error;
  if (!walkBoxes(path, tree, error)) return l;
  if (const BoxNode* ftyp = findTopLevel(tree, "ftyp")) {
    for (const BoxField& f : ftyp->fields) {
      if (f.name == "major_brand") l.majorBrand = f.text;
      if (f.name == "compatible_brands") {
        l.brandsJson = f.json;
        l.brandsText = f.text;
      }
    }
  }
  const BoxNode* moov = findTopLevel(tree, "moov");
  const BoxNode* mdat = findTopLevel(tree, "mdat");
  if (moov) l.moov = !mdat || moov->offset < mdat->offset ? "front" : "back";
  l.fragmented = findTopLevel(tree, "moof") != nullptr;
  if (moov) {
    for (const BoxNode& c : moov->children) l.fragmented = l.fragmented || c.type == "mvex";
  }
  return l;
}

// A track the library passed over, from its warning: "track N skipped: REASON" or
// "track N is encrypted (ENTRY, SCHEME): skipped".
struct SkippedTrack {
  uint32_t trackId = 0;
  bool encrypted = false;
  std::string reason;
};

std::optional<SkippedTrack> skippedTrack(const std::string& warning) {
  unsigned id = 0;
  int used = 0;
  if (std::sscanf(warning.c_str(), "track %u %n", &id, &used) != 1 || used == 0) return std::nullopt;
  const std::string rest = warning.substr(static_cast<size_t>(used));
  static const std::string kSkipped = "skipped: ";
  static const std::string kEncrypted = "is encrypted (";
  static const std::string kEncryptedEnd = "): skipped";
  SkippedTrack t;
  t.trackId = id;
  if (rest.rfind(kSkipped, 0) == 0) {
    t.reason = rest.substr(kSkipped.size());
  } else if (rest.rfind(kEncrypted, 0) == 0 && rest.size() > kEncrypted.size() + kEncryptedEnd.size() &&
             rest.compare(rest.size() - kEncryptedEnd.size(), kEncryptedEnd.size(), kEncryptedEnd) == 0) {
    t.encrypted = true;
    t.reason = "encrypted (" + rest.substr(kEncrypted.size(), rest.size() - kEncrypted.size() - kEncryptedEnd.size()) + ")";
  } else {
    return std::nullopt;
  }
  return t;
}

std::string languageOf(const stream_info_struct& s) {
  return std::string(s.language, strnlen(s.language, sizeof s.language));
}

std::string bitrateText(uint32_t bits) {
  char buf[32];
  if (bits >= 1000000) {
    std::snprintf(buf, sizeof buf, "%.2f Mbit/s", bits / 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f kbit/s", bits / 1e3);
  }
  return buf;
}

// The details column: picture or sound, profile and level, start, flags.
std::string detailsText(const stream_info_struct& s, const CodecRow* row) {
  std::vector<std::string> parts;
  char buf[96];
  if (isVideo(s.stream_type)) {
    if (s.width || s.height) {
      std::snprintf(buf, sizeof buf, "%ux%u", s.width, s.height);
      parts.push_back(buf);
    }
    if (s.frame_period) parts.push_back(shortNumber(std::round(frameRate(s) * 1000) / 1000) + " fps");
  } else if (isAudio(s.stream_type)) {
    if (s.sample_rate) parts.push_back(std::to_string(s.sample_rate) + " Hz");
    if (s.channels) parts.push_back(std::to_string(s.channels) + " ch");
    if (s.bits_per_sample) parts.push_back(std::to_string(s.bits_per_sample) + " bit");
    if (row && row->pcm && (s.detail_flags & MP4DMUX_DETAIL_PCM_FLOAT)) parts.push_back("float");
    if (row && row->pcm && s.bits_per_sample > 8) {
      parts.push_back(s.detail_flags & MP4DMUX_DETAIL_PCM_LITTLE_ENDIAN ? "little-endian" : "big-endian");
    }
  }
  if (s.stream_type == MP4DMUX_STREAM_AAC) {
    if (s.profile) parts.push_back("object type " + std::to_string(s.profile));
  } else {
    if (s.profile) parts.push_back("profile " + std::to_string(s.profile));
    if (s.level) parts.push_back("level " + std::to_string(s.level));
  }
  if (s.presentation_start != 0) {
    std::snprintf(buf, sizeof buf, "starts at %+.6f s", static_cast<double>(s.presentation_start) / kTicksPerSecond);
    parts.push_back(buf);
  }
  if (s.detail_flags & MP4DMUX_DETAIL_ENCRYPTED) parts.push_back("encrypted");
  if (!(s.detail_flags & MP4DMUX_DETAIL_TRACK_ENABLED)) parts.push_back("track disabled");
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out.empty() ? "-" : out;
}

void printJson(const Args& a, const OpenFile& f, const Layout& layout, const std::vector<const CodecRow*>& rows,
               const std::vector<SkippedTrack>& skipped) {
  const file_info_struct& fi = f.info();
  std::printf("{\n  \"file\": %s,\n  \"size\": %" PRIu64 ",\n  \"duration\": %.6f,\n  \"major_brand\": %s,\n"
              "  \"compatible_brands\": %s,\n  \"moov\": \"%s\",\n  \"fragmented\": %s,\n  \"streams\": [",
              jsonString(a.file).c_str(), fi.total_size, fi.duration, jsonString(layout.majorBrand).c_str(),
              layout.brandsJson.c_str(), layout.moov, layout.fragmented ? "true" : "false");
  for (size_t i = 0; i < f.streams().size(); ++i) {
    const stream_info_struct& s = f.streams()[i];
    const CodecRow* row = rows[i];
    std::printf("%s\n    {\"index\": %zu, \"stream_type\": %d, \"codec\": %s, \"codec_fourcc\": %s, \"kind\": \"%s\", "
                "\"track_id\": %u, \"sample_count\": %" PRIu64 ", \"duration\": %.6f, \"timescale\": %u, "
                "\"bitrate\": %u, \"language\": %s, \"profile\": %u, \"level\": %u, \"presentation_start\": %" PRId64
                ", \"presentation_start_time\": %.6f, \"config_size\": %u, \"encrypted\": %s, \"enabled\": %s",
                i ? "," : "", i, s.stream_type, jsonString(codecName(row)).c_str(),
                fourccJson(fourccOf(s.codec_fourcc)).c_str(), kindOf(s.stream_type), s.track_id, s.sample_count,
                s.duration, s.timescale, s.avg_bitrate, jsonString(languageOf(s)).c_str(), s.profile, s.level,
                s.presentation_start, static_cast<double>(s.presentation_start) / kTicksPerSecond, s.config_size,
                s.detail_flags & MP4DMUX_DETAIL_ENCRYPTED ? "true" : "false",
                s.detail_flags & MP4DMUX_DETAIL_TRACK_ENABLED ? "true" : "false");
    if (isVideo(s.stream_type)) {
      std::printf(", \"width\": %u, \"height\": %u, \"frame_period\": %u, \"frame_rate\": %.6f", s.width, s.height,
                  s.frame_period, frameRate(s));
    } else if (isAudio(s.stream_type)) {
      std::printf(", \"sample_rate\": %u, \"channels\": %u, \"bits_per_sample\": %u", s.sample_rate, s.channels,
                  s.bits_per_sample);
      if (row && row->pcm) {
        std::printf(", \"little_endian\": %s, \"float\": %s",
                    s.detail_flags & MP4DMUX_DETAIL_PCM_LITTLE_ENDIAN ? "true" : "false",
                    s.detail_flags & MP4DMUX_DETAIL_PCM_FLOAT ? "true" : "false");
      }
    }
    std::printf("}");
  }
  std::printf("\n  ],\n  \"skipped\": [");
  for (size_t i = 0; i < skipped.size(); ++i) {
    std::printf("%s\n    {\"track_id\": %u, \"encrypted\": %s, \"reason\": %s}", i ? "," : "", skipped[i].trackId,
                skipped[i].encrypted ? "true" : "false", jsonString(skipped[i].reason).c_str());
  }
  std::printf("%s]\n}\n", skipped.empty() ? "" : "\n  ");
}

void printText(const Args& a, const OpenFile& f, const Layout& layout, const std::vector<const CodecRow*>& rows,
               const std::vector<SkippedTrack>& skipped) {
  const file_info_struct& fi = f.info();
  std::printf("file        %s\nsize        %" PRIu64 " bytes\nduration    %.3f s\n", a.file.c_str(), fi.total_size,
              fi.duration);
  if (!layout.majorBrand.empty()) {
    std::printf("brands      %s (%s)\n", layout.majorBrand.c_str(), layout.brandsText.c_str());
  }
  if (!isSplitList(a.file)) std::printf("movie box   %s%s\n", layout.moov, layout.fragmented ? ", fragmented" : "");
  std::printf("streams     %d\n", fi.num_streams);
  for (const SkippedTrack& t : skipped) std::printf("skipped     track %u: %s\n", t.trackId, t.reason.c_str());
  std::printf("\n%-3s %-5s %-16s %-5s %5s %8s %9s %13s %-4s %s\n", "#", "kind", "codec", "entry", "track", "samples",
              "duration", "bitrate", "lang", "details");
  for (size_t i = 0; i < f.streams().size(); ++i) {
    const stream_info_struct& s = f.streams()[i];
    std::printf("%-3zu %-5s %-16s %-5s %5u %8" PRIu64 " %8.3fs %13s %-4s %s\n", i, kindOf(s.stream_type),
                codecName(rows[i]), fourccText(fourccOf(s.codec_fourcc)).c_str(), s.track_id, s.sample_count,
                s.duration, bitrateText(s.avg_bitrate).c_str(), languageOf(s).c_str(), detailsText(s, rows[i]).c_str());
  }
}

int run(Args& a) {
  Report report(a.file);
  OpenFile f(report);
  // The tracks the library passes over are part of the answer: their warnings are shown in the
  // listing, not on stderr, unless the open fails.
  report.hold();
  if (!f.open()) {
    report.release();
    return kExitFailed;
  }
  std::vector<SkippedTrack> skipped;
  report.release([&](const std::string& warning) {
    const auto t = skippedTrack(warning);
    if (t) skipped.push_back(*t);
    return t.has_value();
  });
  const Layout layout = layoutOf(a.file);
  const std::vector<const CodecRow*> rows = codecRows(f);
  if (a.json) {
    printJson(a, f, layout, rows, skipped);
  } else {
    printText(a, f, layout, rows, skipped);
  }
  return kExitOk;
}

}  // namespace

const Command kInfoCommand = {"info", "info FILE [--json]", "the file and its streams", kHelp, kOptions,
                              run};

}  // namespace mp4tool
