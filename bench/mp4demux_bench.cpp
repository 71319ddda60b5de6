// Benchmarks mp4demux against libavformat in the same run, doing the same work on both sides, and
// prints one table with both figures and their ratios, then the targets each figure is held to.
//
//   mp4demux_bench [options] FILE... [--scale FILE]... [--fragmented FRAG TABLES]...
//
// Every figure is measured here; nothing is asserted about time. The exit status is 1 only when a
// library call fails (open, push, seek), 2 on a usage error.
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mp4demux.h"

#if MD_BENCH_HAVE_LIBAV
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}
#endif

// ---- Counting the C++ heap -------------------------------------------------------------------
// The library's ordinary heap objects (box tree, engine objects) do not pass through the host's
// allocator. Replacing the global operator new in this program counts them too: the library's
// calls bind to these definitions, which must be exported for that (the build hides symbols).
namespace {
int64_t gNewLive = 0;
int64_t gNewPeak = 0;
// The host allocator's blocks and the C++ heap together, and the peak of that sum.
int64_t gBothLive = 0;
int64_t gBothPeak = 0;

void countBoth(int64_t delta) {
  gBothLive += delta;
  gBothPeak = std::max(gBothPeak, gBothLive);
}

__attribute__((noinline)) void* countedNew(size_t n) noexcept {
  void* p = std::malloc(n ? n : 1);
  if (p) {
    const auto bytes = static_cast<int64_t>(malloc_usable_size(p));
    gNewLive += bytes;
    gNewPeak = std::max(gNewPeak, gNewLive);
    countBoth(bytes);
  }
  return p;
}

__attribute__((noinline)) void countedDelete(void* p) noexcept {
  if (!p) return;
  const auto bytes = static_cast<int64_t>(malloc_usable_size(p));
  gNewLive -= bytes;
  countBoth(-bytes);
  std::free(p);
}
}  // namespace

#define MD_BENCH_EXPORT __attribute__((visibility("default")))
MD_BENCH_EXPORT void* operator new(size_t n) {
  void* p = countedNew(n);
  if (!p) throw std::bad_alloc();
  return p;
}
MD_BENCH_EXPORT void* operator new[](size_t n) {
  void* p = countedNew(n);
  if (!p) throw std::bad_alloc();
  return p;
}
MD_BENCH_EXPORT void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return countedNew(n);
}
MD_BENCH_EXPORT void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return countedNew(n);
}
MD_BENCH_EXPORT void operator delete(void* p) noexcept {
  countedDelete(p);
}
MD_BENCH_EXPORT void operator delete[](void* p) noexcept {
  countedDelete(p);
}
MD_BENCH_EXPORT void operator delete(void* p, size_t) noexcept {
  countedDelete(p);
}
MD_BENCH_EXPORT void operator delete[](void* p, size_t) noexcept {
  countedDelete(p);
}
MD_BENCH_EXPORT void operator delete(void* p, const std::nothrow_t&) noexcept {
  countedDelete(p);
}
MD_BENCH_EXPORT void operator delete[](void* p, const std::nothrow_t&) noexcept {
  countedDelete(p);
}

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- The work both sides do with every byte ----------------------------------------------------
// A sum of all bytes: it reads each one, is independent of how a unit is cut into pieces (so the
// totals of both demultiplexers can be compared) and runs near memory speed, so that it adds the
// same small cost to both sides.
uint64_t byteSum(const uint8_t* p, size_t n) {
  uint64_t sum = 0;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = zero;
  for (; i + 16 <= n; i += 16) {
    acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), zero));
  }
  uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), acc);
  sum = lanes[0] + lanes[1];
#endif
  for (; i < n; ++i) sum += p[i];
  return sum;
}

struct Totals {
  uint64_t bytes = 0;
  uint64_t units = 0;
  uint64_t sum = 0;
  void add(const Totals& o) {
    bytes += o.bytes;
    units += o.units;
    sum += o.sum;
  }
};

// ---- Host side of mp4demux ---------------------------------------------------------------------

// The host allocator: counts the live total and its peak. Each block carries its size in a header
// and starts on a 64-byte boundary, as the blocks of libavformat's av_malloc do: on this kind of
// machine a read() into a destination that is not 32-byte aligned runs several times slower, and a
// benchmark must not hand one side that handicap by accident.
struct HostHeap {
  int64_t live = 0;
  int64_t peak = 0;
  void resetPeak() { peak = live; }
};
HostHeap gHostHeap;
constexpr size_t kBlockAlign = 64;

void* hostMalloc(void* user, size_t bytes) {
  auto* heap = static_cast<HostHeap*>(user);
  const size_t rounded = (bytes + kBlockAlign + kBlockAlign - 1) / kBlockAlign * kBlockAlign;
  auto* raw = static_cast<uint8_t*>(std::aligned_alloc(kBlockAlign, rounded));
  if (!raw) return nullptr;
  std::memcpy(raw, &bytes, sizeof bytes);
  heap->live += static_cast<int64_t>(bytes);
  heap->peak = std::max(heap->peak, heap->live);
  countBoth(static_cast<int64_t>(bytes));
  return raw + kBlockAlign;
}

void hostFree(void* user, void* p) {
  if (!p) return;
  auto* heap = static_cast<HostHeap*>(user);
  uint8_t* raw = static_cast<uint8_t*>(p) - kBlockAlign;
  size_t bytes;
  std::memcpy(&bytes, raw, sizeof bytes);
  heap->live -= static_cast<int64_t>(bytes);
  countBoth(-static_cast<int64_t>(bytes));
  std::free(raw);
}

