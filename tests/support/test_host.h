// A host application for tests: the callback lookup with allocation counting and injected
// allocation failures, captured messages, bufstreams that record what they receive, and host file
// callbacks over real files that can be told to fail.
//
// get_callback has no context argument, so TestHost::getCallback serves the host that is
// "current" (the one whose create() or makeCurrent() ran last); the callbacks it hands out find
// their host through user_data.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mp4demux.h"

namespace mp4demux::test {

// A copy of a value: packed fields of the library's records must not bind to references, which
// the test macros take.
template <typename T>
T value(T v) {
  return v;
}

class TestHost {
 public:
  TestHost();
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  // The callbacks getCallback serves, by name (default: all five).
  void serveOnly(const std::vector<std::string>& names);
  void makeCurrent();
  static void* getCallback(const char* name);

  // mp4DemuxNew with this host (made current) as user data.
  mp4dmux_instance* create(const mp4dmux_settings* settings);
  mp4dmux_instance* create(const mp4dmux_settings& settings) { return create(&settings); }

  // ---- allocation ----
  // The n-th malloc_ex from now (1 = the next) returns null; 0 = never.
  void failAllocation(uint64_t n);
  uint64_t mallocCalls() const { return mallocCalls_; }
  uint64_t freeCalls() const { return freeCalls_; }
  size_t liveAllocations() const { return live_.size(); }
  size_t liveBytes() const;
  // Sizes of every malloc_ex request, in call order (failed ones included).
  const std::vector<size_t>& requestedSizes() const { return requested_; }
  // Forgets the live blocks without releasing them: for blocks the library released through the
  // C library's free because the host served malloc_ex but not free_ex.
  void forgetAllocations() { live_.clear(); }
  // Frees of pointers that malloc_ex did not hand out (or handed out and already freed).
  uint64_t strayFrees() const { return strayFrees_; }

  // ---- messages ----
  const std::vector<std::string>& errors() const { return errors_; }
  const std::vector<std::string>& warnings() const { return warnings_; }
  const std::vector<std::string>& infos() const { return infos_; }
  void clearMessages();
  // Calls of any callback (allocation, release or message) since the host was made.
  uint64_t callbackCalls() const { return mallocCalls_ + freeCalls_ + messageCalls_; }

 private:
  static void* hostMalloc(void* user, size_t bytes);
  static void hostFree(void* user, void* p);
  static void hostError(void* user, const char* format, ...);
  static void hostWarning(void* user, const char* format, ...);
  static void hostInfo(void* user, const char* format, ...);
  // Formats one message into `list` of the host behind `user`.
  static void store(void* user, std::vector<std::string> TestHost::*list, const char* format, va_list args);

  std::vector<std::string> served_;
  uint64_t mallocCalls_ = 0;
  uint64_t freeCalls_ = 0;
  uint64_t messageCalls_ = 0;
  uint64_t strayFrees_ = 0;
  uint64_t failAt_ = 0;  // absolute malloc call number that fails; 0 = none
  std::map<void*, size_t> live_;
  std::vector<size_t> requested_;
  std::vector<std::string> errors_;
  std::vector<std::string> warnings_;
  std::vector<std::string> infos_;
};

// A host bufstream that records the bytes and unit descriptions it receives. The table is the
// first member, so the table pointer the library passes back finds the object.
struct CaptureBufstream {
  bufstream_struct table;  // first member
  std::vector<uint8_t> bytes;
  std::vector<unit_info_struct> units;
  uint32_t shortBy = 0;  // copy takes this many bytes fewer than offered
  uint64_t copyCalls = 0;
  uint64_t infoCalls = 0;
  uint64_t otherCalls = 0;          // level, request, commit, max_request, word 7
  std::vector<uint32_t> infoIds;    // id of every info call
  std::vector<uint32_t> infoSizes;  // size of every info call

  CaptureBufstream();
  CaptureBufstream(const CaptureBufstream&) = delete;
  CaptureBufstream& operator=(const CaptureBufstream&) = delete;
  bufstream_struct* bs() { return &table; }
};

// Host file callbacks over real files (file_context = this object).
class HostFiles {
 public:
  HostFiles() = default;
  ~HostFiles();
  HostFiles(const HostFiles&) = delete;
  HostFiles& operator=(const HostFiles&) = delete;

  // Puts the five callbacks, this object as file_context and use_file_callbacks = 1 into settings.
  void install(mp4dmux_settings& settings, uint64_t fileSize);

  bool failOpen = false;   // open answers -1
  bool failSeek = false;   // seek answers -1
  bool failRead = false;   // read answers -1
  int64_t readLimit = -1;  // >= 0: no read gives more than this many bytes in one call

  uint64_t openCalls = 0, openWCalls = 0, seekCalls = 0, readCalls = 0, closeCalls = 0;
  uint64_t calls() const { return openCalls + openWCalls + seekCalls + readCalls + closeCalls; }
  std::vector<std::string> openedNames;  // narrow names, and wide names converted to UTF-8
  uint64_t highestByteRead = 0;          // end offset (exclusive) of the furthest read
  uint64_t bytesRead = 0;                // by every read
  size_t openHandles() const { return files_.size(); }

 private:
  static int open(void* ctx, const char* name);
  static int openW(void* ctx, const uint16_t* name);
  static int seek(void* ctx, int handle, uint32_t low, uint32_t high);
  static int read(void* ctx, int handle, uint8_t* dst, uint32_t count);
  static void close(void* ctx, int handle);
  int openName(const std::string& name);

  struct Open {
    void* file;  // std::FILE*
    uint64_t position;
  };
  std::map<int, Open> files_;
  int nextHandle_ = 1;
};

// A zeroed settings record (file mode, C library file access).
mp4dmux_settings fileModeSettings();

// Adds `stream` to `parser` with `bs` as its bufstream; mp4DemuxAddStream's result.
int addCapture(mp4dmux_instance* instance, int parser, int stream, CaptureBufstream& bs);

// UTF-8 to NUL-terminated UTF-16 (for mp4DemuxOpenW) and back.
std::vector<uint16_t> toUtf16(const std::string& utf8);
std::string fromUtf16(const uint16_t* wide);

}  // namespace mp4demux::test
