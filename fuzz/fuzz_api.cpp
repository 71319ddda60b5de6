// Fuzz target: the whole C interface as a host uses it. The input less its last 20 bytes (the
// control bytes) is the file; the library reads it through the host file callbacks, which the
// control bytes make misbehave (short reads, reads giving 0 or -1, failing seeks and opens, a
// file_size smaller or larger than the data). The host then queries the catalogue, creates one or
// two parsers with options from the control bytes, adds streams, pushes (or pulls) to the end
// with a bounded number of calls, seeks, sleeps and wakes, updates the size, removes streams,
// frees parsers, closes, optionally opens again, and frees the instance.
//
// The host checks what a host can see:
//   - every free_ex names a live block of its malloc_ex; no malloc_ex request is larger than the
//     file can justify (TrackingAllocator::limitForInput); after mp4DemuxClose only what
//     mp4DemuxNew made is live, after mp4DemuxFree nothing;
//   - every file handle the library opened is closed again, and none is used after its close;
//   - only the copy and info words of a host bufstream are called, and every info record
//     describes the copy before it; every unit of a batch read lies in the host's buffer, back to
//     back with the others, and belongs to a stream the parser has;
//   - a failed open, parser creation or stream addition reports a message, a successful open
//     none; wrn_printf_ex and inf_printf_ex are never called;
//   - a successful seek reports the sample asked for;
//   - without faults, seeks or AVC conversion, a parser with another buffer size delivers the
//     same bytes and times on every stream.
//
// Control bytes (from the end of the input):
//   c0  bit 0 avc_start_codes, 1 adts_headers, 2 amr_file_header, 3 pull_mode, 4-5 buffer_size
//       (0, 65536, 4096, 1 MiB), 6 stop_at_media_data, 7 a second parser
//   c1  bits 0-1 largest read (any, 1, 13, 4096 bytes), 2 read c2 gives -1, 3 read c2 gives 0,
//       4 seek c3 fails, 5-6 file_size (exact, smaller, larger, 0), 7 the faults persist after
//       their first call
//   c2  read fault call, c3 seek fault call, c4 file_size difference, c5 malloc_ex call that fails
//   c6  push budget (64 + 16 * c6); with the extensions on and c6 odd, batch reads among the pushes
//       (bits 1-3 records per call - 1, bits 4-5 buffer size); c7 streams to add (bit i: stream i)
//   c8, c9 seek sample number; c10 bits 0-6 push after which to seek (127: never), bit 7 seek
//       to the target itself
//   c11 bits 0-6 push after which to sleep and wake (127: never), bit 7 push while asleep
//   c12 host copy call that takes one byte less (0: none)
//   c13 bit 0 update the file size, 1 set first split read, 2 wide name, 3 split list of two
//       parts, 4 open again after close, 5 remove the streams, 6 free the first parser before
//       close, 7 no callback lookup (the library's own allocation)
//   c14 bits 0-6 seek stream number, bit 7 every extension on; c15 bits 0-5 second parser options (as c0), bit 6 the split list is
//   UTF-16 text, bit 7 stream mode (every open fails); c16 file_open call that
//   fails (0: none); c17 streams of the second parser; c18, c19 new file size (in 256-byte units)
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "mp4demux.h"

