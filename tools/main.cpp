// mp4demux: the command-line face of the library. A host like any other: it uses only the public
// header. This file only dispatches; each command lives in its own cmd_*.cpp.
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "commands.h"
#include "options.h"

#ifndef MP4DEMUX_TOOL_VERSION
#define MP4DEMUX_TOOL_VERSION "0.0.0"
#endif

namespace {

using mp4tool::Command;

const Command* const kCommands[] = {&mp4tool::kInfoCommand,    &mp4tool::kBoxesCommand, &mp4tool::kPacketsCommand,
                                    &mp4tool::kUnitsCommand,   &mp4tool::kExtractCommand, &mp4tool::kSeekCommand,
                                    &mp4tool::kPlotCommand};

std::string mainHelp() {
  std::string text = "usage: mp4demux <command> [options] FILE\n\ncommands:\n";
  for (const Command* c : kCommands) {
    char line[160];
    std::snprintf(line, sizeof line, "  %-36s %s\n", c->synopsis, c->summary);
    text += line;
  }
  text +=
      "\n"
      "  mp4demux <command> --help           options of one command\n"
      "  mp4demux --version\n"
      "\n"
      "exit status: 0 success, 1 the file could not be read or is damaged (each reason on stderr,\n"
      "naming the file), 2 a usage error.\n";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return mp4tool::usageError(mainHelp().c_str(), "no command given");
  const std::string command = argv[1];
  if (command == "--version" || command == "version") {
    std::printf("mp4demux %s\n", MP4DEMUX_TOOL_VERSION);
    return mp4tool::kExitOk;
  }
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(mainHelp().c_str(), stdout);
    return mp4tool::kExitOk;
  }
  for (const Command* c : kCommands) {
    if (command != c->name) continue;
    mp4tool::Args args;
    const std::span<char* const> rest(argv + 2, static_cast<size_t>(argc - 2));
    if (const auto problem = mp4tool::parseArgs(rest, c->options, args)) return mp4tool::usageError(c->help, *problem);
    if (args.help) {
      std::fputs(c->help, stdout);
      return mp4tool::kExitOk;
    }
    if (args.file.empty()) return mp4tool::usageError(c->help, "no input file given");
    return c->run(args);
  }
  return mp4tool::usageError(mainHelp().c_str(), "unknown command: " + command);
}
