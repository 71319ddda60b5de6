// The command-line tool's host side: callbacks, an instance over one file, and bufstreams that
// hand each delivered unit, with its bytes, to a handler. Uses the public header, and the
// library's clock from its own definition.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "io/ticks.h"
#include "mp4demux.h"
#include "report.h"

namespace mp4tool {

// 27 MHz, as a double for the tool's seconds.
constexpr double kTicksPerSecond = mp4demux::kTicksPerSecond;

// The library's callbacks: its error and warning messages go to the Report given as user data.
void* lookUpCallback(const char* name);

bool isVideo(int32_t streamType);
bool isAudio(int32_t streamType);
// "video", "audio" or "text", from the stream type's range.
const char* kindOf(int32_t streamType);

// A split list (".mzl"/".MZL") names the parts of one recording; it is not itself an MP4 file.
bool isSplitList(const std::string& path);

// One open file: the instance, its file information and stream records.
class OpenFile {
 public:
  explicit OpenFile(Report& report) : report_(report) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  // Checks the path, then opens it. False when the system or the library refuses (the reasons
  // are already reported).
  bool open();
  mp4dmux_instance* instance() const { return instance_; }
  const file_info_struct& info() const { return info_; }
  const std::vector<stream_info_struct>& streams() const { return streams_; }
  const std::string& path() const { return report_.file(); }
  Report& report() const { return report_; }

 private:
  Report& report_;
  mp4dmux_instance* instance_ = nullptr;
  file_info_struct info_{};
  std::vector<stream_info_struct> streams_;
};

// Receives each delivered unit with its bytes (push: the bytes copied since the last unit; pull:
// the unit's own data).
using UnitHandler = std::function<void(int stream, const unit_info_struct& unit, std::span<const uint8_t> bytes)>;

// A bufstream for one stream. The table must stay first: the library hands it back to us.
struct HostBufstream {
  bufstream_struct table{};
  int stream = 0;
  UnitHandler* handler = nullptr;
  std::vector<uint8_t> pending;  // bytes copied since the last unit description
};

void initBufstream(HostBufstream& bs, int stream, UnitHandler* handler);

// Parser options: the conversions and how the data are fetched.
struct DeliveryOptions {
  bool annexb = false;
  bool adts = false;
  bool amrHeader = false;
  bool pull = false;
  uint32_t bufferSize = 0;
};

mp4dmux_parser_settings parserSettings(const DeliveryOptions& options);

// A progress bar on stderr, drawn only when stderr is a terminal and the file is large.
class Progress {
 public:
  explicit Progress(uint64_t total);
  ~Progress();
  void advance(uint64_t bytes);

 private:
  uint64_t total_;
  uint64_t done_ = 0;
  int lastPercent_ = -1;
  bool enabled_;
};

}  // namespace mp4tool
