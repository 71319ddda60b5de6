// Reading a split-file list into the instance's file list.
#define _FILE_OFFSET_BITS 64  // a list on a large-file system opens on 32-bit hosts as well

#include "api/split_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "api/instance.h"
#include "api/messages.h"
#include "io/checked.h"
#include "parsers/file_access.h"

namespace mp4demux {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using ListFile = std::unique_ptr<std::FILE, FileCloser>;

// The buffers of one list reading: too large for the stack, and only needed during the open.
struct ListWork {
  char narrowLine[kListLineRoom + 1];
  uint16_t wideLine[kListLineRoom + 1];
  union {
    char narrow[kMaxNameLength + 1];
    uint16_t wide[kMaxNameLength + 1];
  } name;
};

// Opens the list read-only by the name the host gave, used as written (a wide name is opened by
// its UTF-8 form). On POSIX text and binary mode read the same bytes. The list is always read
// from the file system: the host's file callbacks serve the parts, whose sizes they also fix.
ListFile openList(const DemuxInstance& inst) {
  std::unique_ptr<char[]> converted;
  const char* name = inst.fileName_.narrow;
  if (inst.wideName_) {
    converted = utf16ToUtf8(inst.fileName_.wide);
    name = converted.get();
    if (name == nullptr) return nullptr;
  }
  int fd = -1;
  do {
    fd = ::open(name, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) {
    ::close(fd);
    return nullptr;
  }
  return ListFile(f);
}

bool restart(std::FILE* f) {
  std::clearerr(f);
  return std::fseek(f, 0, SEEK_SET) == 0;
}

// One code unit of the list: a byte, or a 16-bit little-endian unit (a lone last byte is no unit).
bool nextUnit(std::FILE* f, char* c) {
  const int b = std::getc(f);
  if (b == EOF) return false;
  *c = static_cast<char>(b);
  return true;
}
bool nextUnit(std::FILE* f, uint16_t* c) {
  const int lo = std::getc(f);
  if (lo == EOF) return false;
  const int hi = std::getc(f);
  if (hi == EOF) return false;
  *c = static_cast<uint16_t>(lo | hi << 8);
  return true;
}

enum class Line { kEnd, kRead, kTooLong };

// Reads one line, its '\n' included, into `line` (kListLineRoom units and a terminator) and gives
// its length as text, up to its first NUL. A line longer than the room is kTooLong, unless
// `cutLongLine` (the header line, whose rest is ignored anyway): then the rest is skipped.
template <typename Char>
Line readLine(std::FILE* f, Char* line, size_t* length, bool cutLongLine) {
  size_t n = 0;
  bool any = false;
  bool overflow = false;
  Char c{};
  while (nextUnit(f, &c)) {
    any = true;
    if (n < kListLineRoom)
      line[n++] = c;
    else
      overflow = true;
    if (c == '\n' || (overflow && !cutLongLine)) break;
  }
  line[n] = 0;
  if (!any) return Line::kEnd;
  if (overflow && !cutLongLine) return Line::kTooLong;
  size_t text = 0;
  while (text < n && line[text] != 0) ++text;
  *length = text;
  return Line::kRead;
}

template <typename Char>
bool startsWithHeader(const Char* line, size_t length) {
  static constexpr char kHeader[] = "XMP4";
  if (length < 4) return false;
  for (size_t i = 0; i < 4; ++i)
    if (line[i] != static_cast<Char>(kHeader[i])) return false;
  return true;
}

template <typename Char>
bool hasFolderSeparator(const Char* line, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (line[i] == '\\' || line[i] == '/') return true;
  return false;
}

// The list file's folder, as a length of its name: up to and including the last '\', else the
// last '/', else nothing.
template <typename Char>
size_t folderLength(const Char* name) {
  size_t backslash = 0;
  size_t slash = 0;
  for (size_t i = 0; name[i] != 0; ++i) {
    if (name[i] == '\\') backslash = i + 1;
    if (name[i] == '/') slash = i + 1;
  }
  return backslash != 0 ? backslash : slash;
}

// Cuts a part line at its last ';': the terminator and everything after it (a carriage return and
// the line end included) go. A line without ';' keeps everything, its line end too.
template <typename Char>
size_t cutAtTerminator(const Char* line, size_t length) {
  for (size_t i = length; i > 0; --i)
    if (line[i - 1] == ';') return i - 1;
  return length;
}

// The part name in the encoding of the list file's own name: its folder (the first `folder` units
// of that name), then the line's name converted where the encodings differ.
template <typename Char>
TextConversion assembleName(const DemuxInstance& inst, size_t folder, const Char* line, size_t length,
                            ListWork& work) {
  constexpr bool kWideList = sizeof(Char) == sizeof(uint16_t);
  const size_t room = kMaxNameLength - folder;  // the folder comes from a name of at most that length
  size_t written = 0;
  TextConversion result = TextConversion::kOk;
  if (inst.wideName_) {
    uint16_t* out = work.name.wide;
    std::memcpy(out, inst.fileName_.wide, folder * sizeof(uint16_t));
    if constexpr (kWideList) {
      result = length > room ? TextConversion::kTooLong : TextConversion::kOk;
      if (result == TextConversion::kOk) std::memcpy(out + folder, line, length * sizeof(uint16_t));
      written = length;
    } else {
      result = convertUtf8ToUtf16(line, length, out + folder, room, &written);
    }
    if (result == TextConversion::kOk) out[folder + written] = 0;
  } else {
    char* out = work.name.narrow;
    std::memcpy(out, inst.fileName_.narrow, folder);
    if constexpr (kWideList) {
      result = convertUtf16ToUtf8(line, length, out + folder, room, &written);
    } else {
      result = length > room ? TextConversion::kTooLong : TextConversion::kOk;
      if (result == TextConversion::kOk) std::memcpy(out + folder, line, length);
      written = length;
    }
    if (result == TextConversion::kOk) out[folder + written] = '\0';
  }
  return result;
}

enum class PartLine { kEnd, kLine, kFailed };

// The next line that names a part: one of non-zero length as text. Lines of length 0 are skipped,
// when counting and when adding alike, so every added part has its counted place. A line longer
// than a name can be would be cut into pieces that each look like a name: the list is refused
// (kFailed, reported).
template <typename Char>
PartLine nextPartLine(DemuxInstance& inst, std::FILE* f, Char* line, size_t* length) {
  for (;;) {
    const Line r = readLine(f, line, length, false);
    if (r == Line::kEnd) return PartLine::kEnd;
    if (r == Line::kTooLong) {
      inst.report(msg::kFilenameLength);
      return PartLine::kFailed;
    }
    if (*length != 0) return PartLine::kLine;
  }
}

// Counts the part lines after the header, allocates the list and adds every part. The file stands
// right after the header line. 0 / 1.
template <typename Char>
int readParts(DemuxInstance& inst, std::FILE* f, Char* line, ListWork& work, size_t folder) {
  uint64_t entries = 0;
  for (;;) {
    size_t length = 0;
    const PartLine r = nextPartLine(inst, f, line, &length);
    if (r == PartLine::kFailed) return 1;
    if (r == PartLine::kEnd) break;
    // Names written with a folder are taken as they stand, all of them.
    if (entries == 0 && hasFolderSeparator(line, length)) folder = 0;
    ++entries;
  }
  if (entries == 0) return 1;

  // A count beyond what the list can index, or a block size beyond size_t, is an allocation that
  // cannot succeed.
  const std::optional<int32_t> count = checkedNarrow<int32_t>(entries);
  const std::optional<size_t> bytes =
      count ? checkedMul<size_t>(static_cast<size_t>(*count), sizeof(FileEntry)) : std::nullopt;
  inst.files_ = bytes ? static_cast<FileEntry*>(inst.allocate(*bytes)) : nullptr;
  if (inst.files_ == nullptr) {
    inst.report(msg::kFileListMemory);
    return 1;
  }
  std::memset(static_cast<void*>(inst.files_), 0, *bytes);
  inst.fileCapacity_ = *count;
  inst.fileCount_ = 0;

  size_t skipped = 0;
  if (!restart(f) || readLine(f, line, &skipped, true) == Line::kEnd) {
    inst.report(msg::kMzlNotFound);
    return 1;
  }
  // Only as many parts as were counted: a list that grew meanwhile adds no more.
  while (inst.fileCount_ < inst.fileCapacity_) {
    size_t length = 0;
    const PartLine r = nextPartLine(inst, f, line, &length);
    if (r == PartLine::kFailed) return 1;
    if (r == PartLine::kEnd) break;
    length = cutAtTerminator(line, length);
    switch (assembleName(inst, folder, line, length, work)) {
      case TextConversion::kOk:
        break;
      case TextConversion::kTooLong:  // folder and name do not fit into a name
        inst.report(msg::kFilenameLength);
        return 1;
      case TextConversion::kInvalid:  // the name cannot be had in the encoding it must take
        inst.report(msg::kMzlInvalid);
        return 1;
    }
    const void* name = inst.wideName_ ? static_cast<const void*>(work.name.wide)
                                      : static_cast<const void*>(work.name.narrow);
    if (addPart(inst, name, inst.wideName_ != 0, true) != 0) return 1;
  }
  return inst.fileCount_ == 0 ? 1 : 0;
}

}  // namespace

int buildSplitList(DemuxInstance& inst) {
  const size_t folder = inst.wideName_ ? folderLength(inst.fileName_.wide) : folderLength(inst.fileName_.narrow);
  const ListFile file = openList(inst);
  if (!file) {
    inst.report(msg::kMzlNotFound);
    return 1;
  }
  // Without room to read the lines there is no list to build: the list's own message.
  const std::unique_ptr<ListWork> work(new (std::nothrow) ListWork);
  if (!work) {
    inst.report(msg::kFileListMemory);
    return 1;
  }
  size_t length = 0;
  if (readLine(file.get(), work->narrowLine, &length, true) == Line::kEnd) {
    inst.report(msg::kMzlInvalid);
    return 1;
  }
  if (startsWithHeader(work->narrowLine, length))
    return readParts(inst, file.get(), work->narrowLine, *work, folder);

  // Not 8-bit text: try UTF-16LE. A byte-order mark is not "XMP4", so such a list is refused.
  if (!restart(file.get())) {
    inst.report(msg::kMzlNotFound);
    return 1;
  }
  if (readLine(file.get(), work->wideLine, &length, true) == Line::kEnd) {
    inst.report(msg::kMzlInvalid);
    return 1;
  }
  if (!startsWithHeader(work->wideLine, length)) return 1;
  return readParts(inst, file.get(), work->wideLine, *work, folder);
}

}  // namespace mp4demux