namespace {

using mp4demux::fuzz::fail;
using mp4demux::fuzz::touch;
using mp4demux::fuzz::TrackingAllocator;

constexpr size_t kControlBytes = 20;
constexpr int kMaxErrorsPerParser = 3;

struct Host;
Host* gHost = nullptr;  // the callback lookup has no user data

struct HostStream {
  bufstream_struct table;  // first member: the library hands the table back
  Host* host = nullptr;
  int32_t streamNumber = 0;
  bool pull = false;
  bool added = false;
  bool infoDue = false;  // a unit's bytes were copied and its description has not come yet
  uint32_t lastCopy = 0;
  std::vector<uint8_t> bytes;  // everything copied in, in order
  std::vector<int64_t> pts;    // the times of the units that have one
};

struct Host {
  const uint8_t* file = nullptr;
  size_t fileSize = 0;
  const uint8_t* c = nullptr;
  std::unique_ptr<TrackingAllocator> allocator;
  std::map<int, uint64_t> handles;  // open handle -> read position
  int nextHandle = 1;
  uint32_t opens = 0;
  uint32_t reads = 0;
  uint32_t seeks = 0;
  uint32_t copies = 0;
  uint32_t messages = 0;
  char lastMessage[1024] = {};
};

// ---- Host callbacks -------------------------------------------------------------------------

void* hostMalloc(void* user, size_t bytes) {
  MD_FUZZ_CHECK(user == gHost, "malloc_ex called with user data %p", user);
  return gHost->allocator->allocate(bytes);
}

void hostFree(void* user, void* p) {
  MD_FUZZ_CHECK(user == gHost, "free_ex called with user data %p", user);
  gHost->allocator->release(p);
}

void hostError(void* user, const char* format, ...) {
  MD_FUZZ_CHECK(user == gHost, "err_printf_ex called with user data %p", user);
  MD_FUZZ_CHECK(format != nullptr, "err_printf_ex without a format");
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(gHost->lastMessage, sizeof(gHost->lastMessage), format, args);
  va_end(args);
  MD_FUZZ_CHECK(gHost->lastMessage[0] != '\0', "empty error message");
  ++gHost->messages;
}

// The warnings the library gives with the extensions off: a file that ends before its samples do,
// and fragments that were not read. With the extensions on it also says why it skips or refuses.
bool gExtensions = false;
void hostWarning(void* user, const char* format, ...) {
  MD_FUZZ_CHECK(user == gHost, "wrn_printf_ex called with user data %p", user);
  MD_FUZZ_CHECK(format != nullptr && (gExtensions || std::strstr(format, "the file ends ") != nullptr ||
                                      std::strstr(format, "movie fragments ('moof') were not read") != nullptr),
                "wrn_printf_ex called: %s", format);
  char text[512];
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
}
void hostInfo(void*, const char* format, ...) { fail("inf_printf_ex called: %s", format); }

int streamSeek(void*, uint32_t, uint32_t) { fail("stream_seek called: no open succeeds in stream mode"); }
int streamRead(void*, uint8_t*, uint32_t) { fail("stream_read called: no open succeeds in stream mode"); }

void* getCallback(const char* name) {
  MD_FUZZ_CHECK(name != nullptr, "callback lookup without a name");
  if (std::strcmp(name, "malloc_ex") == 0) return reinterpret_cast<void*>(&hostMalloc);
  if (std::strcmp(name, "free_ex") == 0) return reinterpret_cast<void*>(&hostFree);
  if (std::strcmp(name, "err_printf_ex") == 0) return reinterpret_cast<void*>(&hostError);
  if (std::strcmp(name, "wrn_printf_ex") == 0) return reinterpret_cast<void*>(&hostWarning);
  if (std::strcmp(name, "inf_printf_ex") == 0) return reinterpret_cast<void*>(&hostInfo);
  fail("callback lookup of unknown name \"%s\"", name);
}

bool faultAt(uint32_t call, uint8_t at, bool persist) {
  return at != 0 && (call == at || (persist && call > at));
}

int openHandle(Host& h) {
  ++h.opens;
  if (h.c[16] != 0 && h.opens == h.c[16]) return -1;
  const int handle = h.nextHandle++;
  h.handles.emplace(handle, 0);
  return handle;
}

int fileOpen(void* ctx, const char* name) {
  MD_FUZZ_CHECK(ctx == gHost, "file_open with context %p", ctx);
  MD_FUZZ_CHECK(name != nullptr && std::strlen(name) < 32768, "file_open without a proper name");
  return openHandle(*gHost);
}

int fileOpenW(void* ctx, const uint16_t* name) {
  MD_FUZZ_CHECK(ctx == gHost, "file_open_w with context %p", ctx);
  MD_FUZZ_CHECK(name != nullptr, "file_open_w without a name");
  size_t n = 0;
  while (name[n] != 0) ++n;
  MD_FUZZ_CHECK(n < 32768, "file_open_w name of %zu units", n);
  return openHandle(*gHost);
}

int fileSeek(void* ctx, int handle, uint32_t low, uint32_t high) {
  MD_FUZZ_CHECK(ctx == gHost, "file_seek with context %p", ctx);
  Host& h = *gHost;
  auto it = h.handles.find(handle);
  MD_FUZZ_CHECK(it != h.handles.end(), "file_seek on handle %d, which is not open", handle);
  ++h.seeks;
  if ((h.c[1] & 0x10) && faultAt(h.seeks, h.c[3], h.c[1] & 0x80)) return -1;
  it->second = (uint64_t{high} << 32) | low;
  return 0;
}

int fileRead(void* ctx, int handle, uint8_t* dst, uint32_t count) {
  MD_FUZZ_CHECK(ctx == gHost, "file_read with context %p", ctx);
  Host& h = *gHost;
  auto it = h.handles.find(handle);
  MD_FUZZ_CHECK(it != h.handles.end(), "file_read on handle %d, which is not open", handle);
  MD_FUZZ_CHECK(count == 0 || dst != nullptr, "file_read of %u bytes into null", count);
  ++h.reads;
  const bool persist = h.c[1] & 0x80;
  if ((h.c[1] & 4) && faultAt(h.reads, h.c[2], persist)) return -1;
  if ((h.c[1] & 8) && faultAt(h.reads, h.c[2], persist)) return 0;
  // The whole destination must be writable; what is not read stays garbage, which the library
  // must not look at.
  std::memset(dst, 0xA5, count);
  static constexpr uint32_t kLargest[4] = {0xFFFFFFFFu, 1, 13, 4096};
  uint64_t n = count < kLargest[h.c[1] & 3] ? count : kLargest[h.c[1] & 3];
  const uint64_t pos = it->second;
  const uint64_t avail = pos < h.fileSize ? h.fileSize - pos : 0;
  if (n > avail) n = avail;
  if (n != 0) std::memcpy(dst, h.file + pos, static_cast<size_t>(n));
  it->second = pos + n;
  return static_cast<int>(n);
}

void fileClose(void* ctx, int handle) {
  MD_FUZZ_CHECK(ctx == gHost, "file_close with context %p", ctx);
  MD_FUZZ_CHECK(gHost->handles.erase(handle) == 1, "file_close of handle %d, which is not open", handle);
}

// ---- Host bufstream --------------------------------------------------------------------------

uint32_t bsLevel(bufstream_struct*) { fail("the library called level of a host bufstream"); }
uint8_t* bsRequest(bufstream_struct*, uint32_t) { fail("the library called request of a host bufstream"); }
uint32_t bsCommit(bufstream_struct*, uint32_t) { fail("the library called commit of a host bufstream"); }
uint32_t bsMaxRequest(bufstream_struct*) { fail("the library called max_request of a host bufstream"); }
void bsReserved7(bufstream_struct*) { fail("the library called word 7 of a host bufstream"); }

uint32_t bsCopy(bufstream_struct* bs, uint8_t* p, uint32_t count) {
  auto* s = reinterpret_cast<HostStream*>(bs);
  MD_FUZZ_CHECK(s->added, "copy into the bufstream of stream %d, which is not added", s->streamNumber);
  MD_FUZZ_CHECK(!s->pull, "copy into a host bufstream in pull mode");
  MD_FUZZ_CHECK(!s->infoDue, "two copies without the unit description between them");
  MD_FUZZ_CHECK(count == 0 || p != nullptr, "copy of %u bytes from null", count);
  volatile uint32_t sum = touch(p, count);
  (void)sum;
  Host& h = *s->host;
  ++h.copies;
  if (h.c[12] != 0 && h.copies == h.c[12] && count != 0) return count - 1;  // the library gives up
  s->lastCopy = count;
  s->infoDue = true;
  s->bytes.insert(s->bytes.end(), p, p + count);
  return count;
}

void checkUnit(const unit_info_struct& u, bool pull) {
  MD_FUZZ_CHECK(u.flags == 0 || u.flags == MP4DMUX_PCM_UNIT_FLAGS, "unit flags %#x", u.flags);
  if (u.flags == 0) {
    MD_FUZZ_CHECK(u.pcm_length == 0 && u.bits_per_sample == 0 && u.channels == 0 && u.is_96k == 0,
                  "PCM fields in a unit without PCM flags");
  } else if (!pull) {
    MD_FUZZ_CHECK(u.pcm_length == u.length, "pcm_length %u of a %u-byte unit", u.pcm_length, u.length);
  }
  MD_FUZZ_CHECK(u.is_96k <= 1, "is_96k %u", u.is_96k);
}

int bsInfo(bufstream_struct* bs, uint32_t offset, uint32_t id, void* data, uint32_t size) {
  auto* s = reinterpret_cast<HostStream*>(bs);
  MD_FUZZ_CHECK(!s->pull, "the host's own info called in pull mode");
  MD_FUZZ_CHECK(offset == 0 && id == MP4DMUX_UNIT_INFO_ID, "info(%u, %#x)", offset, id);
  MD_FUZZ_CHECK(data != nullptr && size == sizeof(unit_info_struct), "info with %u bytes at %p", size, data);
  MD_FUZZ_CHECK(s->infoDue, "a unit description without its bytes");
  unit_info_struct u;
  std::memcpy(&u, data, sizeof(u));
  MD_FUZZ_CHECK(u.length == s->lastCopy, "description of %u bytes after a copy of %u", u.length, s->lastCopy);
  MD_FUZZ_CHECK(u.data == nullptr, "push-mode unit with a data pointer");
  MD_FUZZ_CHECK(u.end_of_stream == 0, "push-mode unit marked end of stream");
  checkUnit(u, false);
  s->infoDue = false;
  if (u.pts != -1) s->pts.push_back(u.pts);
  return 0;
}

void initStream(HostStream& s, Host& h, int32_t number) {
  std::memset(&s.table, 0, sizeof(s.table));
  s.table.level = bsLevel;
  s.table.request = bsRequest;
  s.table.commit = bsCommit;
  s.table.copy = bsCopy;
  s.table.max_request = bsMaxRequest;
  s.table.info = bsInfo;
  s.table.reserved7 = bsReserved7;
  s.host = &h;
  s.streamNumber = number;
  s.bytes.clear();
  s.pts.clear();
}

// ---- The session ----------------------------------------------------------------------------

// The name of a split list file, in both forms the open calls take.
struct ListName {
  std::string narrow;
  std::vector<uint16_t> wide;
};

struct ListFiles {
  ListName text8;   // 8-bit text
  ListName text16;  // UTF-16LE text without byte-order mark
};

// Two split lists of two parts each, written once per process; the parts are served from the input
// by the file callbacks, whatever their names.
const ListFiles& listFiles() {
  static ListFiles lists = [] {
    static char dir[] = "/tmp/mp4demux-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) fail("cannot make a folder for the split lists");
    auto name = [](const char* file) {
      ListName n;
      n.narrow = std::string(dir) + "/" + file;
      for (char ch : n.narrow) n.wide.push_back(static_cast<uint8_t>(ch));
      n.wide.push_back(0);
      return n;
    };
    ListFiles l{name("parts.mzl"), name("parts16.MZL")};
    static const char kText[] = "XMP4\r\nfirst.mp4;\r\nsecond.mp4;\r\n";
    std::FILE* f = std::fopen(l.text8.narrow.c_str(), "wb");
    if (f == nullptr) fail("cannot write %s", l.text8.narrow.c_str());
    std::fputs(kText, f);
    std::fclose(f);
    f = std::fopen(l.text16.narrow.c_str(), "wb");
    if (f == nullptr) fail("cannot write %s", l.text16.narrow.c_str());
    for (const char* p = kText; *p != '\0'; ++p) {
      std::fputc(*p, f);
      std::fputc(0, f);
    }
    std::fclose(f);
    static std::string cleanup[2] = {l.text8.narrow, l.text16.narrow};
    std::atexit([] {
      for (const std::string& file : cleanup) std::remove(file.c_str());
      rmdir(dir);
    });
    return l;
  }();
  return lists;
}

class Session {
 public:
  // lookup: the host's callbacks were given, so its message callback sees every report.
  Session(Host& h, mp4dmux_instance* inst, uint64_t partSize, bool lookup)
      : h_(h), inst_(inst), partSize_(partSize), seesMessages_(lookup) {}

