// The command-line tool's host side: callbacks, an instance over one file, and bufstreams that
// forward each stream's bytes and unit descriptions to a handler. Uses only the public header.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mp4demux.h"

namespace mp4tool {

// Messages of the library, printed on stderr as they are (one per line).
void printLibraryMessage(void* user, const char* format, ...);
void* lookUpCallback(const char* name);

struct CodecName {
  const char* name;       // readable codec name
  const char* extension;  // default file extension of the elementary stream
};
CodecName codecOf(int32_t streamType);

// One open file: the instance, its file information and stream records.
class OpenFile {
 public:
  ~OpenFile();
  // Returns false when the library refuses (its messages are already on stderr).
  bool open(const std::string& path);
  mp4dmux_instance* instance() const { return instance_; }
  const file_info_struct& info() const { return info_; }
  const std::vector<stream_info_struct>& streams() const { return streams_; }
  const std::string& path() const { return path_; }

 private:
  mp4dmux_instance* instance_ = nullptr;
  file_info_struct info_{};
  std::vector<stream_info_struct> streams_;
  std::string path_;
};

// What a stream's bufstream receives: the bytes of a unit, then its description.
struct UnitHandler {
  std::function<bool(int stream, const uint8_t* data, uint32_t length)> bytes;  // false: refuse
  std::function<void(int stream, const unit_info_struct& unit)> unit;
};

// A bufstream for one stream. The table must stay first: the library hands it back to us.
struct HostBufstream {
  bufstream_struct table{};
  int stream = 0;
  UnitHandler* handler = nullptr;
  uint64_t unitBytes = 0;  // bytes since the last unit description
};

void initBufstream(HostBufstream& bs, int stream, UnitHandler* handler);

// Parser options shared by the subcommands that deliver data.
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
