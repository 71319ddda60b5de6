// Runs a byte-built file through the public C API the way a host does: open, catalogue, one
// parser with every conversion on and every stream added, push to the end, seek (first, last and
// one-past-the-end sample of every stream, each followed by another push to the end), close, free.
//
// Every run checks what holds for any file, hostile or not (as GoogleTest failures, so each case
// only adds what is particular to it):
// - each export gives one of its documented results (0/1, -1/0/>0 for push, 0 or 1..64 for a new
//   parser) and every error text reported is one of the library's documented messages;
// - a push to the end finishes within a number of pushes derived from the file size, and what it
//   delivers stays within a bound derived from the file size (nothing is delivered twice);
// - the largest single allocation and the total allocated (host malloc_ex and the C++ heap) stay
//   within bounds derived from the file size;
// - after mp4DemuxFree every host allocation has been released, none twice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mp4demux.h"
#include "support/test_host.h"

namespace mp4demux::test {

struct RunOptions {
  bool fileCallbacks = true;     // read through the host file callbacks (else the C library)
  int64_t fileSizeDelta = 0;     // file callbacks: file_size = real size + this
  int64_t readLimit = -1;        // file callbacks: largest read answered
  bool failSeek = false;         // file callbacks: every seek fails
  bool failRead = false;         // file callbacks: every read fails
  uint32_t bufferSize = 65536;   // the host parser's buffer
  uint32_t shortBy = 0;          // bufstreams take this many bytes fewer than offered
  bool seek = true;
  uint64_t failAllocationAt = 0;  // the n-th malloc_ex after mp4DemuxNew fails (0 = none)
  uint64_t failHeapAt = 0;        // the n-th std::nothrow heap allocation after mp4DemuxNew fails (0 = none)
  // After this many pushes, mp4DemuxUpdateFilesize with file size + this delta (-1: never).
  int updateAfterPushes = -1;
  int64_t updateDelta = 0;
  // Opens this name instead of the temporary file holding the bytes (a split list, for example);
  // the bounds still derive from the bytes given.
  std::string openName;
  uint8_t extensions = 0;  // mp4dmux_settings.extensions; its warnings are then documented too
};

struct SeekOutcome {
  int stream = 0;
  uint64_t sample = 0;
  bool toTarget = false;
  int result = 0;
  seek_info_struct info{};
  int pushAfter = 0;  // last push result of the push to the end that followed
};

struct RunResult {
  int open = -1;
  file_info_struct fileInfo{};
  std::vector<stream_info_struct> streams;
  int parser = 0;
  int pushes = 0;    // pushes of the first push to the end
  int lastPush = 0;  // its last result (0 or -1)
  int updateResult = -2;
  std::vector<std::vector<uint8_t>> bytes;  // per stream, first push to the end only
  std::vector<std::vector<unit_info_struct>> units;
  std::vector<SeekOutcome> seeks;
  std::vector<std::string> errors;  // every message of the run, in order
  uint64_t hostMallocs = 0;  // malloc_ex calls, failed ones included
  uint64_t hostLargest = 0, hostTotal = 0;
  uint64_t heapLargest = 0, heapPeak = 0, heapRefused = 0;
  uint64_t heapNothrowCalls = 0;
  uint64_t fileOpens = 0, fileReads = 0;
  uint64_t openReads = 0, openBytesRead = 0;  // file reads of mp4DemuxOpen alone, and their bytes
  std::vector<std::string> openedNames;

  bool hasError(const std::string& text) const;
};

// The file is written to a temporary file; `label` names it in failure messages.
RunResult runHost(const std::vector<uint8_t>& file, const RunOptions& options = {}, const std::string& label = "");

// The same file in pull mode: one parser per stream, the host pulling units through the routine
// the library put into its bufstream until the end record (or -1), then a seek to sample 0 and
// pulling to the end again. Checks the pull results (0 / -1), piece lengths (at most 65537, data
// behind every piece), a bound on the pulls derived from the file size, documented messages and
// balanced allocations.
struct PullResult {
  int open = -1;
  std::vector<std::vector<uint8_t>> bytes;  // per stream, first pass
  std::vector<int> last;                    // per stream: 0 (end record) or -1
  std::vector<std::string> errors;
};
PullResult runPull(const std::vector<uint8_t>& file, const std::string& label = "");

// True when `text` is one of the documented messages (with its %d / %s filled in).
bool isDocumentedMessage(const std::string& text);
bool isDocumentedWarning(const std::string& text, bool extensions = false);

// Writes bytes to a fresh temporary file and returns its path (removed by the destructor).
class TempFile {
 public:
  explicit TempFile(const std::vector<uint8_t>& bytes);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Parser settings with every conversion on.
mp4dmux_parser_settings allConversions(uint32_t bufferSize);

}  // namespace mp4demux::test
