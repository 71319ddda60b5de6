#include "support/opened_file.h"

#include <gtest/gtest.h>

#include "support/test_data.h"

namespace mp4demux::test {

OpenedFile::OpenedFile(const std::string& path, uint8_t extensions) {
  mp4dmux_settings s = fileModeSettings();
  s.extensions = extensions;
  inst = host.create(s);
  opened = mp4DemuxOpen(inst, nullptr, path.c_str());
  if (opened != 0) return;
  EXPECT_EQ(mp4DemuxGetFileInfo(inst, &file), 0);
  for (int32_t i = 0; i < file.num_streams; ++i) {
    stream_info_struct si{};
    EXPECT_EQ(mp4DemuxGetStreamInfo(inst, &si, i), 0);
    streams.push_back(si);
  }
}

OpenedFile::~OpenedFile() { mp4DemuxFree(inst); }

void OpenedFile::attachAll(bool startCodes) {
  if (parser != 0 || opened != 0) return;
  mp4dmux_parser_settings ps{};
  ps.avc_start_codes = startCodes ? 1 : 0;
  parser = mp4DemuxNewParser(inst, &ps);
  EXPECT_GT(parser, 0);
  for (size_t i = 0; i < streams.size(); ++i) {
    captures.push_back(std::make_unique<CaptureBufstream>());
    EXPECT_EQ(addCapture(inst, parser, static_cast<int>(i), *captures.back()), 0);
  }
}

void OpenedFile::pushAll(bool startCodes) {
  attachAll(startCodes);
  if (parser <= 0) return;
  int guard = 0;
  while (mp4DemuxPush(inst, parser) > 0 && ++guard < 1000000) {
  }
}

int OpenedFile::byTrack(uint32_t id) const {
  for (size_t i = 0; i < streams.size(); ++i)
    if (streams[i].track_id == id) return static_cast<int>(i);
  return -1;
}

}  // namespace mp4demux::test