  void run() {
    const uint8_t* c = h_.c;
    if (c[15] & 0x80) {
      // Stream mode: opening always fails, silently, and the stream callbacks are never called.
      const uint32_t before = h_.messages;
      MD_FUZZ_CHECK(mp4DemuxOpen(inst_, nullptr, "input.mp4") == 1, "an open in stream mode succeeded");
      // (Only an allocation that fails on purpose may be reported.)
      MD_FUZZ_CHECK(c[5] != 0 || silent(before), "an open in stream mode reported \"%s\"", h_.lastMessage);
      MD_FUZZ_CHECK(h_.handles.empty(), "an open in stream mode opened a file");
      return;
    }
    const bool split = c[13] & 8;
    const bool wide = c[13] & 4;
    uint32_t before = h_.messages;
    int r;
    if (split) {
      const ListName& list = (c[15] & 0x40) ? listFiles().text16 : listFiles().text8;
      r = wide ? mp4DemuxOpenW(inst_, nullptr, list.wide.data()) : mp4DemuxOpen(inst_, nullptr, list.narrow.c_str());
    } else {
      static const uint16_t kWideName[] = {'i', 'n', 'p', 'u', 't', '.', 'm', 'p', '4', 0};
      r = wide ? mp4DemuxOpenW(inst_, nullptr, kWideName) : mp4DemuxOpen(inst_, nullptr, "input.mp4");
    }
    file_info_struct fi;
    if (r != 0) {
      MD_FUZZ_CHECK(r == 1, "open gave %d", r);
      MD_FUZZ_CHECK(reported(before), "a failed open reported nothing");
      MD_FUZZ_CHECK(h_.handles.empty(), "a failed open left %zu file(s) open", h_.handles.size());
      before = h_.messages;
      MD_FUZZ_CHECK(mp4DemuxGetFileInfo(inst_, &fi) == 1 && reportedOnce(before),
                    "file information after a failed open");
      return;
    }
    MD_FUZZ_CHECK(silent(before), "a successful open reported \"%s\"", h_.lastMessage);
    MD_FUZZ_CHECK(mp4DemuxGetFileInfo(inst_, &fi) == 0, "mp4DemuxGetFileInfo failed on an open file");
    MD_FUZZ_CHECK(fi.container_code == 7, "container code %d", fi.container_code);
    MD_FUZZ_CHECK(fi.num_streams >= 1 && fi.num_streams <= 64, "%d streams", fi.num_streams);
    MD_FUZZ_CHECK(fi.total_size == partSize_ * (split ? 2 : 1), "total size %llu of parts of %llu",
                  static_cast<unsigned long long>(fi.total_size), static_cast<unsigned long long>(partSize_));
    streams_ = fi.num_streams;
    for (int32_t i = 0; i < streams_; ++i) {
      MD_FUZZ_CHECK(mp4DemuxGetStreamInfo(inst_, &info_[i], i) == 0, "stream %d has no information", i);
      const int32_t t = info_[i].stream_type;
      // The core's types; with the extensions those of today's codecs and timed text as well.
      const bool core = (t >= 1 && t <= 7) || (t >= 33 && t <= 36);
      const bool extended = (t >= 8 && t <= 14) || (t >= 37 && t <= 43) || (t >= 65 && t <= 67);
      MD_FUZZ_CHECK(core || ((c[14] & 0x80) != 0 && extended), "stream %d of type %d", i, t);
    }
    before = h_.messages;
    stream_info_struct none;
    MD_FUZZ_CHECK(mp4DemuxGetStreamInfo(inst_, &none, streams_) == 1 && reportedOnce(before),
                  "stream number %d accepted", streams_);
    before = h_.messages;
    MD_FUZZ_CHECK(mp4DemuxOpen(inst_, nullptr, "again.mp4") == 1 && reportedOnce(before),
                  "a second open while a file is open");

    const int32_t first = newParser(c[0], c[7], streams1_);
    int32_t second = 0;
    if (c[0] & 0x80) second = newParser(c[15], c[17], streams2_);
    const bool clean = first != 0 && drive(first, c[0] & 8, streams1_);
    if (second != 0) drive(second, c[15] & 8, streams2_);
    if (clean && pure()) compareWithOtherBuffer(first);
    if (c[13] & 0x20) {
      removeStreams(first, streams1_);
      removeStreams(second, streams2_);
    }
    if ((c[13] & 0x40) && first != 0) mp4DemuxFreeParser(inst_, first);
    mp4DemuxClose(inst_);
    MD_FUZZ_CHECK(h_.handles.empty(), "%zu file(s) still open after mp4DemuxClose", h_.handles.size());
    before = h_.messages;
    MD_FUZZ_CHECK(mp4DemuxGetFileInfo(inst_, &fi) == 1 && reportedOnce(before),
                  "file information after close");
    mp4DemuxFreeParser(inst_, first);  // no file open: nothing happens, nothing is reported
    MD_FUZZ_CHECK(reportedOnce(before), "mp4DemuxFreeParser without a file reported");
  }

