// boxes: the box tree of a file, from the tool's own defensive walker (it needs no open by the
// library, so it also lists files the library refuses).
#include <cinttypes>
#include <cstdio>
#include <string>

#include "box_walker.h"
#include "commands.h"
#include "report.h"
#include "text.h"

namespace mp4tool {
namespace {

const char kHelp[] =
    "usage: mp4demux boxes FILE [--json]\n"
    "Lists the box tree of FILE: every box's type, offset and size, and the main fields of the boxes\n"
    "the demuxer reads: file type brands, movie and media timescale and duration (and language), track\n"
    "id, width and height, handler type, each sample description's format with its picture size or\n"
    "channels, sample size and rate, the entry counts of stts/ctts/stss/stsc/stco/co64, the sample\n"
    "count of stsz, edit list entries, avcC profile and level, esds object type and bitrates.\n"
    "Any file is listed: a box whose size runs past its parent is shown cut at the parent's end and\n"
    "marked, a size below the header stops the walk of that parent, nesting stops at 32 levels, and\n"
    "a size of 0 means \"to the end of the parent\". Each such damage is also reported on stderr and\n"
    "makes the exit status 1.\n"
    "  --json   {\"file\", \"size\", \"boxes\": [BOX...], \"problems\": [TEXT...]}; a BOX has \"type\",\n"
    "           \"offset\", \"size\" (as listed), \"header_size\", \"fields\": {NAME: VALUE} and\n"
    "           \"children\": [BOX...], and where they apply \"user_type\" (uuid), \"to_end\": true\n"
    "           (size 0), \"cut\": true with \"declared_size\", \"problem\": TEXT.\n";

constexpr Opt kOptions[] = {Opt::Help, Opt::Json};

void printText(const BoxNode& b, int depth) {
  std::printf("%*s", depth * 2, "");
  if (b.type.empty()) {
    std::printf("(%" PRIu64 " bytes at offset %" PRIu64 ")", b.size, b.offset);
  } else {
    std::printf("%s @%" PRIu64 " size %" PRIu64, fourccText(b.type).c_str(), b.offset, b.size);
    if (b.headerSize == 16 || b.headerSize == 32) std::printf(" (64-bit size)");
    if (!b.userType.empty()) std::printf(" uuid %s", b.userType.c_str());
    if (b.toEnd) std::printf(" (to the end)");
    if (b.cut) std::printf(" [cut: declares %" PRIu64 "]", b.declaredSize);
  }
  for (const BoxField& f : b.fields) std::printf("  %s=%s", f.name.c_str(), f.text.c_str());
  if (!b.problem.empty()) std::printf("  !! %s", b.problem.c_str());
  std::printf("\n");
  for (const BoxNode& c : b.children) printText(c, depth + 1);
}

void printJson(const BoxNode& b, int depth) {
  const std::string pad(static_cast<size_t>(depth) * 2 + 4, ' ');
  std::printf("%s{\"type\": %s, \"offset\": %" PRIu64 ", \"size\": %" PRIu64 ", \"header_size\": %u", pad.c_str(),
              fourccJson(b.type).c_str(), b.offset, b.size, b.headerSize);
  if (!b.userType.empty()) std::printf(", \"user_type\": \"%s\"", b.userType.c_str());
  if (b.toEnd) std::printf(", \"to_end\": true");
  if (b.cut) std::printf(", \"cut\": true, \"declared_size\": %" PRIu64, b.declaredSize);
  if (!b.problem.empty()) std::printf(", \"problem\": %s", jsonString(b.problem).c_str());
  std::printf(", \"fields\": {");
  for (size_t i = 0; i < b.fields.size(); ++i) {
    std::printf("%s%s: %s", i ? ", " : "", jsonString(b.fields[i].name).c_str(), b.fields[i].json.c_str());
  }
  std::printf("}, \"children\": [");
  for (size_t i = 0; i < b.children.size(); ++i) {
    std::printf("%s\n", i ? "," : "");
    printJson(b.children[i], depth + 1);
  }
  if (!b.children.empty()) std::printf("\n%s", pad.c_str());
  std::printf("]}");
}

int run(Args& a) {
  Report report(a.file);
  if (!checkInput(report)) return kExitFailed;
  BoxTree tree;
  std::string error;
  if (!walkBoxes(a.file, tree, error)) {
    report.error(error);
    return kExitFailed;
  }
  if (a.json) {
    std::printf("{\n  \"file\": %s,\n  \"size\": %" PRIu64 ",\n  \"boxes\": [", jsonString(a.file).c_str(),
                tree.fileSize);
    for (size_t i = 0; i < tree.boxes.size(); ++i) {
      std::printf("%s\n", i ? "," : "");
      printJson(tree.boxes[i], 0);
    }
    std::printf("\n  ],\n  \"problems\": [");
    for (size_t i = 0; i < tree.problems.size(); ++i) {
      std::printf("%s\n    %s", i ? "," : "", jsonString(tree.problems[i]).c_str());
    }
    std::printf("%s]\n}\n", tree.problems.empty() ? "" : "\n  ");
  } else {
    for (const BoxNode& b : tree.boxes) printText(b, 0);
  }
  for (const std::string& p : tree.problems) report.error(p);
  return report.errors() ? kExitFailed : kExitOk;
}

}  // namespace

const Command kBoxesCommand = {"boxes", "boxes FILE [--json]", "the box tree, with the main fields", kHelp,
                               kOptions, run};

}  // namespace mp4tool
