// File access primitives of a parser. Each chooses, in this order: the host's file callbacks
// (use_file_callbacks), the stream callbacks (stream mode), or the C library with 64-bit positions.
#define _FILE_OFFSET_BITS 64  // 64-bit off_t on 32-bit hosts as well

#include "parsers/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <new>

#include "api/instance.h"
#include "api/messages.h"
#include "io/checked.h"
#include "parsers/parser_context.h"

namespace mp4demux {

static_assert(sizeof(off_t) == 8, "file positions must be 64-bit");

size_t wideLength(const uint16_t* name) {
  size_t n = 0;
  while (name[n] != 0) ++n;
  return n;
}

TextConversion convertUtf8ToUtf16(const char* in, size_t count, uint16_t* out, size_t room, size_t* written) {
  size_t o = 0;
  size_t i = 0;
  *written = 0;
  while (i < count) {
    const auto lead = static_cast<uint8_t>(in[i]);
    uint32_t cp = 0;
    size_t extra = 0;
    if (lead < 0x80) {
      cp = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {  // 0xC0 and 0xC1 could only start overlong forms
      cp = lead & 0x1Fu;
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      cp = lead & 0x0Fu;
      extra = 2;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      cp = lead & 0x07u;
      extra = 3;
    } else {
      return TextConversion::kInvalid;
    }
    if (count - i - 1 < extra) return TextConversion::kInvalid;
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<uint8_t>(in[i + k]);
      if ((next & 0xC0u) != 0x80u) return TextConversion::kInvalid;
      cp = cp << 6 | (next & 0x3Fu);
    }
    if (extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return TextConversion::kInvalid;
    if (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) return TextConversion::kInvalid;
    i += extra + 1;
    const size_t units = cp >= 0x10000 ? 2 : 1;
    if (room - o < units) return TextConversion::kTooLong;
    if (units == 2) {
      out[o++] = static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out[o++] = static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out[o++] = static_cast<uint16_t>(cp);
    }
  }
  *written = o;
  return TextConversion::kOk;
}

TextConversion convertUtf16ToUtf8(const uint16_t* in, size_t count, char* out, size_t room, size_t* written) {
  size_t o = 0;
  *written = 0;
  for (size_t i = 0; i < count; ++i) {
    uint32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= count || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return TextConversion::kInvalid;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00u);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return TextConversion::kInvalid;
    }
    const size_t bytes = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (room - o < bytes) return TextConversion::kTooLong;
    switch (bytes) {
      case 1:
        out[o++] = static_cast<char>(cp);
        break;
      case 2:
        out[o++] = static_cast<char>(0xC0 | (cp >> 6));
        out[o++] = static_cast<char>(0x80 | (cp & 0x3F));
        break;
      case 3:
        out[o++] = static_cast<char>(0xE0 | (cp >> 12));
        out[o++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[o++] = static_cast<char>(0x80 | (cp & 0x3F));
        break;
      default:
        out[o++] = static_cast<char>(0xF0 | (cp >> 18));
        out[o++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out[o++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[o++] = static_cast<char>(0x80 | (cp & 0x3F));
        break;
    }
  }
  *written = o;
  return TextConversion::kOk;
}

std::unique_ptr<char[]> utf16ToUtf8(const uint16_t* name) {
  const size_t units = wideLength(name);
  // Every unit becomes at most 3 bytes (a surrogate pair, two units, becomes 4).
  const size_t room = units * 3;
  std::unique_ptr<char[]> out(new (std::nothrow) char[room + 1]);
  if (!out) return nullptr;
  size_t written = 0;
  if (convertUtf16ToUtf8(name, units, out.get(), room, &written) != TextConversion::kOk) return nullptr;
  out[written] = '\0';
  return out;
}

bool queryNarrowSize(const char* name, uint64_t* size) {
  struct stat st;
  if (name == nullptr || ::stat(name, &st) != 0 || st.st_size < 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool queryWideSize(const uint16_t* name, uint64_t* size) {
  if (name == nullptr) return false;
  const std::unique_ptr<char[]> utf8 = utf16ToUtf8(name);
  return utf8 && queryNarrowSize(utf8.get(), size);
}

bool querySize(const FileEntry& part, uint64_t* size) {
  return part.wide_ ? queryWideSize(part.wideName(), size) : queryNarrowSize(part.narrowName(), size);
}

namespace {

// C library handles are stored as descriptor + 1: descriptor 0 is valid, handle 0 means none.
int toHandle(int fd) {
  return fd + 1;
}
int toDescriptor(int handle) {
  return handle - 1;
}

int openWithCallbacks(DemuxInstance& inst, const FileEntry& part) {
  const mp4dmux_settings& s = inst.settings_;
  int handle = -1;
  if (part.wide_) {
    if (s.file_open_w != nullptr) handle = s.file_open_w(s.file_context, part.wideName());
  } else {
    if (s.file_open != nullptr) handle = s.file_open(s.file_context, part.narrowName());
  }
  // Handle 0 stands for "no file" here, so a host answering 0 (or any negative value) has not
  // given us a file we could later close; treat it as the failure it would turn into.
  if (handle <= 0) {
    inst.report(msg::kOpenInput);
    return -1;
  }
  return handle;
}

int openWithLibrary(DemuxInstance& inst, const FileEntry& part) {
  std::unique_ptr<char[]> converted;
  const char* name = part.narrowName();
  if (part.wide_) {
    converted = utf16ToUtf8(part.wideName());
    name = converted.get();
  }
  int fd = -1;
  if (name != nullptr) {
    do {
      fd = ::open(name, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
  }
  if (fd < 0 || fd == INT_MAX) {
    if (fd >= 0) ::close(fd);
    // A wide name is reported in the UTF-8 form it was opened by.
    inst.report(msg::kOpenNamed, name != nullptr ? name : "");
    return -1;
  }
#if defined(POSIX_FADV_SEQUENTIAL)
  static_cast<void>(::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL));
#endif
  return toHandle(fd);
}

}  // namespace

int openPart(ParserContext& parser, int32_t index) {
  DemuxInstance& inst = *parser.owner_;
  if (inst.streamMode()) return 0;
  if (index < 0 || index >= inst.fileCount_ || inst.files_ == nullptr) return 1;
  const FileEntry& part = inst.files_[index];
  const int handle = inst.useFileCallbacks() ? openWithCallbacks(inst, part) : openWithLibrary(inst, part);
  if (handle < 0) return 1;
  parser.fileHandle_ = handle;
  parser.filePosition_ = 0;
  if (parser.buffer_ != nullptr) parser.buffer_->windowPosition_ = -1;
  parser.currentPart_ = index;
  return 0;
}

void closePart(ParserContext& parser) {
  DemuxInstance& inst = *parser.owner_;
  if (inst.streamMode() || parser.fileHandle_ == 0) return;
  if (inst.useFileCallbacks()) {
    if (inst.settings_.file_close != nullptr)
      inst.settings_.file_close(inst.settings_.file_context, parser.fileHandle_);
  } else {
    ::close(toDescriptor(parser.fileHandle_));
  }
  parser.fileHandle_ = 0;
}

bool seekPart(ParserContext& parser, uint64_t offset) {
  DemuxInstance& inst = *parser.owner_;
  const mp4dmux_settings& s = inst.settings_;
  const uint32_t low = wrapToUint32(offset);
  const uint32_t high = static_cast<uint32_t>(offset >> 32);
  if (inst.useFileCallbacks())
    return s.file_seek != nullptr && s.file_seek(s.file_context, parser.fileHandle_, low, high) == 0;
  if (inst.streamMode()) return s.stream_seek != nullptr && s.stream_seek(s.stream_context, low, high) == 0;
  if (parser.fileHandle_ == 0 || offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
  // The library's own reads give their position (one call per read, not a seek and a read).
  parser.filePosition_ = offset;
  return true;
}

uint32_t readPart(ParserContext& parser, uint8_t* dst, uint32_t count) {
  DemuxInstance& inst = *parser.owner_;
  const mp4dmux_settings& s = inst.settings_;
  int got = 0;
  if (inst.useFileCallbacks()) {
    if (s.file_read != nullptr) got = s.file_read(s.file_context, parser.fileHandle_, dst, count);
  } else if (inst.streamMode()) {
    if (s.stream_read != nullptr) got = s.stream_read(s.stream_context, dst, count);
  } else {
    if (parser.fileHandle_ == 0) return 0;
    // A regular file gives fewer bytes only at its end; loop over interrupted or short reads.
    uint32_t total = 0;
    while (total < count) {
      if (parser.filePosition_ > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) break;
      const ssize_t n = ::pread(toDescriptor(parser.fileHandle_), dst + total, count - total,
                                static_cast<off_t>(parser.filePosition_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      total += static_cast<uint32_t>(n);
      parser.filePosition_ += static_cast<uint64_t>(n);
    }
    return total;
  }
  if (got <= 0) return 0;
  // A host answering more than it was asked for would make us use bytes beyond the buffer.
  return static_cast<uint32_t>(got) > count ? count : static_cast<uint32_t>(got);
}

}  // namespace mp4demux
