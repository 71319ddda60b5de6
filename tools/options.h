// The tool's command line: one table of options, and each command names the ones it accepts, so an
// option that means nothing to a command is refused instead of being ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mp4tool {

// Exit status of every command.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the file could not be read, is damaged, or an output failed
constexpr int kExitUsage = 2;   // the command line is wrong

enum class Opt {
  Help,
  Json,
  Csv,
  Stream,      // -s N | all, repeatable
  Track,       // --track ID, repeatable
  Output,      // -o OUT
  Raw,         // samples as stored
  AnnexB,      // kept for compatibility: the default for AVC
  Adts,        // kept for compatibility: the default for AAC
  AmrHeader,   // kept for compatibility: the default for AMR
  Pull,
  BufferSize,
  Sample,      // seek: --sample K
  FromSample,  // extract: --from-sample K
  AtTarget,
  From,        // seconds
  To,          // seconds
  PerStream,   // packets: stream by stream
  MediaTimes,  // packets: times without the edit lists
};

struct Args {
  std::string file;
  std::vector<int> streams;
  std::vector<uint32_t> tracks;
  bool allStreams = false;
  std::optional<std::string> output;
  bool help = false;
  bool json = false;
  bool csv = false;
  bool raw = false;
  bool annexb = false;
  bool adts = false;
  bool amrHeader = false;
  bool pull = false;
  bool atTarget = false;
  bool perStream = false;
  bool mediaTimes = false;
  uint32_t bufferSize = 0;
  std::optional<uint64_t> sample;  // --sample or --from-sample
  std::optional<double> from;      // seconds
  std::optional<double> to;        // seconds
};

// Parses the arguments after the command name. Returns the problem in words, or nothing.
std::optional<std::string> parseArgs(std::span<char* const> argv, std::span<const Opt> accepted, Args& out);

// Seconds as "12.5", "1:02.5" or "1:00:02".
std::optional<double> parseSeconds(const std::string& text);

// Prints the problem and the help's usage line on stderr; returns kExitUsage.
int usageError(const char* help, const std::string& problem);

}  // namespace mp4tool