 private:
  int32_t newParser(uint8_t options, uint8_t mask, HostStream (&streams)[64]) {
    mp4dmux_parser_settings ps;
    std::memset(&ps, 0, sizeof(ps));
    static constexpr uint32_t kBufferSizes[4] = {0, 65536, 4096, 1u << 20};
    ps.buffer_size = kBufferSizes[(options >> 4) & 3];
    ps.avc_start_codes = options & 1;
    ps.adts_headers = (options >> 1) & 1;
    ps.amr_file_header = (options >> 2) & 1;
    ps.pull_mode = (options >> 3) & 1;
    const uint32_t before = h_.messages;
    const int32_t p = mp4DemuxNewParser(inst_, &ps);
    if (p == 0) {
      MD_FUZZ_CHECK(reported(before), "a failed mp4DemuxNewParser reported nothing");
      return 0;
    }
    MD_FUZZ_CHECK(p >= 1 && p <= 64, "parser number %d", p);
    const bool pull = ps.pull_mode != 0;
    int added = 0;
    for (int32_t i = 0; i < streams_ && i < 8; ++i) {
      if (!(mask & (1u << i))) continue;
      HostStream& s = streams[i];
      initStream(s, h_, i);
      s.pull = pull;
      mp4dmux_stream_settings ss;
      ss.stream_number = i;
      ss.info_bs = &s.table;
      s.added = true;  // cleared again when the addition fails
      const uint32_t m = h_.messages;
      const int r = mp4DemuxAddStream(inst_, p, &ss);
      if (r != 0) {
        s.added = false;
        MD_FUZZ_CHECK(r == 1, "mp4DemuxAddStream gave %d", r);
        MD_FUZZ_CHECK(reported(m), "a failed mp4DemuxAddStream reported nothing");
        continue;
      }
      MD_FUZZ_CHECK(!pull || added == 0, "a second stream was added in pull mode");
      if (pull) {
        MD_FUZZ_CHECK(s.table.info != bsInfo && s.table.owner != nullptr,
                      "pull mode did not install the pull routine");
      }
      ++added;
    }
    return p;
  }

