// Fuzz target: the engine's feeding path, as the parsers drive it. The input (less its last 8
// bytes, the control bytes) is opened as a file with FileDemuxer::open over a memory ByteSource;
// a parser with every conversion option (AVC start codes with parameter sets, ADTS headers, AMR
// magic) gets a checking sink on every track, and the file is fed from its start in windows whose
// sizes come from the control bytes, each window a fresh heap block of exactly its size.
//
// Checked: every piece of sample data a sink receives lies inside the window being fed (the
// engine never copies sample data and never reads outside the window); consumed never exceeds the
// window; feedData fails only where a sink refuses or the one failing allocation falls in the
// sample index, which the first feed or seek makes; what a track receives does not depend on the
// window sizes (checked against a second parser fed in 16384-byte windows, AVC start-code
// conversion excepted); inserted ADTS headers and AMR magic have their fixed bytes; a successful seek reports the
// sample asked for; no allocation is larger than the input can justify; all memory from the host
// callbacks is released by close().
//
// Control bytes (from the end):
//   c0: bits 0-2 / 3-5 the sizes of even / odd windows, bits 6-7 open options (bytes 0-2 set to
//       1 as the library's open does, or 0)
//   c1: bits 0-2 clear the AVC / ADTS / AMR option, bit 3 stop at the media data, bit 4 the sink
//       refuses delivery c2, bit 5 reset the parser at call 8, bit 6 a second parser without
//       options is fed alongside, bit 7 resume a seek at the wanted sample instead of its sync sample
//   c2: the delivery that is refused
//   c3, c4: seek sample number (low, high byte); c5: seek track; c6: feed call after which to seek
//           (bit 7 set: never); c7: the allocation call that fails (0: none)
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/engine_types.h"
#include "engine/file_demuxer.h"
#include "engine/sample_dispatcher.h"
#include "fuzz_support.h"
#include "io/fourcc.h"
#include "io/stream_constants.h"
#include "mp4demux.h"

namespace mp4demux {
namespace {

using fuzz::TrackingAllocator;

constexpr uint32_t kWindowSizes[8] = {16384, 1, 7, 100, 512, 4096, 65536, 1000003};
constexpr uint32_t kGrowStep = 16384;  // the push loop's window step
constexpr int kMaxFeedCalls = 200000;

// The window being fed; every sink of a run looks at it.
struct Window {
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
};

// What one track received: the bytes of every piece in order, and the times of the timed ones.
struct Received {
  std::vector<uint8_t> bytes;
  std::vector<int64_t> times;
  bool operator==(const Received&) const = default;
};

class CheckingSink final : public Sink {
 public:
  CheckingSink(const Window* window, uint32_t codec, uint32_t* deliveries, uint32_t refuseAt,
               Received* received = nullptr)
      : window_(window), codec_(codec), deliveries_(deliveries), refuseAt_(refuseAt), received_(received) {}

  Result deliver(const UnitDescription& unit) override {
    const uint8_t* data = unit.data;
    const uint32_t size = unit.size;
    const int64_t startTime = unit.pts;
    const int kind = (unit.flags & UnitDescription::kInserted) != 0 ? 1 : 0;
    MD_FUZZ_CHECK(size == 0 || data != nullptr, "delivery of %u bytes from null", size);
    MD_FUZZ_CHECK(((unit.flags & UnitDescription::kFirstPiece) != 0) == (startTime != kNoTime) || kind == 1,
                  "a piece's time does not say whether it starts its sample");
    // Sample data lies in the fed window, except a start code that goes out on its own before a
    // unit with a short length field.
    if (kind == 0 && size != 0 && data != kStartCode) {
      const auto p = reinterpret_cast<uintptr_t>(data);
      const auto lo = reinterpret_cast<uintptr_t>(window_->begin);
      const auto hi = reinterpret_cast<uintptr_t>(window_->end);
      MD_FUZZ_CHECK(p >= lo && p <= hi && size <= hi - p,
                    "sample piece [%p, +%u) outside the fed window [%p, %p)", static_cast<const void*>(data),
                    size, static_cast<const void*>(window_->begin), static_cast<const void*>(window_->end));
    }
    if (kind == 1) {
      if (codec_ == fourcc("aac ") && size == 7) {
        // ADTS fixed header: syncword, MPEG-4, layer 0, no CRC (ISO/IEC 14496-3 1.A.2.2).
        MD_FUZZ_CHECK(data[0] == 0xFF && data[1] == 0xF1, "ADTS header starts %02X %02X", data[0], data[1]);
      }
      if (codec_ == fourcc("amr ") && (size == 6 || size == 9)) {
        MD_FUZZ_CHECK(std::memcmp(data, "#!AMR", 5) == 0, "AMR magic is not \"#!AMR\"");
      }
    }
    volatile uint32_t sum = fuzz::touch(data, size);
    (void)sum;
    if (received_ != nullptr) {
      received_->bytes.insert(received_->bytes.end(), data, data + size);
      if (startTime != kNoTime) received_->times.push_back(startTime);
    }
    ++*deliveries_;
    if (refuseAt_ != 0 && *deliveries_ == refuseAt_) return Result::kRefused;
    return Result::kOk;
  }
  bool isActive() override { return true; }
  void reset() override { ++resets_; }

