// The tool's commands, one per source file (cmd_*.cpp); main.cpp only dispatches to them.
#pragma once

#include <span>

#include "options.h"

namespace mp4tool {

struct Command {
  const char* name;
  const char* synopsis;  // the command line, for the main help
  const char* summary;   // what it does, in a few words
  const char* help;      // the command's --help
  std::span<const Opt> options;
  int (*run)(Args& args);
};

extern const Command kInfoCommand;
extern const Command kPacketsCommand;
extern const Command kUnitsCommand;
extern const Command kExtractCommand;
extern const Command kSeekCommand;
extern const Command kPlotCommand;
extern const Command kBoxesCommand;

}  // namespace mp4tool