  HostStream* pullStream(HostStream (&streams)[64]) {
    for (int32_t i = 0; i < streams_ && i < 8; ++i) {
      if (streams[i].added) return &streams[i];
    }
    return nullptr;
  }

  void seek(int32_t p) {
    const uint8_t* c = h_.c;
    seek_info_struct si;
    std::memset(&si, 0, sizeof(si));
    si.parser_number = p;
    si.stream_number = (c[14] & 0x7F) % (streams_ + 1);
    const uint64_t wanted = c[8] | (uint64_t{c[9]} << 8);
    const uint64_t count = si.stream_number < streams_ ? info_[si.stream_number].sample_count : 0;
    si.sample_number = count != 0 ? wanted % (count + 1) : wanted;
    si.seek_to_target = c[10] >> 7;
    if (mp4DemuxSeek(inst_, &si) == 0) {
      MD_FUZZ_CHECK(si.stream_number < streams_ && si.sample_number < count,
                    "seek to sample %llu of stream %d accepted", static_cast<unsigned long long>(si.sample_number),
                    si.stream_number);
      MD_FUZZ_CHECK(si.target_display_index == static_cast<uint32_t>(si.sample_number),
                    "seek to sample %llu reports target %u", static_cast<unsigned long long>(si.sample_number),
                    si.target_display_index);
    }
  }

