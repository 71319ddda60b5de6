#include "test_host.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mp4demux::test {
namespace {

TestHost* g_current = nullptr;

std::string formatMessage(const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  std::string out(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  std::vsnprintf(out.data(), out.size() + 1, format, again);
  va_end(again);
  return out;
}

template <typename Fn>
void* asPointer(Fn fn) {
  return reinterpret_cast<void*>(fn);
}

}  // namespace

TestHost::TestHost() : served_{"malloc_ex", "free_ex", "err_printf_ex", "wrn_printf_ex", "inf_printf_ex"} {
  g_current = this;
}

TestHost::~TestHost() {
  if (g_current == this) g_current = nullptr;
  // Whatever a test leaked goes back to the C library (the test reports the leak itself).
  for (auto& [p, size] : live_) std::free(p);
}

void TestHost::serveOnly(const std::vector<std::string>& names) {
  served_ = names;
}
void TestHost::makeCurrent() {
  g_current = this;
}

void* TestHost::getCallback(const char* name) {
  TestHost* host = g_current;
  if (host == nullptr || name == nullptr) return nullptr;
  if (std::find(host->served_.begin(), host->served_.end(), name) == host->served_.end()) return nullptr;
  const std::string n = name;
  if (n == "malloc_ex") return asPointer(&TestHost::hostMalloc);
  if (n == "free_ex") return asPointer(&TestHost::hostFree);
  if (n == "err_printf_ex") return asPointer(&TestHost::hostError);
  if (n == "wrn_printf_ex") return asPointer(&TestHost::hostWarning);
  if (n == "inf_printf_ex") return asPointer(&TestHost::hostInfo);
  return nullptr;
}

mp4dmux_instance* TestHost::create(const mp4dmux_settings* settings) {
  makeCurrent();
  return mp4DemuxNew(&TestHost::getCallback, this, settings);
}

void TestHost::failAllocation(uint64_t n) {
  failAt_ = n == 0 ? 0 : mallocCalls_ + n;
}

size_t TestHost::liveBytes() const {
  size_t total = 0;
  for (const auto& [p, size] : live_) total += size;
  return total;
}

void TestHost::clearMessages() {
  errors_.clear();
  warnings_.clear();
  infos_.clear();
}

void* TestHost::hostMalloc(void* user, size_t bytes) {
  auto* host = static_cast<TestHost*>(user);
  ++host->mallocCalls_;
  host->requested_.push_back(bytes);
  if (host->failAt_ != 0 && host->mallocCalls_ == host->failAt_) return nullptr;
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p != nullptr) {
    // Garbage, not zeros: the library must clear what it relies on.
    std::memset(p, 0xA5, bytes);
    host->live_[p] = bytes;
  }
  return p;
}

void TestHost::hostFree(void* user, void* p) {
  auto* host = static_cast<TestHost*>(user);
  ++host->freeCalls_;
  auto it = host->live_.find(p);
  if (it == host->live_.end()) {
    ++host->strayFrees_;
    return;
  }
  host->live_.erase(it);
  std::free(p);
}

void TestHost::store(void* user, std::vector<std::string> TestHost::*list, const char* format, va_list args) {
  auto* host = static_cast<TestHost*>(user);
  ++host->messageCalls_;
  (host->*list).push_back(formatMessage(format, args));
}

void TestHost::hostError(void* user, const char* format, ...) {
  va_list args;
  va_start(args, format);
  store(user, &TestHost::errors_, format, args);
  va_end(args);
}

void TestHost::hostWarning(void* user, const char* format, ...) {
  va_list args;
  va_start(args, format);
  store(user, &TestHost::warnings_, format, args);
  va_end(args);
}

void TestHost::hostInfo(void* user, const char* format, ...) {
  va_list args;
  va_start(args, format);
  store(user, &TestHost::infos_, format, args);
  va_end(args);
}

// ---- CaptureBufstream ----

namespace {

CaptureBufstream* captureOf(bufstream_struct* bs) {
  return reinterpret_cast<CaptureBufstream*>(bs);
}

uint32_t captureLevel(bufstream_struct* bs) {
  ++captureOf(bs)->otherCalls;
  return 0x7FFFFFFF;
}
uint8_t* captureRequest(bufstream_struct* bs, uint32_t) {
  ++captureOf(bs)->otherCalls;
  return nullptr;
}
uint32_t captureCommit(bufstream_struct* bs, uint32_t) {
  ++captureOf(bs)->otherCalls;
  return 0;
}
uint32_t captureCopy(bufstream_struct* bs, uint8_t* p, uint32_t n) {
  CaptureBufstream* c = captureOf(bs);
  ++c->copyCalls;
  const uint32_t take = n > c->shortBy ? n - c->shortBy : 0;
  c->bytes.insert(c->bytes.end(), p, p + take);
  return take;
}
uint32_t captureMaxRequest(bufstream_struct* bs) {
  ++captureOf(bs)->otherCalls;
  return 0;
}
int captureInfo(bufstream_struct* bs, uint32_t, uint32_t id, void* data, uint32_t size) {
  CaptureBufstream* c = captureOf(bs);
  ++c->infoCalls;
  c->infoIds.push_back(id);
  c->infoSizes.push_back(size);
  if (id == MP4DMUX_UNIT_INFO_ID && data != nullptr && size == sizeof(unit_info_struct)) {
    unit_info_struct u;
    std::memcpy(&u, data, sizeof(u));
    c->units.push_back(u);
  }
  return 0;
}
void captureWord7(bufstream_struct* bs) {
  ++captureOf(bs)->otherCalls;
}

}  // namespace

