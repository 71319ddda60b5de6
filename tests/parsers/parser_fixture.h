// Shared pieces of the parser tests: an instance with one of the committed files open, parser
// settings, pushing to the end, and the reference bytes of a stream taken from the file itself.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mp4demux.h"
#include "support/test_data.h"
#include "support/test_host.h"

namespace mp4demux::test {

struct ParserOptions {
  uint32_t bufferSize = 0;
  bool pull = false;
  bool adts = false;
  bool avcStartCodes = false;
  bool amrHeader = false;
};

inline mp4dmux_parser_settings parserSettings(const ParserOptions& o = {}) {
  mp4dmux_parser_settings s{};
  s.buffer_size = o.bufferSize;
  s.pull_mode = o.pull ? 1 : 0;
  s.adts_headers = o.adts ? 1 : 0;
  s.avc_start_codes = o.avcStartCodes ? 1 : 0;
  s.amr_file_header = o.amrHeader ? 1 : 0;
  return s;
}

// A test host with one instance on which `file` (in tests/data) is open.
class OpenFileTest : public ::testing::Test {
 protected:
  void openFile(const char* file, mp4dmux_settings settings = fileModeSettings()) {
    instance_ = host_.create(settings);
    ASSERT_NE(instance_, nullptr);
    path_ = dataPath(file);
    ASSERT_EQ(mp4DemuxOpen(instance_, nullptr, path_.c_str()), 0) << file;
    ASSERT_EQ(mp4DemuxGetFileInfo(instance_, &fileInfo_), 0);
    host_.clearMessages();
  }
  void TearDown() override {
    if (instance_ != nullptr) mp4DemuxFree(instance_);
    EXPECT_EQ(host_.liveAllocations(), 0u) << "allocations left behind";
    EXPECT_EQ(host_.strayFrees(), 0u);
  }

  int newParser(const ParserOptions& o = {}) {
    const mp4dmux_parser_settings s = parserSettings(o);
    return mp4DemuxNewParser(instance_, &s);
  }
  int addStream(int parser, int stream, CaptureBufstream& bs) {
    return addCapture(instance_, parser, stream, bs);
  }
  // Pushes until 0 or -1; the last result. Fails the test beyond `limit` pushes.
  int pushToEnd(int parser, int limit = 1000000) {
    for (int i = 0; i < limit; ++i) {
      const int r = mp4DemuxPush(instance_, parser);
      if (r <= 0) return r;
    }
    ADD_FAILURE() << "no end after " << limit << " pushes";
    return -2;
  }
  stream_info_struct streamInfo(int stream) {
    stream_info_struct info{};
    EXPECT_EQ(mp4DemuxGetStreamInfo(instance_, &info, stream), 0);
    return info;
  }
  std::vector<std::string> errors() const { return host_.errors(); }

  TestHost host_;
  mp4dmux_instance* instance_ = nullptr;
  std::string path_;
  file_info_struct fileInfo_{};
};

// The samples of one stream, back to back in decoding order, read from the file at the offsets
// ffprobe lists: what a parser delivers without any conversion.
inline std::vector<uint8_t> rawSamples(const char* file, int stream) {
  const std::vector<uint8_t> bytes = readFile(dataPath(file));
  std::vector<uint8_t> out;
  for (const FfprobePacket& p : packetsOfStream(readPackets(file), stream)) {
    if (!p.pos || *p.pos + p.size > bytes.size()) {
      ADD_FAILURE() << file << ": packet without a usable position";
      return {};
    }
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(*p.pos),
               bytes.begin() + static_cast<std::ptrdiff_t>(*p.pos + p.size));
  }
  return out;
}

}  // namespace mp4demux::test