  // Pulls one unit; false at the end or on failure.
  bool pull(HostStream& s) {
    unit_info_struct u;
    std::memset(&u, 0x5A, sizeof(u));
    const int r = s.table.info(&s.table, 0, MP4DMUX_UNIT_INFO_ID, &u, sizeof(u));
    if (r != 0) {
      MD_FUZZ_CHECK(r == -1, "pull gave %d", r);
      return false;
    }
    if (u.end_of_stream) {
      MD_FUZZ_CHECK(u.length == 0 && u.data == nullptr, "end-of-stream record with a unit");
      return false;
    }
    MD_FUZZ_CHECK(u.end_of_stream == 0, "end_of_stream %u", u.end_of_stream);
    MD_FUZZ_CHECK(u.length <= 65537, "pulled piece of %u bytes", u.length);
    MD_FUZZ_CHECK(u.length == 0 || u.data != nullptr, "pulled %u bytes at null", u.length);
    checkUnit(u, true);
    volatile uint32_t sum = touch(u.data, u.length);
    (void)sum;
    return true;
  }

  // No fault, seek, sleep or size change is asked for, and no conversion that depends on the
  // buffer: what a stream receives then depends only on the file.
  bool pure() const {
    const uint8_t* c = h_.c;
    return (c[0] & 0x09) == 0 && (c[1] & 0x7C) == 0 && c[5] == 0 && c[12] == 0 &&
           (c[10] & 0x7F) == 0x7F && (c[11] & 0x7F) == 0x7F && (c[13] & 0x03) == 0 && c[16] == 0;
  }

  // Delivers the file again through a parser with another buffer size (2 MiB <-> 64 KiB, 1 MiB
  // <-> 4 KiB) and requires the same bytes and times on every stream: the buffer (and how short
  // the host's reads are) changes only how the file is cut into windows.
  void compareWithOtherBuffer(int32_t first) {
    const uint8_t* c = h_.c;
    const int32_t p = newParser(c[0] ^ 0x10, c[7], streams3_);
    if (p == 0) return;
    if (!drive(p, false, streams3_)) return;  // e.g. a sample larger than the smaller buffer
    for (int32_t i = 0; i < streams_ && i < 8; ++i) {
      if (!streams1_[i].added || !streams3_[i].added) continue;
      MD_FUZZ_CHECK(streams1_[i].bytes == streams3_[i].bytes && streams1_[i].pts == streams3_[i].pts,
                    "stream %d: %zu bytes / %zu times with parser %d, %zu / %zu with buffer option %u", i,
                    streams1_[i].bytes.size(), streams1_[i].pts.size(), first, streams3_[i].bytes.size(),
                    streams3_[i].pts.size(), ((c[0] ^ 0x10) >> 4) & 3);
    }
    mp4DemuxFreeParser(inst_, p);
    for (HostStream& s : streams3_) s.added = false;
  }

