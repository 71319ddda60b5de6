// Delivery through one parser, and the grouping of delivered units back into samples.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "host.h"
#include "options.h"

namespace mp4tool {

// A parser with a set of streams added, each with its own bufstream.
class Delivery {
 public:
  Delivery(OpenFile& f, UnitHandler& handler) : file_(f), handler_(handler) {}
  ~Delivery();
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  bool start(const DeliveryOptions& options, const std::vector<int>& streams);
  // Moves the parser to a sample of a stream (presentation order).
  bool seek(int stream, uint64_t sample, bool atTarget, seek_info_struct* out = nullptr);
  // Delivers until the end, or until `after` says so; it is called after each push with the bytes
  // the push consumed (its delivered piece, if any, ends that many bytes after the unit's
  // window_pos), or in pull mode after each unit with its length. False when the library fails; a
  // failure it gave no reason for is reported.
  bool run(Progress* progress, const std::function<bool(int consumed)>& after = {});
  // One push: bytes consumed, 0 at the end, -1 on failure.
  int pushOnce();

 private:
  OpenFile& file_;
  UnitHandler& handler_;
  int parser_ = 0;
  bool pull_ = false;
  std::vector<std::unique_ptr<HostBufstream>> bufstreams_;
};

// What one delivered unit is, once its neighbour is known. The library delivers an inserted header
// (parameter sets, ADTS header, AMR magic) as a unit of its own with the time of the sample that
// follows; the later pieces of a sample have no time.
enum class UnitKind { Header, SampleStart, Continuation };

// Whether each unit's details say what it is (the extensions are on), or the kind is guessed.
#ifdef MP4DMUX_UNIT_FIRST
constexpr bool kUnitDetails = true;
#else
constexpr bool kUnitDetails = false;
#endif

// Turns one stream's units into classified units. With the extensions each unit's details say
// what it is; without them the splitter works one unit late: a timed unit is a header when the
// next unit carries the same time, and a unit without time continues the sample before it. That
// guess fails where the library gives samples no time: two samples with the same time are taken
// for a header and a sample, and a sample shown before the first one delivered (a leading picture
// of an open GOP, or any such sample after a seek) is taken for a piece of the sample before it.
class SampleSplitter {
 public:
  using Sink = std::function<void(UnitKind kind, const unit_info_struct& unit, std::span<const uint8_t> bytes)>;
  explicit SampleSplitter(Sink sink) : sink_(std::move(sink)) {}
  void add(const unit_info_struct& unit, std::span<const uint8_t> bytes);
  // The end of the stream: hands on the unit still held.
  void finish();

 private:
  Sink sink_;
  bool holding_ = false;
  unit_info_struct held_{};
  std::vector<uint8_t> heldBytes_;
};

// Sample numbers by time, found through the library's seek reports (a scratch parser of one
// stream). Times are presentation times in 27 MHz ticks from the stream's start.
class SampleClock {
 public:
  SampleClock(OpenFile& f, int stream);
  bool ready() const { return ready_; }
  // The presentation time and decode index of a sample (presentation order); nothing on failure.
  std::optional<seek_info_struct> at(uint64_t sample);
  // The last sample (presentation order) whose time is at or before t; 0 when none is.
  std::optional<uint64_t> lastAtOrBefore(int64_t t);
  // The number of samples whose time is before t.
  std::optional<uint64_t> countBefore(int64_t t);

 private:
  UnitHandler none_;
  Delivery delivery_;
  int stream_;
  uint64_t count_;
  bool ready_ = false;
};

// The streams a command works on, from -s N, -s all and --track ID (all streams when none is
// named and allByDefault). Returns the problem in words for a stream or track the file lacks.
std::optional<std::string> chooseStreams(const OpenFile& f, const Args& a, bool allByDefault, std::vector<int>& out);

// Counts the bytes a stream delivered against what its samples hold, to tell a file that ends
// before its samples do. Only for a whole stream delivered from its start.
class StreamTally {
 public:
  // expectedBytes: the bytes of all the stream's samples, from its size table (nothing when unknown).
  StreamTally(const stream_info_struct& info, int stream, std::optional<uint64_t> expectedBytes);
  void add(uint32_t length) { bytes_ += length; }
  // Reports the bytes that never arrived (unless the library already said the file ends early).
  void reportMissing(Report& report) const;

 private:
  int stream_;
  std::optional<uint64_t> expected_;
  uint64_t bytes_ = 0;
};

// The sample bytes of every stream of an open file, from the file's own size tables (PCM: frames
// times their size); empty for split lists, whose parts the tables do not describe.
std::map<int, uint64_t> expectedStreamBytes(const OpenFile& f);

}  // namespace mp4tool