 private:
  const Window* window_;
  uint32_t codec_;
  uint32_t* deliveries_;
  uint32_t refuseAt_;
  Received* received_;
  uint32_t resets_ = 0;
};

struct Run {
  const uint8_t* file;
  size_t size;
  const uint8_t* c;
  TrackingAllocator* allocator;
  HostCallbacks cb;
  FileDemuxer demuxer;
  Window window;
  uint32_t deliveries = 0;
  std::vector<std::unique_ptr<CheckingSink>> sinks;
  std::vector<TrackInfo> tracks;
};

// Attaches a checking sink to every track of parser n; `received`, when given, gets one record per
// track in track order.
void attachAll(Run& run, int32_t n, uint32_t refuseAt, std::vector<Received>* received = nullptr) {
  if (received != nullptr) received->assign(run.tracks.size(), Received{});
  for (size_t i = 0; i < run.tracks.size(); ++i) {
    const TrackInfo& t = run.tracks[i];
    run.sinks.push_back(std::make_unique<CheckingSink>(&run.window, t.codec, &run.deliveries, refuseAt,
                                                       received != nullptr ? &(*received)[i] : nullptr));
    const Result r = run.demuxer.attachSink(n, t.trackId, run.sinks.back().get());
    MD_FUZZ_CHECK(r == Result::kOk, "attachSink of track %u gave %d", t.trackId, toInt(r));
  }
}

// One seek of parser n; the new file position, or `fallback` when the seek fails.
uint64_t seek(Run& run, int32_t n, uint64_t fallback) {
  if (run.tracks.empty()) return fallback;
  const TrackInfo& t = run.tracks[run.c[5] % run.tracks.size()];
  SeekRequest request;
  request.trackId = t.trackId;
  const uint64_t wanted = run.c[3] | (uint64_t{run.c[4]} << 8);
  request.sampleNumber = t.sampleCount != 0 ? wanted % (t.sampleCount + 1) : wanted;
  const Result r = run.demuxer.seek(n, &request);
  if (r != Result::kOk) {
    MD_FUZZ_CHECK(isError(r), "seek gave %d", toInt(r));
    return fallback;
  }
  MD_FUZZ_CHECK(request.targetDisplayIndex == static_cast<uint32_t>(request.sampleNumber),
                "seek to sample %llu reports target %u", static_cast<unsigned long long>(request.sampleNumber),
                request.targetDisplayIndex);
  return (run.c[1] & 0x80) ? request.targetOffset : request.syncOffset;
}

// Feeds parser n from position 0 to the end of the file as the push loop does: windows of the
// chosen sizes (or always 16384), grown by 16384 while nothing is taken.
void feed(Run& run, int32_t n, bool checkSeek, bool fixedWindows = false) {
  uint64_t position = 0;
  uint32_t grow = 0;
  bool refusedOnce = false;
  bool indexRetried = false;
  for (int call = 0; call < kMaxFeedCalls && position < run.size; ++call) {
    const uint8_t sizes = fixedWindows ? 0 : run.c[0];
    uint64_t want = kWindowSizes[(call % 2 == 0 ? sizes : sizes >> 3) & 7];
    want += grow;
    const uint64_t left = run.size - position;
    const uint32_t length = static_cast<uint32_t>(want < left ? want : left);
    std::unique_ptr<uint8_t[]> block(new uint8_t[length]);
    std::memcpy(block.get(), run.file + position, length);
    run.window.begin = block.get();
    run.window.end = block.get() + length;

    uint32_t consumed = 0;
    const Result r = run.demuxer.feedData(n, position, block.get(), length, &consumed);
    MD_FUZZ_CHECK(consumed <= length, "feedData consumed %u of a %u-byte window", consumed, length);
    run.window = Window{};
    if (r == Result::kNoMemory && run.c[7] != 0 && !indexRetried) {
      // The sample index is made at the first feed (or seek), and the one refused allocation may
      // fall in it: the feed takes nothing, and the same window offered again goes on as if
      // nothing had failed.
      MD_FUZZ_CHECK(consumed == 0, "a feed that could not make the index consumed %u bytes", consumed);
      indexRetried = true;
      continue;
    }
    if (r != Result::kOk) {
      MD_FUZZ_CHECK(r == Result::kRefused, "feedData gave %d", toInt(r));
      // The push loop fails now; the host's way out is a seek.
      if (refusedOnce) return;
      refusedOnce = true;
      position = seek(run, n, position + consumed);
      grow = 0;
      continue;
    }
    if (checkSeek && call == run.c[6]) {
      position = seek(run, n, position + consumed);
      grow = 0;
      continue;
    }
    if ((run.c[1] & 0x20) && call == 8) {
      MD_FUZZ_CHECK(run.demuxer.resetParser(n) == Result::kOk, "resetParser failed");
      position = 0;
      grow = 0;
      continue;
    }
    if (consumed == 0) {
      if (length == left) return;  // nothing larger can be offered
      grow += kGrowStep;
      continue;
    }
    grow = 0;
    position += consumed;
  }
}

}  // namespace
}  // namespace mp4demux

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mp4demux;
  const fuzz::Split in(data, size, 8);
  const uint8_t* c = in.control;
  if (in.payloadSize == 0) return 0;

  TrackingAllocator allocator(c[7]);
  allocator.setRequestLimit(TrackingAllocator::limitForInput(in.payloadSize));
  auto run = std::make_unique<Run>();
  run->file = in.payload;
  run->size = in.payloadSize;
  run->c = c;
  run->allocator = &allocator;
  run->cb.userData = &allocator;
  run->cb.allocate = &TrackingAllocator::allocateThunk;
  run->cb.free = &TrackingAllocator::releaseThunk;

  EngineSettings settings;
  settings.stopAtMediaData = ((c[1] >> 3) & 1) != 0;
  (void)run->demuxer.configure(&settings, &run->cb);
  // c0 bits 6-7: 0 the options of the layers above, 1 those and every extension, else none.
  if ((c[0] & 0xC0) == 0x40) run->demuxer.setExtensions(MP4DMUX_EXT_ALL);
  fuzz::MemorySource source(in.payload, in.payloadSize);
  const OpenOptions openOptions = (c[0] & 0x80) == 0 ? OpenOptions{true, true} : OpenOptions{};
  if (run->demuxer.open(&source, &openOptions) == Result::kOk) {
    int32_t count = 0;
    MD_FUZZ_CHECK(run->demuxer.getTrackCount(&count) == Result::kOk && count >= 0, "getTrackCount failed");
    bool infoFailed = false;
    for (int32_t i = 0; i < count; ++i) {
      TrackInfo info;
      const Result r = run->demuxer.getTrackInfo(i, &info);
      if (r != Result::kOk) {
        infoFailed = true;  // the configuration copy could not be had
        continue;
      }
      fuzz::touch(info.config, info.configSize);
      allocator.release(info.config);
      info.config = nullptr;
      run->tracks.push_back(info);
    }
    TrackInfo none;
    MD_FUZZ_CHECK(run->demuxer.getTrackInfo(count, &none) == Result::kInvalidArgument,
                  "getTrackInfo past the last track succeeded");
    (void)infoFailed;

    ParserOptions options;
    options.avcStartCodes = (c[1] & 1) == 0;
    options.adtsHeaders = (c[1] & 2) == 0;
    options.amrFileHeader = (c[1] & 4) == 0;
    const int32_t n = run->demuxer.createParser(&options);
    // Without refusals, resets and seeks, what a track receives cannot depend on how the file is
    // cut into windows: a second parser fed in 16384-byte windows must receive the same bytes and
    // times. AVC tracks with start codes are left out: a NAL length that cannot belong to its
    // sample makes the piece go out unconverted, and where that piece ends depends on the window.
    const bool seeks = (c[6] & 0x80) == 0;
    const bool compare = (c[1] & 0x30) == 0 && !seeks;
    std::vector<Received> received;
    if (n > 0) {
      attachAll(*run, n, (c[1] & 0x10) ? c[2] : 0, compare ? &received : nullptr);
      feed(*run, n, seeks);
      if (compare) {
        std::vector<Received> reference;
        const int32_t r = run->demuxer.createParser(&options);
        if (r > 0) {
          attachAll(*run, r, 0, &reference);
          feed(*run, r, false, true);
          for (size_t i = 0; i < run->tracks.size(); ++i) {
            const TrackInfo& t = run->tracks[i];
            if ((t.codec == fourcc("avc ") || t.codec == fourcc("hevc")) && options.avcStartCodes) continue;
            MD_FUZZ_CHECK(received[i] == reference[i],
                          "track %u received %zu bytes / %zu times in windows %u/%u, %zu / %zu in 16384-byte windows",
                          t.trackId, received[i].bytes.size(), received[i].times.size(),
                          kWindowSizes[c[0] & 7], kWindowSizes[(c[0] >> 3) & 7], reference[i].bytes.size(),
                          reference[i].times.size());
          }
          MD_FUZZ_CHECK(run->demuxer.deleteParser(r) == Result::kOk, "deleteParser failed");
        }
      }
      if (c[1] & 0x40) {
        const int32_t second = run->demuxer.createParser(nullptr);
        if (second > 0) {
          MD_FUZZ_CHECK(second != n, "createParser gave number %d twice", n);
          attachAll(*run, second, 0);
          feed(*run, second, false);
          MD_FUZZ_CHECK(run->demuxer.deleteParser(second) == Result::kOk, "deleteParser failed");
        }
      }
      MD_FUZZ_CHECK(run->demuxer.deleteParser(n) == Result::kOk, "deleteParser failed");
    } else {
      MD_FUZZ_CHECK(n == toInt(Result::kNoMemory), "createParser gave %d", n);
    }
  }
  MD_FUZZ_CHECK(run->demuxer.close() == Result::kOk, "close failed");
  allocator.checkNothingLive("after FileDemuxer::close");
  return 0;
}
