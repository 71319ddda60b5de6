// A file opened through the C interface with its catalogue read, and every stream pushed into
// capture bufstreams on demand: the common frame of the tests that compare whole deliveries.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mp4demux.h"
#include "support/test_host.h"

namespace mp4demux::test {

struct OpenedFile {
  TestHost host;
  mp4dmux_instance* inst = nullptr;
  int opened = 1;  // mp4DemuxOpen's result
  file_info_struct file{};
  std::vector<stream_info_struct> streams;
  int parser = 0;  // 0 until attachAll
  std::vector<std::unique_ptr<CaptureBufstream>> captures;

  // Opens `path` (a full path) with these extensions and reads the catalogue.
  OpenedFile(const std::string& path, uint8_t extensions);
  ~OpenedFile();
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;

  // Creates one parser (start codes for AVC and HEVC as asked) and a capture for every stream;
  // only the first call does anything.
  void attachAll(bool startCodes = false);
  // attachAll, then pushes until the end of the data.
  void pushAll(bool startCodes = false);
  // The index of the stream with this track id, or -1.
  int byTrack(uint32_t id) const;
};

}  // namespace mp4demux::test