void hostMessage(void*, const char* format, ...) {
  std::fputs("mp4demux: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

void* hostCallback(const char* name) {
  if (std::strcmp(name, "malloc_ex") == 0) return reinterpret_cast<void*>(&hostMalloc);
  if (std::strcmp(name, "free_ex") == 0) return reinterpret_cast<void*>(&hostFree);
  if (std::strcmp(name, "err_printf_ex") == 0) return reinterpret_cast<void*>(&hostMessage);
  return nullptr;
}

bool isVideo(int32_t streamType) {
  return streamType >= 1 && streamType <= 7;
}

// The host's receiver of one stream: copies every piece into its own buffer and, when the unit's
// description arrives, reads every byte of it.
struct Sink {
  bufstream_struct table{};
  std::vector<uint8_t> buffer;
  size_t used = 0;
  Totals totals;

  // touch false: the host takes the bytes without copying or reading them (only counts them), which
  // leaves the library's own cost and the file reads.
  explicit Sink(bool touch = true);
  bool touch = true;
  void append(const uint8_t* p, uint32_t count) {
    if (!touch) {
      used += count;
      return;
    }
    if (used + count > buffer.size()) buffer.resize(std::max(buffer.size() * 2, used + count));
    std::memcpy(buffer.data() + used, p, count);
    used += count;
  }
  void finishUnit() {
    if (touch) totals.sum += byteSum(buffer.data(), used);
    totals.bytes += used;
    ++totals.units;
    used = 0;
  }
};

// The library calls only copy and info of a host table; impl is the host's own word.
Sink* sinkOf(bufstream_struct* bs) {
  return static_cast<Sink*>(bs->impl);
}

uint32_t sinkCopy(bufstream_struct* bs, uint8_t* p, uint32_t count) {
  sinkOf(bs)->append(p, count);
  return count;
}

int sinkInfo(bufstream_struct* bs, uint32_t, uint32_t id, void*, uint32_t size) {
  if (id != MP4DMUX_UNIT_INFO_ID || size != sizeof(unit_info_struct)) return -1;
  sinkOf(bs)->finishUnit();
  return 0;
}

Sink::Sink(bool touchBytes) : buffer(touchBytes ? 1 << 20 : 0), touch(touchBytes) {
  table.copy = &sinkCopy;
  table.info = &sinkInfo;
  table.impl = this;
}

// One open instance with its catalogue.
class MdFile {
 public:
  MdFile() = default;
  MdFile(const MdFile&) = delete;
  MdFile& operator=(const MdFile&) = delete;
  ~MdFile() {
    if (instance_) mp4DemuxFree(instance_);
  }
  // hostAllocator false: no callbacks at all, the library allocates with the C library.
  // extensions: mp4dmux_settings.extensions (MP4DMUX_EXT_ALL reads fragmented files).
  bool open(const std::string& path, bool hostAllocator = true, uint8_t extensions = 0) {
    mp4dmux_settings settings{};
    settings.extensions = extensions;
    instance_ = hostAllocator ? mp4DemuxNew(&hostCallback, &gHostHeap, &settings)
                              : mp4DemuxNew(nullptr, nullptr, &settings);
    if (!instance_) return false;
    liveAfterNew_ = gHostHeap.live;
    if (mp4DemuxOpen(instance_, nullptr, path.c_str()) != 0) return false;
    if (mp4DemuxGetFileInfo(instance_, &info_) != 0) return false;
    streams_.resize(static_cast<size_t>(std::max(info_.num_streams, 0)));
    for (size_t i = 0; i < streams_.size(); ++i) {
      if (mp4DemuxGetStreamInfo(instance_, &streams_[i], static_cast<int32_t>(i)) != 0) return false;
    }
    return true;
  }
  mp4dmux_instance* instance() const { return instance_; }
  // Seeks `parser` to the middle sample of the video stream (no data read); false without one or
  // when the seek fails.
  bool seekToMiddle(int parser) const {
    const int video = videoStream();
    if (video < 0) return false;
    seek_info_struct seek{};
    seek.parser_number = parser;
    seek.stream_number = video;
    seek.sample_number = streams_[static_cast<size_t>(video)].sample_count / 2;
    return mp4DemuxSeek(instance_, &seek) == 0;
  }
  // The host allocator's live total once the instance record existed, before the open.
  int64_t liveAfterNew() const { return liveAfterNew_; }
  const std::vector<stream_info_struct>& streams() const { return streams_; }
  uint64_t totalSamples() const {
    uint64_t n = 0;
    for (const auto& s : streams_) n += s.sample_count;
    return n;
  }
  int videoStream() const {
    for (size_t i = 0; i < streams_.size(); ++i) {
      if (isVideo(streams_[i].stream_type)) return static_cast<int>(i);
    }
    return streams_.empty() ? -1 : 0;
  }

 private:
  mp4dmux_instance* instance_ = nullptr;
  int64_t liveAfterNew_ = 0;
  file_info_struct info_{};
  std::vector<stream_info_struct> streams_;
};

struct RunResult {
  bool ok = false;
  double seconds = 0;
  Totals totals;
};

// Times making a File, its open and then `then(file)`; closing is not timed.
template <typename File, typename Then>
RunResult timedOpen(const std::string& path, Then then) {
  RunResult r;
  auto file = std::make_unique<File>();
  const Clock::time_point start = Clock::now();
  r.ok = file->open(path) && then(*file);
  r.seconds = secondsSince(start);
  return r;
}

enum class Delivery { kPush, kPull, kPushUntouched };

// A parser with the given streams added, driven to the end. Timed from the parser's creation (its
// read buffer is part of the work) to the last unit.
RunResult mdDemux(const MdFile& file, mp4dmux_parser_settings settings, const std::vector<int>& streams,
                  Delivery delivery) {
  RunResult result;
  settings.pull_mode = delivery == Delivery::kPull ? 1 : 0;
  std::vector<std::unique_ptr<Sink>> sinks;
  for (size_t i = 0; i < streams.size(); ++i)
    sinks.push_back(std::make_unique<Sink>(delivery != Delivery::kPushUntouched));
  mp4dmux_instance* d = file.instance();

  const Clock::time_point start = Clock::now();
  const int parser = mp4DemuxNewParser(d, &settings);
  if (parser == 0) return result;
  bool ok = true;
  for (size_t i = 0; i < streams.size() && ok; ++i) {
    mp4dmux_stream_settings ss{};
    ss.stream_number = streams[i];
    ss.info_bs = &sinks[i]->table;
    ok = mp4DemuxAddStream(d, parser, &ss) == 0;
  }
  if (ok && delivery != Delivery::kPull) {
    for (;;) {
      const int r = mp4DemuxPush(d, parser);
      if (r < 0) ok = false;
      if (r <= 0) break;
    }
  } else if (ok) {
    Sink& sink = *sinks[0];
    for (;;) {
      unit_info_struct unit;
      if (sink.table.info(&sink.table, 0, MP4DMUX_UNIT_INFO_ID, &unit, sizeof unit) != 0) {
        ok = false;
        break;
      }
      if (unit.end_of_stream) break;
      // The unit is handed over in place, in the library's fifo: reading it there is the same
      // work as the push host's copy and read (there the copy is how the bytes arrive).
      sink.totals.sum += byteSum(unit.data, unit.length);
      sink.totals.bytes += unit.length;
      ++sink.totals.units;
    }
  }
  result.seconds = secondsSince(start);
  mp4DemuxFreeParser(d, parser);
  result.ok = ok;
  for (const auto& s : sinks) result.totals.add(s->totals);
  return result;
}

// Random sample numbers from a fixed seed (splitmix64: the same sequence on every platform).
std::vector<uint64_t> seekTargets(uint64_t count, size_t n, uint64_t seed) {
  std::vector<uint64_t> targets;
  uint64_t x = seed;
  for (size_t i = 0; i < n && count > 0; ++i) {
    x += 0x9E3779B97F4A7C15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    targets.push_back(z % count);
  }
  return targets;
}

struct SeekTimes {
  bool ok = false;
  size_t refused = 0;             // seeks the library refused (left out of the times)
  std::vector<double> seekOnly;   // seconds per seek call
  std::vector<double> withFirst;  // seek call plus the first read of data after it
  std::optional<double> first;    // the very first seek call plus its first read (tables built on demand)
};

SeekTimes mdSeeks(const MdFile& file, const std::vector<uint64_t>& targets, uint32_t bufferSize) {
  SeekTimes times;
  mp4dmux_instance* d = file.instance();
  const int video = file.videoStream();
  mp4dmux_parser_settings settings{};
  settings.buffer_size = bufferSize;
  const int parser = mp4DemuxNewParser(d, &settings);
  if (parser == 0 || video < 0) return times;
  std::vector<std::unique_ptr<Sink>> sinks;
  bool ok = true;
  for (size_t i = 0; i < file.streams().size() && ok; ++i) {
    sinks.push_back(std::make_unique<Sink>());
    mp4dmux_stream_settings ss{};
    ss.stream_number = static_cast<int32_t>(i);
    ss.info_bs = &sinks.back()->table;
    ok = mp4DemuxAddStream(d, parser, &ss) == 0;
  }
  for (size_t i = 0; i < targets.size() && ok; ++i) {
    seek_info_struct seek{};
    seek.parser_number = parser;
    seek.stream_number = video;
    seek.sample_number = targets[i];
    const Clock::time_point start = Clock::now();
    if (mp4DemuxSeek(d, &seek) != 0) {
      std::fprintf(stderr, "  seek to sample %" PRIu64 " of stream %d refused\n", targets[i], video);
      ++times.refused;
      continue;
    }
    times.seekOnly.push_back(secondsSince(start));
    if (mp4DemuxPush(d, parser) < 0) ok = false;
    times.withFirst.push_back(secondsSince(start));
    if (!times.first) times.first = times.withFirst.back();
  }
  mp4DemuxFreeParser(d, parser);
  times.ok = ok && !times.seekOnly.empty();
  return times;
}

// ---- libavformat side --------------------------------------------------------------------------
#if MD_BENCH_HAVE_LIBAV
class LavFile {
 public:
  LavFile() = default;
  LavFile(const LavFile&) = delete;
  LavFile& operator=(const LavFile&) = delete;
  ~LavFile() {
    if (ctx_) avformat_close_input(&ctx_);
  }
  // avformat_find_stream_info is not called: the mov reader takes the codec parameters and the
  // whole packet index from the moov box, which is all that av_read_frame needs.
  bool open(const std::string& path) {
    return avformat_open_input(&ctx_, path.c_str(), nullptr, nullptr) == 0;
  }
  AVFormatContext* ctx() const { return ctx_; }
  int videoStream() const {
    for (unsigned i = 0; i < ctx_->nb_streams; ++i) {
      if (ctx_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return static_cast<int>(i);
    }
    return ctx_->nb_streams > 0 ? 0 : -1;
  }

 private:
  AVFormatContext* ctx_ = nullptr;
};

enum class LavMode { kAll, kVideoOnly, kAnnexB };

// An av_read_frame loop over an opened file (the open is not timed) that reads every byte of every
// packet; the packet buffer is already the caller's own, so no further copy is made. kAnnexB runs
// the H.264 packets through h264_mp4toannexb, libavcodec's counterpart of start-code conversion.
RunResult lavDemux(const std::string& path, LavMode mode) {
  RunResult result;
  LavFile file;
  if (!file.open(path)) return result;
  AVFormatContext* ctx = file.ctx();
  const int video = file.videoStream();
  if (mode == LavMode::kVideoOnly) {
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
      if (static_cast<int>(i) != video) ctx->streams[i]->discard = AVDISCARD_ALL;
    }
  }
  AVBSFContext* bsf = nullptr;
  if (mode == LavMode::kAnnexB && video >= 0 && ctx->streams[video]->codecpar->codec_id == AV_CODEC_ID_H264) {
    const AVBitStreamFilter* filter = av_bsf_get_by_name("h264_mp4toannexb");
    if (!filter || av_bsf_alloc(filter, &bsf) < 0) return result;
    avcodec_parameters_copy(bsf->par_in, ctx->streams[video]->codecpar);
    bsf->time_base_in = ctx->streams[video]->time_base;
    if (av_bsf_init(bsf) < 0) {
      av_bsf_free(&bsf);
      return result;
    }
  }
  AVPacket* packet = av_packet_alloc();
  bool ok = packet != nullptr;
  const Clock::time_point start = Clock::now();
  while (ok) {
    const int r = av_read_frame(ctx, packet);
    if (r == AVERROR_EOF) break;
    if (r < 0) {
      ok = false;
      break;
    }
    if (bsf && packet->stream_index == video) {
      if (av_bsf_send_packet(bsf, packet) < 0) ok = false;
      while (ok && av_bsf_receive_packet(bsf, packet) == 0) {
        result.totals.sum += byteSum(packet->data, static_cast<size_t>(packet->size));
        result.totals.bytes += static_cast<uint64_t>(packet->size);
        ++result.totals.units;
        av_packet_unref(packet);
      }
    } else {
      result.totals.sum += byteSum(packet->data, static_cast<size_t>(packet->size));
      result.totals.bytes += static_cast<uint64_t>(packet->size);
      ++result.totals.units;
      av_packet_unref(packet);
    }
  }
  result.seconds = secondsSince(start);
  av_packet_free(&packet);
  av_bsf_free(&bsf);
  result.ok = ok;
  return result;
}

// av_seek_frame to the index entry of the same random number (backward: the keyframe at or before
// it), then one av_read_frame.
SeekTimes lavSeeks(const std::string& path, const std::vector<uint64_t>& targets) {
  SeekTimes times;
  LavFile file;
  if (!file.open(path)) return times;
  AVFormatContext* ctx = file.ctx();
  const int video = file.videoStream();
  if (video < 0) return times;
  AVStream* st = ctx->streams[video];
  const int entries = avformat_index_get_entries_count(st);
  if (entries <= 0) return times;
  AVPacket* packet = av_packet_alloc();
  bool ok = packet != nullptr;
  for (size_t i = 0; i < targets.size() && ok; ++i) {
    const AVIndexEntry* entry =
        avformat_index_get_entry(st, static_cast<int>(targets[i] % static_cast<uint64_t>(entries)));
    if (!entry) {
      ok = false;
      break;
    }
    const Clock::time_point start = Clock::now();
    if (av_seek_frame(ctx, video, entry->timestamp, AVSEEK_FLAG_BACKWARD) < 0) {
      ok = false;
      break;
    }
    times.seekOnly.push_back(secondsSince(start));
    if (av_read_frame(ctx, packet) < 0) ok = false;
    times.withFirst.push_back(secondsSince(start));
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  times.ok = ok;
  return times;
}
#endif

// ---- The physical limit ------------------------------------------------------------------------
// read() over the whole file in 2 MiB chunks from the page cache (the caller makes one untimed pass
// first, which puts the file there).
RunResult readLoop(const std::string& path) {
  RunResult result;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return result;
  constexpr size_t kChunk = 2u << 20;
  // 64-byte aligned, like the other sides' buffers (see the host allocator).
  static uint8_t* chunk = static_cast<uint8_t*>(std::aligned_alloc(kBlockAlign, kChunk));
  const Clock::time_point start = Clock::now();
  bool ok = chunk != nullptr;
  while (ok) {
    const ssize_t n = ::read(fd, chunk, kChunk);
    if (n < 0) ok = false;
    if (n <= 0) break;
    result.totals.bytes += static_cast<uint64_t>(n);
  }
  result.seconds = secondsSince(start);
  ::close(fd);
  result.ok = ok;
  return result;
}

// ---- Repetition --------------------------------------------------------------------------------
struct Options {
  bool quick = false;
  int reps = 0;  // 0: adaptive
  size_t seeks = 1000;
  uint64_t seed = 20261222;
  bool markdown = false;
  // Groups of rows to run (--only); all by default.
  bool open = true, push = true, convert = true, pull = true, seek = true, memory = true, read = true;
  bool libav = true;
  bool keepHeap = false;  // freed memory stays in the process: no fresh pages per open
};

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

// A group of measurements run in rounds, each round running every member once, so that a change
// of load on the machine falls on all of them alike and their ratios stay fair. Rounds go on until
// there are three and the group has worked for its budget (at most 25 rounds; one in quick mode or
// the fixed count of --reps). Each member's figure is its median run; a member that fails once is
// dropped.
class Group {
 public:
  using Run = std::function<RunResult()>;
  // Registers a member; its result lands in *out when the group has run.
  void add(Run run, std::optional<RunResult>* out) {
    members_.push_back({std::move(run), out, {}, {}, true});
  }

  void run(const Options& opt, double budgetSeconds) {
    const Clock::time_point start = Clock::now();
    for (int round = 0;; ++round) {
      for (Member& m : members_) {
        if (!m.alive) continue;
        RunResult r = m.run();
        if (!r.ok) {
          m.alive = false;
          continue;
        }
        m.seconds.push_back(r.seconds);
        m.last = r;
      }
      const int done = round + 1;
      if (opt.quick) break;
      if (opt.reps > 0 ? done >= opt.reps
                       : ((done >= 3 && secondsSince(start) >= budgetSeconds) || done >= 25))
        break;
    }
    for (Member& m : members_) {
      if (!m.alive) continue;
      m.last.seconds = median(m.seconds);
      *m.out = m.last;
    }
  }

 private:
  struct Member {
    Run run;
    std::optional<RunResult>* out;
    std::vector<double> seconds;
    RunResult last;
    bool alive;
  };
  std::vector<Member> members_;
};

// ---- Measurements of one file -------------------------------------------------------------------
// One open in a child process, timed there (defined with the fragmented pairs below).
std::optional<double> openInFreshProcess(const char* kind, const std::string& path);

struct FileReport {
  std::string path;
  std::string name;
  uint64_t size = 0;
  bool scaling = false;
  bool failed = false;
  uint64_t samples = 0;     // mp4demux catalogue total
  uint64_t lavPackets = 0;  // packets libavformat read

  std::optional<double> mdOpen, lavOpen;     // seconds
  std::optional<double> mdOpenSeek, lavOpenSeek;  // seconds: open, then one seek to the middle
  std::optional<double> mdCold, lavCold;     // seconds, first open in a fresh process
  std::optional<RunResult> mdPush, lavAll;   // every stream
  std::optional<RunResult> mdPushCAlloc;     // every stream, the library's own C library allocation
  std::optional<RunResult> mdPushUntouched;  // every stream, the host neither copies nor reads
  std::optional<RunResult> mdStartCodes, mdAdts, mdBoth, lavAnnexB;
  std::optional<RunResult> mdPushVideo, mdPullVideo, lavVideo;  // the video stream only
  std::optional<SeekTimes> mdSeek, mdSeekSmall, mdSeekCAlloc, lavSeek;
  std::optional<double> readSeconds;
  std::optional<double> hostInstance, hostAfter, hostPeak, mdHeapAfter, mdNewPeak, mdBothPeak, lavHeapAfter;  // bytes
  std::optional<double> mdSeekGrowth;  // bytes the first seek leaves allocated
  std::optional<double> mdBothAfter;   // bytes both heaps hold after the open
  std::optional<double> mdSeekPeak;    // bytes both heaps held at most from the open through the first seek
};

size_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

bool measureFile(FileReport& rep, const Options& opt) {
  struct stat st;
  if (::stat(rep.path.c_str(), &st) != 0) {
    std::fprintf(stderr, "%s: cannot stat\n", rep.path.c_str());
    return false;
  }
  rep.size = static_cast<uint64_t>(st.st_size);
  const size_t slash = rep.path.find_last_of('/');
  rep.name = slash == std::string::npos ? rep.path : rep.path.substr(slash + 1);
  std::fprintf(stderr, "== %s (%" PRIu64 " bytes)\n", rep.name.c_str(), rep.size);
  bool ok = true;

  // Memory: one open counted through the host allocator, the replaced operator new and mallinfo2.
  if (opt.memory) {
    const int64_t hostBefore = gHostHeap.live;
    const size_t heapBefore = heapInUse();
    const int64_t newBefore = gNewLive;
    const int64_t bothBefore = gBothLive;
    gHostHeap.resetPeak();
    gNewPeak = gNewLive;
    gBothPeak = gBothLive;
    auto file = std::make_unique<MdFile>();
    if (!file->open(rep.path)) {
      std::fprintf(stderr, "%s: mp4DemuxOpen failed\n", rep.name.c_str());
      rep.failed = true;
      return false;
    }
    rep.samples = file->totalSamples();
    // The instance record (made by mp4DemuxNew, the same for every file) is reported on its own;
    // the per-sample rows count what the open added to it.
    rep.hostInstance = static_cast<double>(file->liveAfterNew() - hostBefore);
    rep.hostAfter = static_cast<double>(gHostHeap.live - file->liveAfterNew());
    rep.hostPeak = static_cast<double>(gHostHeap.peak - file->liveAfterNew());
    rep.mdHeapAfter = static_cast<double>(heapInUse()) - static_cast<double>(heapBefore);
    rep.mdNewPeak = static_cast<double>(gNewPeak - newBefore);
    // Both heaps less the instance record, like the host allocator's rows.
    const int64_t bothBase = bothBefore + (file->liveAfterNew() - hostBefore);
    rep.mdBothPeak = static_cast<double>(gBothPeak - bothBase);
    rep.mdBothAfter = static_cast<double>(gBothLive - bothBase);
    // What the first seek adds (lookup tables a library may build on demand): the live total of
    // both heaps around one seek of a parser that already exists.
    mp4dmux_parser_settings settings{};
    const int parser = file->videoStream() >= 0 ? mp4DemuxNewParser(file->instance(), &settings) : 0;
    if (parser != 0) {
      const int64_t beforeSeek = gBothLive;
      if (file->seekToMiddle(parser)) {
        rep.mdSeekGrowth = static_cast<double>(gBothLive - beforeSeek);
        rep.mdSeekPeak = static_cast<double>(gBothPeak - bothBase);
      }
      mp4DemuxFreeParser(file->instance(), parser);
    }
  }
#if MD_BENCH_HAVE_LIBAV
  if (opt.memory && opt.libav) {
    const size_t heapBefore = heapInUse();
    auto file = std::make_unique<LavFile>();
    if (file->open(rep.path))
      rep.lavHeapAfter = static_cast<double>(heapInUse()) - static_cast<double>(heapBefore);
  }
#endif

  // Open, index built: mp4DemuxNew + mp4DemuxOpen + the catalogue queries; closing is not timed.
  const auto opened = [](auto&) { return true; };
  std::optional<RunResult> mdOpen, lavOpen;
  {
    Group group;
    if (opt.open) group.add([&]() { return timedOpen<MdFile>(rep.path, opened); }, &mdOpen);
#if MD_BENCH_HAVE_LIBAV
    if (opt.open && opt.libav) group.add([&]() { return timedOpen<LavFile>(rep.path, opened); }, &lavOpen);
#endif
    group.run(opt, 1.0);
    if (opt.open && !mdOpen) ok = false;
    if (mdOpen) rep.mdOpen = mdOpen->seconds;
    if (lavOpen) rep.lavOpen = lavOpen->seconds;
  }
  // Open, then one seek of the video stream to its middle sample (no data read): what a host that
  // shows one picture pays before reading it, sample index included wherever it is made.
  if (opt.open) {
    std::optional<RunResult> mdOpenSeek, lavOpenSeek;
    Group group;
    group.add(
        [&]() {
          return timedOpen<MdFile>(rep.path, [](MdFile& file) {
            mp4dmux_parser_settings settings{};
            const int parser = file.videoStream() >= 0 ? mp4DemuxNewParser(file.instance(), &settings) : 0;
            return parser != 0 && file.seekToMiddle(parser);
          });
        },
        &mdOpenSeek);
#if MD_BENCH_HAVE_LIBAV
    if (opt.libav) {
      group.add(
          [&]() {
            return timedOpen<LavFile>(rep.path, [](LavFile& file) {
              const int video = file.videoStream();
              if (video < 0) return false;
              AVStream* st = file.ctx()->streams[video];
              const int entries = avformat_index_get_entries_count(st);
              const AVIndexEntry* entry = entries > 0 ? avformat_index_get_entry(st, entries / 2) : nullptr;
              return entry != nullptr && av_seek_frame(file.ctx(), video, entry->timestamp, AVSEEK_FLAG_BACKWARD) >= 0;
            });
          },
          &lavOpenSeek);
    }
#endif
    group.run(opt, 1.0);
    if (mdOpenSeek) rep.mdOpenSeek = mdOpenSeek->seconds;
    if (lavOpenSeek) rep.lavOpenSeek = lavOpenSeek->seconds;
  }
  if (opt.open) {
    // What a host that opens one file sees (a command-line tool, a thumbnailer): no freed heap to
    // reuse, nothing of the library in the caches. In rounds, both sides in each.
    const int rounds = opt.quick ? 1 : opt.reps > 0 ? opt.reps : 7;
    std::vector<double> md, lav;
    for (int round = 0; round < rounds; ++round) {
      if (auto t = openInFreshProcess("md", rep.path))
        md.push_back(*t);
      else
        ok = false;
#if MD_BENCH_HAVE_LIBAV
      if (opt.libav) {
        if (auto t = openInFreshProcess("lav", rep.path)) lav.push_back(*t);
      }
#endif
    }
    if (!md.empty()) rep.mdCold = median(md);
    if (!lav.empty()) rep.lavCold = median(lav);
  }

  MdFile file;
  if (!file.open(rep.path)) {
    std::fprintf(stderr, "%s: mp4DemuxOpen failed\n", rep.name.c_str());
    rep.failed = true;
    return false;
  }
  rep.samples = file.totalSamples();
  MdFile plain;  // the same file on an instance without host callbacks
  if ((opt.push || opt.seek) && !plain.open(rep.path, false)) ok = false;
  std::vector<int> all;
  for (size_t i = 0; i < file.streams().size(); ++i) all.push_back(static_cast<int>(i));
  const int video = file.videoStream();

  // Every demux row of the file in one group: the read() loop, both demultiplexers, every mode.
  {
    Group group;
    std::optional<RunResult> read;
    auto md = [&](const MdFile& f, uint8_t startCodes, uint8_t adts, std::vector<int> streams,
                  Delivery delivery, std::optional<RunResult>* out) {
      mp4dmux_parser_settings settings{};
      settings.avc_start_codes = startCodes;
      settings.adts_headers = adts;
      group.add([&f, settings, streams, delivery]() { return mdDemux(f, settings, streams, delivery); }, out);
    };
    if (opt.read && readLoop(rep.path).ok) group.add([&]() { return readLoop(rep.path); }, &read);
    if (opt.push) {
      md(file, 0, 0, all, Delivery::kPush, &rep.mdPush);
      md(plain, 0, 0, all, Delivery::kPush, &rep.mdPushCAlloc);
      md(file, 0, 0, all, Delivery::kPushUntouched, &rep.mdPushUntouched);
    }
    if (opt.convert) {
      md(file, 1, 0, all, Delivery::kPush, &rep.mdStartCodes);
      md(file, 0, 1, all, Delivery::kPush, &rep.mdAdts);
      md(file, 1, 1, all, Delivery::kPush, &rep.mdBoth);
    }
    if (opt.pull && video >= 0) {
      md(file, 0, 0, {video}, Delivery::kPush, &rep.mdPushVideo);
      md(file, 0, 0, {video}, Delivery::kPull, &rep.mdPullVideo);
    }
#if MD_BENCH_HAVE_LIBAV
    if (opt.libav && opt.push) group.add([&]() { return lavDemux(rep.path, LavMode::kAll); }, &rep.lavAll);
    if (opt.libav && opt.convert)
      group.add([&]() { return lavDemux(rep.path, LavMode::kAnnexB); }, &rep.lavAnnexB);
    if (opt.libav && opt.pull)
      group.add([&]() { return lavDemux(rep.path, LavMode::kVideoOnly); }, &rep.lavVideo);
#endif
    group.run(opt, 3.0);
    if (read) rep.readSeconds = read->seconds;
    if (rep.lavAll) rep.lavPackets = rep.lavAll->totals.units;
    if ((opt.push && (!rep.mdPush || !rep.mdPushCAlloc || !rep.mdPushUntouched)) ||
        (opt.convert && (!rep.mdStartCodes || !rep.mdAdts || !rep.mdBoth)) ||
        (opt.pull && video >= 0 && (!rep.mdPushVideo || !rep.mdPullVideo))) {
      ok = false;
    }
  }

  if (opt.seek && video >= 0) {
    const uint64_t count = file.streams()[static_cast<size_t>(video)].sample_count;
    const std::vector<uint64_t> targets = seekTargets(count, opt.seeks, opt.seed);
    SeekTimes s = mdSeeks(file, targets, 0);
    if (s.ok) rep.mdSeek = s;
    if (!s.ok || s.refused > 0) ok = false;
    // The same seeks with a 64 KiB read buffer: shows how much of a seek is the buffer's refill.
    SeekTimes small = mdSeeks(file, targets, 65536);
    if (small.ok)
      rep.mdSeekSmall = small;
    else
      ok = false;
    // And on the instance that allocates with the C library (its read buffer's placement differs).
    SeekTimes plainSeeks = mdSeeks(plain, targets, 0);
    if (plainSeeks.ok)
      rep.mdSeekCAlloc = plainSeeks;
    else
      ok = false;
#if MD_BENCH_HAVE_LIBAV
    if (opt.libav) {
      SeekTimes l = lavSeeks(rep.path, targets);
      if (l.ok) rep.lavSeek = l;
    }
#endif
  }
  rep.failed = !ok;
  return ok;
}

// ---- Fragmented files against the same samples in moov tables ----------------------------------
// An open in a fresh process finds no freed heap to reuse and nothing of the library in the caches:
// what a host that opens one file sees. The program runs itself with --open-once and reads the
// time the child prints (open and catalogue only; the file is in the page cache by then).
std::optional<double> openInFreshProcess(const char* kind, const std::string& path) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::nullopt;
  self[n] = '\0';
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::string once = "--open-once", what = kind, file = path;
  char* args[] = {self, once.data(), what.data(), file.data(), nullptr};
  pid_t child = 0;
  const int spawned = posix_spawn(&child, self, &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char chunk[256];
  for (ssize_t got; spawned == 0 && (got = ::read(fds[0], chunk, sizeof chunk)) > 0;)
    out.append(chunk, size_t(got));
  ::close(fds[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  char* end = nullptr;
  const double seconds = std::strtod(out.c_str(), &end);
  if (end == out.c_str()) return std::nullopt;
  return seconds;
}

// The child's side: one open with its catalogue, timed; prints the seconds. kind: "md" (extensions
// off), "md-ext" (MP4DMUX_EXT_ALL) or "lav".
int openOnce(const std::string& kind, const std::string& path) {
  bool ok = false;
  double seconds = 0;
  if (kind == "md" || kind == "md-ext") {
    MdFile file;
    const Clock::time_point start = Clock::now();
    ok = file.open(path, true, kind == "md-ext" ? MP4DMUX_EXT_ALL : 0);
    seconds = secondsSince(start);
#if MD_BENCH_HAVE_LIBAV
  } else if (kind == "lav") {
    av_log_set_level(AV_LOG_ERROR);
    LavFile file;
    const Clock::time_point start = Clock::now();
    ok = file.open(path);
    seconds = secondsSince(start);
#endif
  } else {
    return 2;
  }
  if (!ok) return 1;
  std::printf("%.9f\n", seconds);
  return 0;
}

// The top-level 'moof' boxes of a file (read from the box headers here, not through the library).
uint64_t countFragments(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  struct stat st;
  uint64_t count = 0;
  if (::fstat(fd, &st) == 0) {
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    uint64_t pos = 0;
    uint8_t h[16];
    while (pos + 8 <= fileSize && ::pread(fd, h, sizeof h, static_cast<off_t>(pos)) >= 8) {
      auto be = [&](int at, int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = v << 8 | h[at + i];
        return v;
      };
      uint64_t size = be(0, 4);
      if (size == 1) {
        if (pos + 16 > fileSize) break;
        size = be(8, 8);
      } else if (size == 0) {
        size = fileSize - pos;  // runs to the end of the file
      }
      if (size < 8 || size > fileSize - pos) break;
      if (std::memcmp(h + 4, "moof", 4) == 0) ++count;
      pos += size;
    }
  }
  ::close(fd);
  return count;
}

// A fragmented file and a file of the same samples in moov tables ([0] and [1] of every pair of
// figures). Both are opened with MP4DMUX_EXT_ALL: the switch is needed for the fragments, and the
// tables file is given the same so that both pay for the same details.
struct PairReport {
  std::string path[2], name[2];
  uint64_t size[2] = {0, 0};
  uint64_t samples[2] = {0, 0};     // mp4demux catalogue totals
  uint64_t lavPackets[2] = {0, 0};  // packets libavformat read
  uint64_t fragments = 0;           // top-level 'moof' boxes of the fragmented file
  bool failed = false;
  std::optional<double> mdCold[2], lavCold[2];     // seconds, first open in a fresh process
  std::optional<RunResult> mdOpen[2], lavOpen[2];  // repeated opens, median
  std::optional<RunResult> mdOpenTablesNoExt;      // the tables file with the extensions off
  bool tablesReadWithoutExtensions = true;
  std::optional<RunResult> mdPush[2], lavAll[2];                // full demux, every stream
  std::optional<double> hostAfter[2], hostPeak[2], newPeak[2], bothPeak[2];  // bytes
};

bool measurePair(PairReport& p, const Options& opt) {
  for (int k = 0; k < 2; ++k) {
    struct stat st;
    if (::stat(p.path[k].c_str(), &st) != 0) {
      std::fprintf(stderr, "%s: cannot stat\n", p.path[k].c_str());
      p.failed = true;
      return false;
    }
    p.size[k] = static_cast<uint64_t>(st.st_size);
    const size_t slash = p.path[k].find_last_of('/');
    p.name[k] = slash == std::string::npos ? p.path[k] : p.path[k].substr(slash + 1);
    readLoop(p.path[k]);  // into the page cache
  }
  p.fragments = countFragments(p.path[0]);
  std::fprintf(stderr, "== %s (%" PRIu64 " fragments) against %s\n", p.name[0].c_str(), p.fragments,
               p.name[1].c_str());
  bool ok = true;
  for (int k = 0; k < 2; ++k) {
    const int64_t newBefore = gNewLive;
    const int64_t bothBefore = gBothLive;
    gHostHeap.resetPeak();
    gNewPeak = gNewLive;
    gBothPeak = gBothLive;
    MdFile file;
    if (!file.open(p.path[k], true, MP4DMUX_EXT_ALL)) {
      std::fprintf(stderr, "%s: mp4DemuxOpen failed\n", p.name[k].c_str());
      p.failed = true;
      return false;
    }
    p.samples[k] = file.totalSamples();
    if (opt.memory) {
      p.hostAfter[k] = static_cast<double>(gHostHeap.live - file.liveAfterNew());
      p.hostPeak[k] = static_cast<double>(gHostHeap.peak - file.liveAfterNew());
      p.newPeak[k] = static_cast<double>(gNewPeak - newBefore);
      p.bothPeak[k] = static_cast<double>(gBothPeak - bothBefore);
    }
  }

  if (opt.open) {
    // Fresh processes, in rounds as the groups run.
    const int rounds = opt.quick ? 1 : opt.reps > 0 ? opt.reps : 7;
    std::vector<double> md[2], lav[2];
    for (int round = 0; round < rounds; ++round) {
      for (int k = 0; k < 2; ++k) {
        if (auto s = openInFreshProcess("md-ext", p.path[k]))
          md[k].push_back(*s);
        else
          ok = false;
#if MD_BENCH_HAVE_LIBAV
        if (opt.libav) {
          if (auto s = openInFreshProcess("lav", p.path[k])) lav[k].push_back(*s);
        }
#endif
      }
    }
    for (int k = 0; k < 2; ++k) {
      if (!md[k].empty()) p.mdCold[k] = median(md[k]);
      if (!lav[k].empty()) p.lavCold[k] = median(lav[k]);
    }

    Group group;
    auto mdOpen = [&](const std::string& path, uint8_t extensions, std::optional<RunResult>* out) {
      group.add(
          [&path, extensions]() {
            RunResult r;
            auto file = std::make_unique<MdFile>();
            const Clock::time_point start = Clock::now();
            r.ok = file->open(path, true, extensions);
            r.seconds = secondsSince(start);
            return r;
          },
          out);
    };
    mdOpen(p.path[0], MP4DMUX_EXT_ALL, &p.mdOpen[0]);
    mdOpen(p.path[1], MP4DMUX_EXT_ALL, &p.mdOpen[1]);
    // For reference, the tables file as the core format reads it, where it reads it (a last box of
    // size 0, for one, needs the extensions).
    p.tablesReadWithoutExtensions = MdFile().open(p.path[1], true, 0);
    if (p.tablesReadWithoutExtensions) mdOpen(p.path[1], 0, &p.mdOpenTablesNoExt);
#if MD_BENCH_HAVE_LIBAV
    if (opt.libav) {
      for (int k = 0; k < 2; ++k) {
        group.add(
            [&p, k]() {
              RunResult r;
              auto file = std::make_unique<LavFile>();
              const Clock::time_point start = Clock::now();
              r.ok = file->open(p.path[k]);
              r.seconds = secondsSince(start);
              return r;
            },
            &p.lavOpen[k]);
      }
    }
#endif
    group.run(opt, 2.0);
    if (!p.mdOpen[0] || !p.mdOpen[1] || (p.tablesReadWithoutExtensions && !p.mdOpenTablesNoExt)) ok = false;
  }

  if (opt.push) {
    MdFile files[2];
    std::vector<int> all[2];
    Group group;
    for (int k = 0; k < 2; ++k) {
      if (!files[k].open(p.path[k], true, MP4DMUX_EXT_ALL)) {
        ok = false;
        continue;
      }
      for (size_t i = 0; i < files[k].streams().size(); ++i) all[k].push_back(static_cast<int>(i));
      const MdFile& file = files[k];
      const std::vector<int>& streams = all[k];
      group.add([&file, &streams]() { return mdDemux(file, {}, streams, Delivery::kPush); }, &p.mdPush[k]);
#if MD_BENCH_HAVE_LIBAV
      if (opt.libav) {
        const std::string& path = p.path[k];
        group.add([&path]() { return lavDemux(path, LavMode::kAll); }, &p.lavAll[k]);
      }
#endif
    }
    group.run(opt, 3.0);
    for (int k = 0; k < 2; ++k) {
      if (!p.mdPush[k]) ok = false;
      if (p.lavAll[k]) p.lavPackets[k] = p.lavAll[k]->totals.units;
    }
  }
  p.failed = !ok;
  return ok;
}

// ---- The table ---------------------------------------------------------------------------------
std::string fmt(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

std::string num(std::optional<double> v, int digits = 1) {
  if (!v || !std::isfinite(*v)) return "-";
  return fmt("%.*f", digits, *v);
}

std::string sig(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return "-";
  const double a = std::fabs(*v);
  return fmt("%.*f", a >= 100 ? 0 : a >= 10 ? 1 : a >= 1 ? 2 : 3, *v);
}

std::optional<double> ratio(std::optional<double> a, std::optional<double> b) {
  if (!a || !b || *b == 0) return std::nullopt;
  return *a / *b;
}

std::optional<double> mbps(uint64_t bytes, const std::optional<RunResult>& r) {
  if (!r || r->seconds <= 0) return std::nullopt;
  return static_cast<double>(bytes) / r->seconds / 1e6;
}

std::optional<double> perSecond(uint64_t count, const std::optional<RunResult>& r) {
  if (!r || r->seconds <= 0) return std::nullopt;
  return static_cast<double>(count) / r->seconds;
}

std::optional<double> secondsOf(const std::optional<RunResult>& r) {
  if (!r) return std::nullopt;
  return r->seconds;
}

std::optional<double> seekStat(const std::optional<SeekTimes>& s, bool withFirst, double p) {
  if (!s) return std::nullopt;
  const std::vector<double>& v = withFirst ? s->withFirst : s->seekOnly;
  return (p == 0.5 ? median(v) : percentile(v, p)) * 1e6;
}

std::optional<double> perSample(std::optional<double> v, uint64_t samples) {
  if (!v || samples == 0) return std::nullopt;
  return *v / static_cast<double>(samples);
}

struct Row {
  std::string file, measure, md, lav, ratio, other;
};

void addRows(std::vector<Row>& rows, const FileReport& r) {
  const std::string& f = r.name;
  auto row = [&](std::string measure, std::optional<double> md, std::optional<double> lav,
                 std::string other = "") {
    if (!md && !lav && other.empty()) return;  // not measured in this run (--only)
    rows.push_back({f, std::move(measure), sig(md), sig(lav), num(ratio(md, lav), 2), std::move(other)});
  };
  auto times = [&](const char* what, std::optional<double> t) {
    return t ? fmt("time %s %.2f", what, *t) : std::string();
  };
  const auto readMbps = r.readSeconds
                            ? std::optional<double>(static_cast<double>(r.size) / *r.readSeconds / 1e6)
                            : std::nullopt;
  row("open, index built (ms)", ratio(r.mdOpen, 1e-3), ratio(r.lavOpen, 1e-3));
  row("open, first in a fresh process (ms)", ratio(r.mdCold, 1e-3), ratio(r.lavCold, 1e-3));
  row("open and one seek to the middle (ms)", ratio(r.mdOpenSeek, 1e-3), ratio(r.lavOpenSeek, 1e-3),
      "mp4demux makes its sample index at the first seek or delivery");
  row("full demux, every stream (MB/s)", mbps(r.size, r.mdPush), mbps(r.size, r.lavAll),
      ratio(mbps(r.size, r.mdPush), readMbps) ? fmt("/ read() %.2f", *ratio(mbps(r.size, r.mdPush), readMbps))
                                              : "");
  row("  library allocating with malloc (MB/s)", mbps(r.size, r.mdPushCAlloc), std::nullopt,
      times("/ push", ratio(secondsOf(r.mdPushCAlloc), secondsOf(r.mdPush))));
  row("  host not touching the bytes (MB/s)", mbps(r.size, r.mdPushUntouched), std::nullopt,
      ratio(mbps(r.size, r.mdPushUntouched), readMbps)
          ? fmt("/ read() %.2f", *ratio(mbps(r.size, r.mdPushUntouched), readMbps))
          : "");
  row("full demux, every stream (Msamples/s)", ratio(perSecond(r.samples, r.mdPush), 1e6),
      ratio(perSecond(r.lavPackets, r.lavAll), 1e6));
  row("  + AVC start codes (MB/s)", mbps(r.size, r.mdStartCodes), mbps(r.size, r.lavAnnexB),
      times("/ push", ratio(secondsOf(r.mdStartCodes), secondsOf(r.mdPush))));
  row("  + ADTS (MB/s)", mbps(r.size, r.mdAdts), std::nullopt,
      times("/ push", ratio(secondsOf(r.mdAdts), secondsOf(r.mdPush))));
  row("  + start codes + ADTS (MB/s)", mbps(r.size, r.mdBoth), std::nullopt,
      times("/ push", ratio(secondsOf(r.mdBoth), secondsOf(r.mdPush))));
  row("video stream only, push (MB/s)", mbps(r.size, r.mdPushVideo), mbps(r.size, r.lavVideo));
  row("video stream only, pull (MB/s)", mbps(r.size, r.mdPullVideo), std::nullopt,
      times("/ push", ratio(secondsOf(r.mdPullVideo), secondsOf(r.mdPushVideo))));
  std::string refused;
  if (r.mdSeek && r.mdSeek->refused) refused = fmt("; %zu seeks refused", r.mdSeek->refused);
  row("seek + first data, median (us)", seekStat(r.mdSeek, true, 0.5), seekStat(r.lavSeek, true, 0.5),
      r.mdSeekSmall ? fmt("64 KiB buffer: %s", sig(seekStat(r.mdSeekSmall, true, 0.5)).c_str()) + refused
                    : refused);
  row("  library allocating with malloc (us)", seekStat(r.mdSeekCAlloc, true, 0.5), std::nullopt,
      times("/ host allocator", ratio(seekStat(r.mdSeekCAlloc, true, 0.5), seekStat(r.mdSeek, true, 0.5))));
  row("seek + first data, p99 (us)", seekStat(r.mdSeek, true, 0.99), seekStat(r.lavSeek, true, 0.99),
      r.mdSeekSmall ? fmt("64 KiB buffer: %s", sig(seekStat(r.mdSeekSmall, true, 0.99)).c_str()) : "");
  row("first seek of a parser + first data (us)",
      r.mdSeek && r.mdSeek->first ? std::optional<double>(*r.mdSeek->first * 1e6) : std::nullopt,
      std::nullopt);
  row("seek call alone, median (us)", seekStat(r.mdSeek, false, 0.5), seekStat(r.lavSeek, false, 0.5),
      r.mdSeekSmall ? fmt("64 KiB buffer: %s", sig(seekStat(r.mdSeekSmall, false, 0.5)).c_str()) : "");
  row("host allocator, instance record (KB)",
      r.hostInstance ? std::optional<double>(*r.hostInstance / 1024) : std::nullopt, std::nullopt);
  row("host allocator added by open (B/sample)", perSample(r.hostAfter, r.samples), std::nullopt);
  row("host allocator peak in open (B/sample)", perSample(r.hostPeak, r.samples), std::nullopt,
      r.hostAfter && r.hostPeak ? fmt("peak / after %.2f", *r.hostPeak / *r.hostAfter) : "");
  row("whole heap after open (B/sample)", perSample(r.mdHeapAfter, r.samples),
      perSample(r.lavHeapAfter, r.samples));
  row("C++ heap peak in open (B/sample)", perSample(r.mdNewPeak, r.samples), std::nullopt);
  row("both together, peak in open (B/sample)", perSample(r.mdBothPeak, r.samples), std::nullopt);
  row("both together after open (B/sample)", perSample(r.mdBothAfter, r.samples), std::nullopt,
      "the movie's tables, kept until the index is made");
  row("both together after the first seek (B/sample)",
      r.mdBothAfter && r.mdSeekGrowth ? perSample(*r.mdBothAfter + *r.mdSeekGrowth, r.samples) : std::nullopt,
      std::nullopt, "the index, the tables gone");
  row("both together, peak through the first seek (B/sample)", perSample(r.mdSeekPeak, r.samples), std::nullopt);
  row("added by the first seek (B/sample)", perSample(r.mdSeekGrowth, r.samples), std::nullopt);
  if (readMbps) rows.push_back({f, "read() 2 MiB loop, page cache (MB/s)", "", "", "", sig(readMbps)});
  row("open per sample (ns)", perSample(ratio(r.mdOpen, 1e-9), r.samples),
      perSample(ratio(r.lavOpen, 1e-9), r.lavPackets ? r.lavPackets : r.samples));
  row("demux per sample (ns)", perSample(ratio(secondsOf(r.mdPush), 1e-9), r.samples),
      perSample(ratio(secondsOf(r.lavAll), 1e-9), r.lavPackets));
}

void printTable(const std::vector<Row>& rows, bool markdown,
                const Row& head = {"file", "measure", "mp4demux", "libavformat", "md/lav", "other"}) {
  if (markdown) {
    auto line = [](const Row& r) {
      std::printf("| %s | %s | %s | %s | %s | %s |\n", r.file.c_str(), r.measure.c_str(), r.md.c_str(),
                  r.lav.c_str(), r.ratio.c_str(), r.other.c_str());
    };
    line(head);
    std::printf("|---|---|--:|--:|--:|---|\n");
    std::string last;
    for (const Row& r : rows) {
      Row shown = r;
      if (r.file == last) shown.file = "";
      last = r.file;
      line(shown);
    }
    return;
  }
  size_t w[6] = {0, 0, 0, 0, 0, 0};
  auto widen = [&](const Row& r) {
    const std::string* c[6] = {&r.file, &r.measure, &r.md, &r.lav, &r.ratio, &r.other};
    for (int i = 0; i < 6; ++i) w[i] = std::max(w[i], c[i]->size());
  };
  widen(head);
  for (const Row& r : rows) widen(r);
  auto line = [&](const Row& r) {
    std::printf("%-*s  %-*s  %*s  %*s  %*s  %s\n", int(w[0]), r.file.c_str(), int(w[1]), r.measure.c_str(),
                int(w[2]), r.md.c_str(), int(w[3]), r.lav.c_str(), int(w[4]), r.ratio.c_str(),
                r.other.c_str());
  };
  line(head);
  std::string last;
  for (const Row& r : rows) {
    if (r.file != last && !last.empty()) std::printf("\n");
    last = r.file;
    line(r);
  }
}

// ---- Targets -----------------------------------------------------------------------------------
struct Verdict {
  std::string target, figure, verdict;
};

std::string verdict(std::optional<double> v, bool good) {
  return !v ? "not measured" : good ? "met" : "MISSED";
}

std::vector<Verdict> judge(const std::vector<FileReport>& reports) {
  std::vector<Verdict> out;
  const FileReport* big = nullptr;
  const FileReport* many = nullptr;
  for (const FileReport& r : reports) {
    if (r.failed && !r.mdPush) continue;
    if (!big || r.size > big->size) big = &r;
    if (!many || r.samples > many->samples) many = &r;
  }
  if (!big || !many) return out;
  auto add = [&](std::string target, std::optional<double> v, bool good, std::string figure) {
    out.push_back({std::move(target), v ? std::move(figure) : "-", verdict(v, good)});
  };
  auto on = [](const char* target, const FileReport* r) { return fmt("%s [%s]", target, r->name.c_str()); };
  {
    auto v = ratio(mbps(big->size, big->mdPush), mbps(big->size, big->lavAll));
    add(on("full push demux >= 1.6x libavformat MB/s", big), v, v && *v >= 1.6, fmt("%.2fx", v.value_or(0)));
  }
  {
    std::optional<double> v;
    if (big->readSeconds && big->mdPush) v = *big->readSeconds / big->mdPush->seconds;
    add(on("full push demux >= 0.6x page-cache read() loop", big), v, v && *v >= 0.6,
        fmt("%.2fx", v.value_or(0)));
  }
  {
    auto v = ratio(perSecond(many->samples, many->mdPush), perSecond(many->lavPackets, many->lavAll));
    add(on("samples/s >= 8x libavformat packets/s", many), v, v && *v >= 8, fmt("%.2fx", v.value_or(0)));
  }
  {
    auto v = ratio(many->mdOpen, many->lavOpen);
    add(on("open <= 0.4x libavformat", many), v, v && *v <= 0.4, fmt("%.2fx", v.value_or(0)));
  }
  // The open as fast as the fastest reader, and a fraction of the memory per sample.
  for (const FileReport* r : {big, many}) {
    auto v = ratio(r->mdCold, r->lavCold);
    add(on("open in a fresh process <= 0.1x libavformat", r), v, v && *v <= 0.1, fmt("%.2fx", v.value_or(0)));
    if (r == big && big == many) break;
  }
  {
    auto v = ratio(big->mdOpen, big->lavOpen);
    add(on("repeated open <= 0.04x libavformat", big), v, v && *v <= 0.04, fmt("%.3fx", v.value_or(0)));
  }
  {
    auto v = ratio(many->mdOpen, many->lavOpen);
    add(on("repeated open <= 0.08x libavformat", many), v, v && *v <= 0.08, fmt("%.3fx", v.value_or(0)));
  }
  {
    // Everything the library holds, through the host allocator and its own heap.
    auto v = perSample(many->mdBothAfter, many->samples);
    add(on("memory after the open <= 16 B/sample", many), v, v && *v <= 16, fmt("%.2f B", v.value_or(0)));
  }
  {
    std::optional<double> v;
    if (many->mdBothPeak && many->mdBothAfter && *many->mdBothAfter > 0) v = *many->mdBothPeak / *many->mdBothAfter;
    add(on("peak during the open <= 1.5x what stays", many), v, v && *v <= 1.5, fmt("%.2fx", v.value_or(0)));
  }
  {
    // The index is made at the first seek: what stays then, against the peak on the way there.
    std::optional<double> v;
    if (many->mdSeekPeak && many->mdBothAfter && many->mdSeekGrowth && *many->mdBothAfter + *many->mdSeekGrowth > 0)
      v = *many->mdSeekPeak / (*many->mdBothAfter + *many->mdSeekGrowth);
    add(on("peak through the first seek <= 1.5x what stays", many), v, v && *v <= 1.5, fmt("%.2fx", v.value_or(0)));
  }
  {
    auto v = ratio(seekStat(many->mdSeek, true, 0.5), seekStat(many->lavSeek, true, 0.5));
    add(on("seek median (seek + first data) <= 0.05x libavformat", many), v, v && *v <= 0.05,
        fmt("%.3fx", v.value_or(0)));
  }
  {
    // The index is made at the first seek: everything the open and that seek leave, the index
    // included.
    std::optional<double> v;
    if (many->mdBothAfter && many->mdSeekGrowth) v = perSample(*many->mdBothAfter + *many->mdSeekGrowth, many->samples);
    add(on("index memory after open and first seek <= 64 B/sample", many), v, v && *v <= 64,
        fmt("%.3f B", v.value_or(0)));
  }
  {
    auto v = perSample(many->mdSeekPeak, many->samples);
    add(on("peak through open and first seek <= 2x that (128 B/sample)", many), v, v && *v <= 128,
        fmt("%.2f B", v.value_or(0)));
  }
  {
    auto v = ratio(secondsOf(big->mdStartCodes), secondsOf(big->mdPush));
    add(on("start-code conversion <= 10% over plain push", big), v, v && *v <= 1.10,
        fmt("%+.1f%%", (v.value_or(1) - 1) * 100));
  }
  {
    auto v = ratio(secondsOf(big->mdPullVideo), secondsOf(big->mdPushVideo));
    add(on("pull <= 1.2x push (video stream)", big), v, v && *v <= 1.2, fmt("%.2fx", v.value_or(0)));
  }
  // Per-sample times of the scaling files, each against the smallest file's.
  std::vector<const FileReport*> scale;
  for (const FileReport& r : reports) {
    if (r.scaling && r.mdOpen && r.mdPush && r.samples) scale.push_back(&r);
  }
  std::sort(scale.begin(), scale.end(), [](auto* a, auto* b) { return a->samples < b->samples; });
  if (scale.size() >= 2) {
    for (int kind = 0; kind < 2; ++kind) {
      auto per = [&](const FileReport* r) {
        return (kind == 0 ? *r->mdOpen : r->mdPush->seconds) / static_cast<double>(r->samples) * 1e9;
      };
      const double base = per(scale.front());
      double worst = 0;
      std::string figure;
      for (const FileReport* r : scale) {
        const double dev = per(r) / base - 1;
        if (std::fabs(dev) > std::fabs(worst)) worst = dev;
        figure += fmt("%s%.1f", figure.empty() ? "" : " / ", per(r));
      }
      figure += fmt(" ns (worst %+.0f%%)", worst * 100);
      add(fmt("%s time per sample within +-25%% over the scaling files", kind == 0 ? "open" : "demux"), worst,
          std::fabs(worst) <= 0.25, figure);
    }
  } else {
    out.push_back({"time per sample within +-25% (give the files with --scale)", "-", "not measured"});
  }
  return out;
}

void printVerdicts(const std::vector<Verdict>& v, bool markdown) {
  if (markdown) {
    std::printf("| target | measured | verdict |\n|---|--:|---|\n");
    for (const Verdict& x : v)
      std::printf("| %s | %s | %s |\n", x.target.c_str(), x.figure.c_str(), x.verdict.c_str());
    return;
  }
  size_t w0 = 0, w1 = 0;
  for (const Verdict& x : v) {
    w0 = std::max(w0, x.target.size());
    w1 = std::max(w1, x.figure.size());
  }
  for (const Verdict& x : v) {
    std::printf("%-*s  %*s  %s\n", int(w0), x.target.c_str(), int(w1), x.figure.c_str(), x.verdict.c_str());
  }
}

// The pair table: each measure on the fragmented file, on the tables file and their ratio.
void addPairRows(std::vector<Row>& rows, const PairReport& p) {
  const std::string f = p.name[0] + " / " + p.name[1];
  auto row = [&](std::string measure, std::optional<double> frag, std::optional<double> tables,
                 std::string other = "") {
    if (!frag && !tables && other.empty()) return;  // not measured in this run (--only)
    rows.push_back(
        {f, std::move(measure), sig(frag), sig(tables), num(ratio(frag, tables), 2), std::move(other)});
  };
  auto ms = [](std::optional<double> seconds) { return ratio(seconds, 1e-3); };
  auto perNs = [](std::optional<double> seconds, uint64_t count) {
    return perSample(ratio(seconds, 1e-9), count);
  };
  auto mdOverLav = [](std::optional<double> md, std::optional<double> lav, std::optional<double> md2,
                      std::optional<double> lav2) {
    auto a = ratio(md, lav), b = ratio(md2, lav2);
    return a && b ? fmt("md/lav %.2f / %.2f", *a, *b) : std::string();
  };
  auto count = [&](std::string measure, uint64_t frag, uint64_t tables) {
    rows.push_back({f, std::move(measure), fmt("%" PRIu64, frag), fmt("%" PRIu64, tables), "", ""});
  };
  count("samples in the catalogue", p.samples[0], p.samples[1]);
  count("fragments ('moof')", p.fragments, 0);
  row("mp4demux open, first in a fresh process (ms)", ms(p.mdCold[0]), ms(p.mdCold[1]),
      mdOverLav(p.mdCold[0], p.lavCold[0], p.mdCold[1], p.lavCold[1]));
  row("mp4demux open, repeated (ms)", ms(secondsOf(p.mdOpen[0])), ms(secondsOf(p.mdOpen[1])),
      p.mdOpenTablesNoExt ? fmt("extensions off: %s", sig(ms(secondsOf(p.mdOpenTablesNoExt))).c_str())
      : !p.tablesReadWithoutExtensions ? "extensions off: refused"
                                       : "");
  row("mp4demux open per sample, repeated (ns)", perNs(secondsOf(p.mdOpen[0]), p.samples[0]),
      perNs(secondsOf(p.mdOpen[1]), p.samples[1]));
  row("libavformat open, first in a fresh process (ms)", ms(p.lavCold[0]), ms(p.lavCold[1]));
  row("libavformat open, repeated (ms)", ms(secondsOf(p.lavOpen[0])), ms(secondsOf(p.lavOpen[1])),
      mdOverLav(secondsOf(p.mdOpen[0]), secondsOf(p.lavOpen[0]), secondsOf(p.mdOpen[1]),
                secondsOf(p.lavOpen[1])));
  row("libavformat open per sample, repeated (ns)",
      perNs(secondsOf(p.lavOpen[0]), p.lavPackets[0] ? p.lavPackets[0] : p.samples[0]),
      perNs(secondsOf(p.lavOpen[1]), p.lavPackets[1] ? p.lavPackets[1] : p.samples[1]));
  row("mp4demux full demux, every stream (Msamples/s)", ratio(perSecond(p.samples[0], p.mdPush[0]), 1e6),
      ratio(perSecond(p.samples[1], p.mdPush[1]), 1e6));
  row("mp4demux full demux, every stream (MB/s)", mbps(p.size[0], p.mdPush[0]), mbps(p.size[1], p.mdPush[1]));
  row("libavformat full demux (Mpackets/s)", ratio(perSecond(p.lavPackets[0], p.lavAll[0]), 1e6),
      ratio(perSecond(p.lavPackets[1], p.lavAll[1]), 1e6),
      mdOverLav(perSecond(p.samples[0], p.mdPush[0]), perSecond(p.lavPackets[0], p.lavAll[0]),
                perSecond(p.samples[1], p.mdPush[1]), perSecond(p.lavPackets[1], p.lavAll[1])));
  row("mp4demux host allocator added by open (B/sample)", perSample(p.hostAfter[0], p.samples[0]),
      perSample(p.hostAfter[1], p.samples[1]));
  row("mp4demux host allocator peak in open (B/sample)", perSample(p.hostPeak[0], p.samples[0]),
      perSample(p.hostPeak[1], p.samples[1]));
  row("mp4demux C++ heap peak in open (B/sample)", perSample(p.newPeak[0], p.samples[0]),
      perSample(p.newPeak[1], p.samples[1]));
  row("mp4demux both together, peak in open (B/sample)", perSample(p.bothPeak[0], p.samples[0]),
      perSample(p.bothPeak[1], p.samples[1]));
}

// The fragmented open against the tables open of the same samples, per pair.
std::vector<Verdict> judgePairs(const std::vector<PairReport>& pairs) {
  std::vector<Verdict> out;
  for (const PairReport& p : pairs) {
    const std::string on = fmt(" [%s / %s]", p.name[0].c_str(), p.name[1].c_str());
    auto add = [&](const char* target, std::optional<double> v) {
      out.push_back({target + on, v ? fmt("%.2fx", *v) : "-", verdict(v, v && *v <= 1.0)});
    };
    add("fragmented open <= open of the same samples in moov tables, repeated",
        ratio(secondsOf(p.mdOpen[0]), secondsOf(p.mdOpen[1])));
    add("fragmented open <= open of the same samples in moov tables, fresh process",
        ratio(p.mdCold[0], p.mdCold[1]));
  }
  return out;
}

// Both files of a pair must deliver the same samples: the same bytes in the same number of units
// with the same byte sum, on each side.
void printPairDelivery(const PairReport& p) {
  std::printf("  %s / %s:", p.name[0].c_str(), p.name[1].c_str());
  auto side = [](const char* who, const std::optional<RunResult>& a, const std::optional<RunResult>& b) {
    if (!a || !b) return;
    const bool same = a->totals.bytes == b->totals.bytes && a->totals.units == b->totals.units &&
                      a->totals.sum == b->totals.sum;
    std::printf(" %s %" PRIu64 " / %" PRIu64 " bytes in %" PRIu64 " / %" PRIu64 " units, byte sum %" PRIu64
                " / %" PRIu64 " (%s);",
                who, a->totals.bytes, b->totals.bytes, a->totals.units, b->totals.units, a->totals.sum,
                b->totals.sum, same ? "same" : "DIFFERENT");
  };
  side("mp4demux", p.mdPush[0], p.mdPush[1]);
  side("libavformat", p.lavAll[0], p.lavAll[1]);
  if (p.mdPush[0] && p.lavAll[0]) {
    const bool same = p.mdPush[0]->totals.bytes == p.lavAll[0]->totals.bytes &&
                      p.mdPush[0]->totals.sum == p.lavAll[0]->totals.sum;
    std::printf(" fragmented file, mp4demux against libavformat: %s", same ? "same" : "DIFFERENT");
  }
  std::printf("\n");
}

std::string cpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown";
}

// The one-minute load average: other work on the machine moves every figure.
std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string first;
  in >> first;
  return first.empty() ? "unknown" : first;
}

void usage(FILE* out) {
  std::fprintf(out,
               "usage: mp4demux_bench [options] FILE... [--scale FILE]... [--fragmented FRAG TABLES]...\n"
               "  --quick        every row once (one run each); for CI, no minimum duration\n"
               "  --reps N       runs per timed row (default: at least 3 and one second, at most 25)\n"
               "  --seeks N      random seeks per file (default 1000)\n"
               "  --seed N       seed of the seek targets\n"
               "  --scale FILE   a file of the scaling set (also measured in full)\n"
               "  --fragmented FRAG TABLES\n"
               "                 a fragmented file against a file of the same samples in moov tables (open\n"
               "                 in a fresh process and repeated, full demux, memory; both read with the\n"
               "                 extensions on)\n"
               "  --markdown     print the tables in Markdown\n"
               "  --only LIST    run only these groups of rows (for profiling), comma-separated:\n"
               "                 open, push, convert, pull, seek, memory, read\n"
               "  --no-libav     leave the libavformat side out (for profiling)\n"
               "  --keep-heap    keep freed memory in the process (glibc mmap threshold raised), so that\n"
               "                 repeated opens reuse pages instead of faulting in fresh ones\n");
}

}  // namespace

int main(int argc, char** argv) {
  // The child of an open in a fresh process (see openInFreshProcess).
  if (argc == 4 && std::strcmp(argv[1], "--open-once") == 0) return openOnce(argv[2], argv[3]);
  Options opt;
  std::vector<FileReport> reports;
  std::vector<PairReport> pairs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        usage(stderr);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--quick")
      opt.quick = true;
    else if (a == "--reps")
      opt.reps = std::atoi(value());
    else if (a == "--seeks")
      opt.seeks = static_cast<size_t>(std::strtoull(value(), nullptr, 10));
    else if (a == "--seed")
      opt.seed = std::strtoull(value(), nullptr, 10);
    else if (a == "--markdown")
      opt.markdown = true;
    else if (a == "--no-libav")
      opt.libav = false;
    else if (a == "--keep-heap")
      opt.keepHeap = true;
    else if (a == "--only") {
      // A comma-separated list of group names.
      std::vector<std::string> names(1);
      for (const char* c = value(); *c; ++c) {
        if (*c == ',')
          names.emplace_back();
        else
          names.back().push_back(*c);
      }
      auto has = [&](const char* g) { return std::find(names.begin(), names.end(), g) != names.end(); };
      opt.open = has("open");
      opt.push = has("push");
      opt.convert = has("convert");
      opt.pull = has("pull");
      opt.seek = has("seek");
      opt.memory = has("memory");
      opt.read = has("read");
    } else if (a == "--scale") {
      reports.emplace_back();
      reports.back().path = value();
      reports.back().scaling = true;
    } else if (a == "--fragmented") {
      pairs.emplace_back();
      pairs.back().path[0] = value();
      pairs.back().path[1] = value();
    } else if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      usage(stderr);
      return 2;
    } else {
      reports.emplace_back();
      reports.back().path = a;
    }
  }
  if (reports.empty() && pairs.empty()) {
    usage(stderr);
    return 2;
  }
  if (opt.keepHeap) {
    // Blocks of any size come from the heap and stay there when freed (glibc otherwise maps blocks
    // above its threshold, at most 32 MiB, afresh for every allocation).
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }
#if MD_BENCH_HAVE_LIBAV
  av_log_set_level(AV_LOG_ERROR);
  const std::string yardstick = fmt("libavformat %s", av_version_info());
#else
  const std::string yardstick = "libavformat missing (not found by pkg-config at build time)";
  std::fprintf(stderr, "libavformat is missing: only the mp4demux side is measured\n");
#endif

  bool ok = true;
  for (FileReport& r : reports) ok = measureFile(r, opt) && ok;
  for (PairReport& p : pairs) ok = measurePair(p, opt) && ok;

  std::printf("machine: %s, %ld CPUs, load average %s at the end; %s; %s%s\n", cpuModel().c_str(),
              sysconf(_SC_NPROCESSORS_ONLN), loadAverage().c_str(), yardstick.c_str(),
              opt.quick ? "quick: one run per row" : "median of the runs",
              opt.keepHeap ? "; --keep-heap: freed memory is reused" : "");
  std::printf("MB = 10^6 bytes of the file per second; md/lav = mp4demux / libavformat\n\n");
  std::vector<Row> rows;
  for (const FileReport& r : reports) addRows(rows, r);
  if (!rows.empty()) printTable(rows, opt.markdown);
  if (!pairs.empty()) {
    std::printf(
        "%sfragmented files against the same samples in moov tables (both opened with "
        "extensions = MP4DMUX_EXT_ALL):\n\n",
        rows.empty() ? "" : "\n");
    std::vector<Row> pairRows;
    for (const PairReport& p : pairs) addPairRows(pairRows, p);
    printTable(pairRows, opt.markdown,
               {"files", "measure", "fragmented", "moov tables", "frag/moov", "other"});
  }

  if (!reports.empty())
    std::printf("\ndelivered bytes (plain push, every stream) against libavformat's packets:\n");
  for (const FileReport& r : reports) {
    if (!r.mdPush) continue;
    std::printf("  %s: mp4demux %" PRIu64 " bytes in %" PRIu64 " units, byte sum %" PRIu64, r.name.c_str(),
                r.mdPush->totals.bytes, r.mdPush->totals.units, r.mdPush->totals.sum);
    if (r.lavAll) {
      const bool same =
          r.lavAll->totals.bytes == r.mdPush->totals.bytes && r.lavAll->totals.sum == r.mdPush->totals.sum;
      std::printf("; libavformat %" PRIu64 " bytes in %" PRIu64 " packets, byte sum %" PRIu64 " (%s)",
                  r.lavAll->totals.bytes, r.lavAll->totals.units, r.lavAll->totals.sum,
                  same ? "same" : "DIFFERENT");
    }
    std::printf("\n");
    if (r.mdPushVideo && r.mdPullVideo) {
      const bool same = r.mdPushVideo->totals.bytes == r.mdPullVideo->totals.bytes &&
                        r.mdPushVideo->totals.sum == r.mdPullVideo->totals.sum;
      std::printf("    video stream: push %" PRIu64 " bytes, pull %" PRIu64 " bytes (%s)\n",
                  r.mdPushVideo->totals.bytes, r.mdPullVideo->totals.bytes,
                  same ? "same bytes" : "DIFFERENT");
    }
  }
  const bool pairsDelivered =
      std::any_of(pairs.begin(), pairs.end(), [](const PairReport& p) { return p.mdPush[0] || p.lavAll[0]; });
  if (pairsDelivered)
    std::printf("%sdelivered by the fragmented file / the tables file (plain push, every stream):\n",
                reports.empty() ? "\n" : "");
  for (const PairReport& p : pairs) {
    if (p.mdPush[0] || p.lavAll[0]) printPairDelivery(p);
  }
  std::printf("\ntargets:\n");
  std::vector<Verdict> verdicts = judge(reports);
  for (Verdict& v : judgePairs(pairs)) verdicts.push_back(std::move(v));
  printVerdicts(verdicts, opt.markdown);
  if (!ok) std::fprintf(stderr, "a library call failed (see above)\n");
  return ok ? 0 : 1;
}
