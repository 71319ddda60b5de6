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

// What one delivered unit is, from its details (the tool runs with every extension on): an inserted
// header (parameter sets, ADTS header, AMR magic), the first piece of a sample, or a later piece.
enum class UnitKind { Header, SampleStart, Continuation };
UnitKind unitKind(const unit_info_struct& unit);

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

// A tally for each of `streams`, each with its expected bytes where the file's tables give them.
std::map<int, StreamTally> tallyStreams(const OpenFile& f, const std::vector<int>& streams);

}  // namespace mp4tool