  // Pushes (or pulls) to the end within the budget; true when the end came without any failure.
  bool drive(int32_t p, bool pullMode, HostStream (&streams)[64]) {
    const uint8_t* c = h_.c;
    const int budget = 64 + 16 * c[6];
    const int seekAt = c[10] & 0x7F;
    const int sleepAt = c[11] & 0x7F;
    HostStream* ps = pullMode ? pullStream(streams) : nullptr;
    if (pullMode && ps == nullptr) return false;
    if (pullMode) {
      // A record of the wrong size is refused.
      unit_info_struct u;
      MD_FUZZ_CHECK(ps->table.info(&ps->table, 0, MP4DMUX_UNIT_INFO_ID, &u, sizeof(u) - 1) == -1,
                    "pull with a short record accepted");
    }
    int errors = 0;
    for (int i = 0; i < budget; ++i) {
      if (i == seekAt) seek(p);
      if (i == sleepAt) {
        const size_t open = h_.handles.size();
        MD_FUZZ_CHECK(mp4DemuxSleepParser(inst_, p) == 0, "mp4DemuxSleepParser failed");
        // A parser that gave up its file handle is asleep: pushing must fail until it wakes.
        const bool asleep = h_.handles.size() < open;
        if ((c[11] & 0x80) && asleep && !pullMode) {
          const uint32_t m = h_.messages;
          const int r = mp4DemuxPush(inst_, p);
          MD_FUZZ_CHECK(r == -1 && reportedOnce(m) &&
                            (!seesMessages_ || std::strcmp(h_.lastMessage, "Sleep mode is active") == 0),
                        "push while asleep gave %d", r);
        }
        (void)mp4DemuxWakeParser(inst_, p);
      }
      if ((c[13] & 1) && i == 2) {
        const uint64_t size = (uint64_t{c[18]} | (uint64_t{c[19]} << 8)) * 256;
        (void)mp4DemuxUpdateFilesize(inst_, p, size);
      }
      if ((c[13] & 2) && i == 1) MD_FUZZ_CHECK(mp4DemuxSetFirstSplitRead(inst_, p, nullptr) == 0,
                                               "mp4DemuxSetFirstSplitRead failed");
      bool more;
      if (pullMode) {
        more = pull(*ps);
      } else if (batchReads() && i % 3 == 1) {
        const int r = readBatch(p, streams);
        more = r > 0;
        if (r == 0) return errors == 0;
      } else {
        const int r = mp4DemuxPush(inst_, p);
        MD_FUZZ_CHECK(r >= -1, "mp4DemuxPush gave %d", r);
        more = r > 0;
        if (r == 0) return errors == 0;
      }
      if (!more) {
        if (++errors >= kMaxErrorsPerParser) break;
        seek(p);  // the way out of an error
      }
    }
    return false;
  }

  // With the extensions on and c6 odd, every third call of a push-mode drive reads a batch of whole
  // units instead of pushing (not in the runs whose bytes are compared, which push only).
  bool batchReads() const { return gExtensions && (h_.c[6] & 1) != 0 && !pure(); }

  // One batch read into an array of 1 to 8 records and a buffer of 1 byte to 1 MiB; the records
  // must describe units back to back inside the buffer, of the streams added. Their bytes go to
  // their streams, as pushed bytes do. The call's result.
  int readBatch(int32_t p, HostStream (&streams)[64]) {
    const uint8_t* c = h_.c;
    static constexpr uint32_t kBufferSizes[4] = {1, 4096, 65536, 1u << 20};
    const uint32_t count = 1 + (c[6] >> 1) % 8;
    std::vector<mp4dmux_unit_record> records(count);
    std::vector<uint8_t> buffer(kBufferSizes[(c[6] >> 4) & 3]);
    // A failure is as a push's: a parser already in error fails again without a new report.
    const int32_t r = mp4DemuxReadUnits(inst_, p, records.data(), count, buffer.data(),
                                        static_cast<uint32_t>(buffer.size()));
    MD_FUZZ_CHECK(r >= -1 && r <= static_cast<int32_t>(count), "mp4DemuxReadUnits gave %d", r);
    uint64_t next = 0;
    for (int32_t k = 0; k < r; ++k) {
      const mp4dmux_unit_record& u = records[static_cast<size_t>(k)];
      MD_FUZZ_CHECK(u.offset == next, "unit %d at %u, after the previous one's end at %llu", k, u.offset,
                    static_cast<unsigned long long>(next));
      MD_FUZZ_CHECK(uint64_t{u.offset} + u.length <= buffer.size(), "unit %d runs past the buffer", k);
      const int32_t n = u.stream_number;
      MD_FUZZ_CHECK(n >= 0 && n < streams_ && n < 8 && streams[n].added, "unit of stream %d, not added", n);
      streams[n].bytes.insert(streams[n].bytes.end(), buffer.begin() + u.offset,
                              buffer.begin() + u.offset + u.length);
      next = uint64_t{u.offset} + u.length;
    }
    return r;
  }