CaptureBufstream::CaptureBufstream() {
  std::memset(&table, 0, sizeof(table));
  table.level = captureLevel;
  table.request = captureRequest;
  table.commit = captureCommit;
  table.copy = captureCopy;
  table.max_request = captureMaxRequest;
  table.info = captureInfo;
  table.reserved7 = captureWord7;
}

// ---- HostFiles ----

HostFiles::~HostFiles() {
  for (auto& [handle, f] : files_) std::fclose(static_cast<std::FILE*>(f.file));
}

void HostFiles::install(mp4dmux_settings& settings, uint64_t fileSize) {
  settings.use_file_callbacks = 1;
  settings.file_open = &HostFiles::open;
  settings.file_open_w = &HostFiles::openW;
  settings.file_seek = &HostFiles::seek;
  settings.file_read = &HostFiles::read;
  settings.file_close = &HostFiles::close;
  settings.file_context = this;
  settings.file_size = fileSize;
}

int HostFiles::openName(const std::string& name) {
  openedNames.push_back(name);
  if (failOpen) return -1;
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (f == nullptr) return -1;
  const int handle = nextHandle_++;
  files_[handle] = Open{f, 0};
  return handle;
}

int HostFiles::open(void* ctx, const char* name) {
  auto* self = static_cast<HostFiles*>(ctx);
  ++self->openCalls;
  return self->openName(name);
}

int HostFiles::openW(void* ctx, const uint16_t* name) {
  auto* self = static_cast<HostFiles*>(ctx);
  ++self->openWCalls;
  return self->openName(fromUtf16(name));
}

int HostFiles::seek(void* ctx, int handle, uint32_t low, uint32_t high) {
  auto* self = static_cast<HostFiles*>(ctx);
  ++self->seekCalls;
  auto it = self->files_.find(handle);
  if (self->failSeek || it == self->files_.end()) return -1;
  const uint64_t pos = (static_cast<uint64_t>(high) << 32) | low;
  if (fseeko(static_cast<std::FILE*>(it->second.file), static_cast<off_t>(pos), SEEK_SET) != 0) return -1;
  it->second.position = pos;
  return 0;
}

int HostFiles::read(void* ctx, int handle, uint8_t* dst, uint32_t count) {
  auto* self = static_cast<HostFiles*>(ctx);
  ++self->readCalls;
  auto it = self->files_.find(handle);
  if (self->failRead || it == self->files_.end()) return -1;
  uint32_t want = count;
  if (self->readLimit >= 0 && want > static_cast<uint64_t>(self->readLimit))
    want = static_cast<uint32_t>(self->readLimit);
  const size_t got = std::fread(dst, 1, want, static_cast<std::FILE*>(it->second.file));
  it->second.position += got;
  self->bytesRead += got;
  self->highestByteRead = std::max(self->highestByteRead, it->second.position);
  return static_cast<int>(got);
}

void HostFiles::close(void* ctx, int handle) {
  auto* self = static_cast<HostFiles*>(ctx);
  ++self->closeCalls;
  auto it = self->files_.find(handle);
  if (it == self->files_.end()) return;
  std::fclose(static_cast<std::FILE*>(it->second.file));
  self->files_.erase(it);
}

int addCapture(mp4dmux_instance* instance, int parser, int stream, CaptureBufstream& bs) {
  mp4dmux_stream_settings s{};
  s.stream_number = stream;
  s.info_bs = bs.bs();
  return mp4DemuxAddStream(instance, parser, &s);
}

mp4dmux_settings fileModeSettings() {
  mp4dmux_settings s;
  std::memset(&s, 0, sizeof(s));
  return s;
}

std::vector<uint16_t> toUtf16(const std::string& utf8) {
  std::vector<uint16_t> out;
  for (size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    uint32_t c = 0;
    size_t n = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b >> 5) == 0x6) {
      c = b & 0x1F;
      n = 2;
    } else if ((b >> 4) == 0xE) {
      c = b & 0x0F;
      n = 3;
    } else {
      c = b & 0x07;
      n = 4;
    }
    for (size_t k = 1; k < n && i + k < utf8.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += n;
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<uint16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<uint16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<uint16_t>(c));
    }
  }
  out.push_back(0);
  return out;
}

std::string fromUtf16(const uint16_t* wide) {
  std::string out;
  for (size_t i = 0; wide[i] != 0; ++i) {
    uint32_t c = wide[i];
    if (c >= 0xD800 && c <= 0xDBFF && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00u);
      ++i;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace mp4demux::test
