// info: the file and its streams.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "box_walker.h"
#include "commands.h"
#include "host.h"
#include "text.h"

namespace mp4tool {
namespace {

const char kHelp[] =
    "usage: mp4demux info FILE [--json]\n"
    "Prints the file (size, duration, brands, where the movie box lies, whether it is fragmented)\n"
    "and a table of its streams: number, kind and codec, track id, sample count, duration, frame\n"
    "rate or sample rate/channels/bits.\n"
    "  --json   the same as JSON: \"file\", \"size\", \"duration\", \"major_brand\",\n"
    "           \"compatible_brands\", \"moov\" (\"front\", \"back\", \"none\", or \"unknown\" for a\n"
    "           split list), \"fragmented\",\n"
    "           \"streams\": [{\"index\", \"stream_type\", \"codec\", \"kind\", \"track_id\",\n"
    "           \"sample_count\", \"duration\", and \"frame_period\", \"frame_rate\" for video,\n"
    "           \"sample_rate\", \"channels\", \"bits_per_sample\" for PCM}].\n";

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

int run(Args& a) {
  Report report(a.file);
  OpenFile f(report);
  if (!f.open()) return kExitFailed;
  const file_info_struct& fi = f.info();
  const Layout layout = layoutOf(a.file);
  if (a.json) {
    std::printf("{\n  \"file\": %s,\n  \"size\": %" PRIu64 ",\n  \"duration\": %.6f,\n  \"major_brand\": %s,\n"
                "  \"compatible_brands\": %s,\n  \"moov\": \"%s\",\n  \"fragmented\": %s,\n  \"streams\": [",
                jsonString(a.file).c_str(), fi.total_size, fi.duration, jsonString(layout.majorBrand).c_str(),
                layout.brandsJson.c_str(), layout.moov, layout.fragmented ? "true" : "false");
    for (size_t i = 0; i < f.streams().size(); ++i) {
      const stream_info_struct& s = f.streams()[i];
      std::printf("%s\n    {\"index\": %zu, \"stream_type\": %d, \"codec\": \"%s\", \"kind\": \"%s\", "
                  "\"track_id\": %u, \"sample_count\": %" PRIu64 ", \"duration\": %.6f",
                  i ? "," : "", i, s.stream_type, codecOf(s.stream_type).name,
                  kindOf(s.stream_type), s.track_id, s.sample_count, s.duration);
      if (isVideo(s.stream_type)) {
        std::printf(", \"frame_period\": %u, \"frame_rate\": %.6f", s.frame_period, frameRate(s));
      } else if (s.stream_type == MP4DMUX_STREAM_PCM) {
        std::printf(", \"sample_rate\": %u, \"channels\": %u, \"bits_per_sample\": %u", s.sample_rate, s.channels,
                    s.bits_per_sample);
      }
      std::printf("}");
    }
    std::printf("\n  ]\n}\n");
    return kExitOk;
  }
  std::printf("file        %s\nsize        %" PRIu64 " bytes\nduration    %.3f s\n", a.file.c_str(), fi.total_size,
              fi.duration);
  if (!layout.majorBrand.empty()) {
    std::printf("brands      %s (%s)\n", layout.majorBrand.c_str(), layout.brandsText.c_str());
  }
  if (!isSplitList(a.file)) std::printf("movie box   %s%s\n", layout.moov, layout.fragmented ? ", fragmented" : "");
  std::printf("streams     %d\n\n", fi.num_streams);
  std::printf("%-3s %-5s %-11s %8s %10s %10s  %s\n", "#", "kind", "codec", "track", "samples", "duration", "rate");
  for (size_t i = 0; i < f.streams().size(); ++i) {
    const stream_info_struct& s = f.streams()[i];
    char rate[64];
    if (isVideo(s.stream_type)) {
      std::snprintf(rate, sizeof rate, "%.3f fps", frameRate(s));
    } else if (s.stream_type == MP4DMUX_STREAM_PCM) {
      std::snprintf(rate, sizeof rate, "%u Hz, %u ch, %u bit", s.sample_rate, s.channels, s.bits_per_sample);
    } else {
      std::snprintf(rate, sizeof rate, "-");
    }
    std::printf("%-3zu %-5s %-11s %8u %10" PRIu64 " %9.3fs  %s\n", i, kindOf(s.stream_type),
                codecOf(s.stream_type).name, s.track_id, s.sample_count, s.duration, rate);
  }
  return kExitOk;
}

}  // namespace

const Command kInfoCommand = {"info", "info FILE [--json]", "the file and its streams", kHelp, kOptions,
                              run};

}  // namespace mp4tool