  void removeStreams(int32_t p, HostStream (&streams)[64]) {
    if (p == 0) return;
    for (int32_t i = 0; i < streams_ && i < 8; ++i) {
      mp4dmux_stream_settings ss;
      ss.stream_number = i;
      ss.info_bs = nullptr;
      MD_FUZZ_CHECK(mp4DemuxRemoveStream(inst_, p, &ss) == 0, "mp4DemuxRemoveStream(%d) failed", i);
      streams[i].added = false;
    }
  }

  // A report was made (true when the host cannot see reports).
  bool reported(uint32_t before) const { return !seesMessages_ || h_.messages > before; }
  bool reportedOnce(uint32_t before) const { return !seesMessages_ || h_.messages == before + 1; }
  bool silent(uint32_t before) const { return h_.messages == before; }

  Host& h_;
  mp4dmux_instance* inst_;
  uint64_t partSize_;
  bool seesMessages_;
  int32_t streams_ = 0;
  stream_info_struct info_[64] = {};
  HostStream streams1_[64];
  HostStream streams2_[64];
  HostStream streams3_[64];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const mp4demux::fuzz::Split in(data, size, kControlBytes);
  const uint8_t* c = in.control;

  Host host;
  host.file = in.payload;
  host.fileSize = in.payloadSize;
  host.c = c;
  host.allocator = std::make_unique<TrackingAllocator>(c[5]);
  gHost = &host;

  mp4dmux_settings settings;
  std::memset(&settings, 0, sizeof(settings));
  settings.use_file_callbacks = 1;
  settings.file_open = fileOpen;
  settings.file_open_w = fileOpenW;
  settings.file_seek = fileSeek;
  settings.file_read = fileRead;
  settings.file_close = fileClose;
  settings.file_context = &host;
  const uint64_t delta = c[4];
  switch ((c[1] >> 5) & 3) {
    case 0: settings.file_size = in.payloadSize; break;
    case 1: settings.file_size = in.payloadSize > delta * 64 ? in.payloadSize - delta * 64 : 0; break;
    case 2: settings.file_size = in.payloadSize + delta * 4096 + 1; break;
    default: settings.file_size = 0; break;
  }
  settings.stop_at_media_data = (c[0] >> 6) & 1;
  settings.extensions = (c[14] & 0x80) != 0 ? MP4DMUX_EXT_ALL : 0;
  gExtensions = settings.extensions != 0;
  if (c[15] & 0x80) {
    settings.stream_mode = 1;
    settings.stream_seek = streamSeek;
    settings.stream_read = streamRead;
    settings.stream_context = &host;
  }
  host.allocator->setRequestLimit(TrackingAllocator::limitForInput(
      settings.file_size > in.payloadSize ? settings.file_size : in.payloadSize));

  const bool lookup = !(c[13] & 0x80);
  mp4dmux_instance* inst = mp4DemuxNew(lookup ? getCallback : nullptr, &host, &settings);
  if (inst == nullptr) {
    // The instance (and in stream mode the splitter buffer) come from malloc_ex.
    MD_FUZZ_CHECK(lookup && c[5] != 0 && host.allocator->calls() >= c[5],
                  "mp4DemuxNew failed without an allocation failure");
    host.allocator->checkNothingLive("after a failed mp4DemuxNew");
    gHost = nullptr;
    return 0;
  }
  const size_t instanceBlocks = host.allocator->liveBlocks();
  {
    auto session = std::make_unique<Session>(host, inst, settings.file_size, lookup);
    session->run();
    MD_FUZZ_CHECK(host.allocator->liveBlocks() == instanceBlocks,
                  "%zu blocks live after mp4DemuxClose, %zu after mp4DemuxNew", host.allocator->liveBlocks(),
                  instanceBlocks);
  }
  if (c[13] & 0x10) {
    auto session = std::make_unique<Session>(host, inst, settings.file_size, lookup);
    session->run();
  }
  mp4DemuxFree(inst);
  MD_FUZZ_CHECK(host.handles.empty(), "%zu file(s) still open after mp4DemuxFree", host.handles.size());
  host.allocator->checkNothingLive("after mp4DemuxFree");
  gHost = nullptr;
  return 0;
}
