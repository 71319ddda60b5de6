#include "host.h"

#include <unistd.h>

#include <cstdarg>
#include <cstring>

namespace mp4tool {
namespace {

std::string formatMessage(const char* format, va_list args) {
  char buffer[1024];
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  if (n < 0) return format;
  return std::string(buffer, static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1);
}

void onLibraryError(void* user, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = formatMessage(format, args);
  va_end(args);
  if (user) static_cast<Report*>(user)->libraryError(text.c_str());
}

void onLibraryWarning(void* user, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = formatMessage(format, args);
  va_end(args);
  if (user) static_cast<Report*>(user)->libraryWarning(text.c_str());
}

}  // namespace

void* lookUpCallback(const char* name) {
  // Allocation stays with the library's default (the C library); information messages are not shown.
  if (std::strcmp(name, "err_printf_ex") == 0) return reinterpret_cast<void*>(&onLibraryError);
  if (std::strcmp(name, "wrn_printf_ex") == 0) return reinterpret_cast<void*>(&onLibraryWarning);
  return nullptr;
}

// Stream types: video from 1, audio from 33 (MP4DMUX_STREAM_AAC), timed text from 65.
constexpr int32_t kFirstTextType = 65;

bool isVideo(int32_t type) { return type < MP4DMUX_STREAM_AAC; }
bool isAudio(int32_t type) { return type >= MP4DMUX_STREAM_AAC && type < kFirstTextType; }
const char* kindOf(int32_t type) { return type >= kFirstTextType ? "text" : isAudio(type) ? "audio" : "video"; }

bool isSplitList(const std::string& path) {
  if (path.size() < 4) return false;
  const std::string tail = path.substr(path.size() - 4);
  return tail == ".mzl" || tail == ".MZL";
}

OpenFile::~OpenFile() {
  if (instance_) mp4DemuxFree(instance_);
}

bool OpenFile::open() {
  if (!checkInput(report_)) return false;
  mp4dmux_settings settings{};
  settings.extensions = MP4DMUX_EXT_ALL;  // the tool reads everything the library can, for every command
  instance_ = mp4DemuxNew(&lookUpCallback, &report_, &settings);
  if (!instance_) {
    report_.error("unable to create a demuxer instance");
    return false;
  }
  if (mp4DemuxOpen(instance_, nullptr, path().c_str()) != 0) return false;
  if (mp4DemuxGetFileInfo(instance_, &info_) != 0) return false;
  streams_.resize(static_cast<size_t>(info_.num_streams > 0 ? info_.num_streams : 0));
  for (size_t i = 0; i < streams_.size(); ++i) {
    if (mp4DemuxGetStreamInfo(instance_, &streams_[i], static_cast<int32_t>(i)) != 0) return false;
  }
  return true;
}

namespace {

HostBufstream* self(bufstream_struct* bs) { return reinterpret_cast<HostBufstream*>(bs); }

uint32_t bsCopy(bufstream_struct* bs, uint8_t* p, uint32_t count) {
  HostBufstream* h = self(bs);
  if (count) h->pending.insert(h->pending.end(), p, p + count);
  return count;
}

int bsInfo(bufstream_struct* bs, uint32_t, uint32_t id, void* data, uint32_t size) {
  HostBufstream* h = self(bs);
  if (id != MP4DMUX_UNIT_INFO_ID || !data || size < sizeof(unit_info_struct)) return -1;
  unit_info_struct unit;
  std::memcpy(&unit, data, sizeof unit);
  if (h->handler && *h->handler) (*h->handler)(h->stream, unit, h->pending);
  h->pending.clear();
  return 0;
}

uint32_t bsZero(bufstream_struct*) { return 0; }

}  // namespace

void initBufstream(HostBufstream& bs, int stream, UnitHandler* handler) {
  bs.table = bufstream_struct{};
  bs.table.level = &bsZero;
  bs.table.max_request = &bsZero;
  bs.table.copy = &bsCopy;
  bs.table.info = &bsInfo;
  bs.table.writer = 1;
  bs.stream = stream;
  bs.handler = handler;
  bs.pending.clear();
}

mp4dmux_parser_settings parserSettings(const DeliveryOptions& options) {
  mp4dmux_parser_settings s{};
  s.buffer_size = options.bufferSize;
  s.pull_mode = options.pull ? 1 : 0;
  s.adts_headers = options.adts ? 1 : 0;
  s.avc_start_codes = options.annexb ? 1 : 0;
  s.amr_file_header = options.amrHeader ? 1 : 0;
  return s;
}

Progress::Progress(uint64_t total)
    : total_(total), enabled_(total >= (64u << 20) && isatty(STDERR_FILENO) != 0) {}

Progress::~Progress() {
  if (enabled_ && lastPercent_ >= 0) std::fputc('\n', stderr);
}

void Progress::advance(uint64_t bytes) {
  if (!enabled_ || total_ == 0) return;
  done_ += bytes;
  const int percent = static_cast<int>(done_ >= total_ ? 100 : done_ * 100 / total_);
  if (percent == lastPercent_) return;
  lastPercent_ = percent;
  constexpr int kWidth = 40;
  const int filled = percent * kWidth / 100;
  std::fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "########################################",
               kWidth - filled, "", percent);
  std::fflush(stderr);
}

}  // namespace mp4tool
