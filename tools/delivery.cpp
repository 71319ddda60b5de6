#include "delivery.h"

#include <cstring>

#include "box_walker.h"

namespace mp4tool {

Delivery::~Delivery() {
  if (parser_) mp4DemuxFreeParser(file_.instance(), parser_);
}

bool Delivery::start(const DeliveryOptions& options, const std::vector<int>& streams) {
  const mp4dmux_parser_settings settings = parserSettings(options);
  pull_ = options.pull;
  parser_ = mp4DemuxNewParser(file_.instance(), &settings);
  if (parser_ == 0) return false;
  bufstreams_.resize(streams.size());
  for (size_t i = 0; i < streams.size(); ++i) {
    bufstreams_[i] = std::make_unique<HostBufstream>();
    initBufstream(*bufstreams_[i], streams[i], &handler_);
    mp4dmux_stream_settings ss{};
    ss.stream_number = streams[i];
    ss.info_bs = &bufstreams_[i]->table;
    if (mp4DemuxAddStream(file_.instance(), parser_, &ss) != 0) return false;
  }
  return true;
}

bool Delivery::seek(int stream, uint64_t sample, bool atTarget, seek_info_struct* out) {
  seek_info_struct si{};
  si.parser_number = parser_;
  si.stream_number = stream;
  si.sample_number = sample;
  si.seek_to_target = atTarget ? 1 : 0;
  if (mp4DemuxSeek(file_.instance(), &si) != 0) return false;
  if (out) *out = si;
  return true;
}

int Delivery::pushOnce() { return mp4DemuxPush(file_.instance(), parser_); }

bool Delivery::run(Progress* progress, const std::function<bool(int consumed)>& after) {
  const int errorsBefore = file_.report().errors();
  auto failed = [&](const char* what) {
    if (file_.report().errors() == errorsBefore) file_.report().error(what);
    return false;
  };
  if (pull_) {
    HostBufstream& bs = *bufstreams_.at(0);
    for (;;) {
      unit_info_struct unit{};
      if (bs.table.info(&bs.table, 0, MP4DMUX_UNIT_INFO_ID, &unit, sizeof unit) != 0) {
        return failed("pulling a unit failed");
      }
      if (unit.end_of_stream) return true;
      handler_(bs.stream, unit, std::span<const uint8_t>(unit.data, unit.data ? unit.length : 0));
      if (progress) progress->advance(unit.length);
      if (after && after(static_cast<int>(unit.length))) return true;
    }
  }
  for (;;) {
    const int r = mp4DemuxPush(file_.instance(), parser_);
    if (r < 0) return failed("reading the file's samples failed");
    if (r == 0) return true;
    if (progress) progress->advance(static_cast<uint64_t>(r));
    if (after && after(r)) return true;
  }
}

UnitKind unitKind(const unit_info_struct& unit) {
  if (unit.unit_flags & MP4DMUX_UNIT_INSERTED) return UnitKind::Header;
  return unit.unit_flags & MP4DMUX_UNIT_FIRST ? UnitKind::SampleStart : UnitKind::Continuation;
}

SampleClock::SampleClock(OpenFile& f, int stream)
    : delivery_(f, none_), stream_(stream), count_(f.streams().at(static_cast<size_t>(stream)).sample_count) {
  ready_ = delivery_.start(DeliveryOptions{}, {stream});
}

std::optional<seek_info_struct> SampleClock::at(uint64_t sample) {
  seek_info_struct si{};
  if (!ready_ || !delivery_.seek(stream_, sample, true, &si)) return std::nullopt;
  return si;
}

std::optional<uint64_t> SampleClock::lastAtOrBefore(int64_t t) {
  const auto before = countBefore(t + 1);
  if (!before) return std::nullopt;
  return *before == 0 ? 0 : *before - 1;
}

std::optional<uint64_t> SampleClock::countBefore(int64_t t) {
  // Presentation order is time order: the first sample at or after t, by halving.
  uint64_t lo = 0, hi = count_;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const auto si = at(mid);
    if (!si) return std::nullopt;
    if (si->target_pts < t) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

std::optional<std::string> chooseStreams(const OpenFile& f, const Args& a, bool allByDefault, std::vector<int>& out) {
  out.clear();
  const int count = static_cast<int>(f.streams().size());
  if (a.allStreams || (allByDefault && a.streams.empty() && a.tracks.empty())) {
    for (int i = 0; i < count; ++i) out.push_back(i);
    return std::nullopt;
  }
  for (int s : a.streams) {
    if (s >= count) return "no stream " + std::to_string(s) + " (the file has " + std::to_string(count) + ")";
    out.push_back(s);
  }
  for (uint32_t id : a.tracks) {
    int found = -1;
    std::string ids;
    for (int i = 0; i < count; ++i) {
      if (f.streams()[static_cast<size_t>(i)].track_id == id) found = i;
      ids += (i ? ", " : "") + std::to_string(f.streams()[static_cast<size_t>(i)].track_id);
    }
    if (found < 0) return "no track with id " + std::to_string(id) + " (the streams' tracks: " + ids + ")";
    out.push_back(found);
  }
  // The same stream named twice is written once.
  std::vector<int> unique;
  for (int s : out) {
    bool seen = false;
    for (int u : unique) seen = seen || u == s;
    if (!seen) unique.push_back(s);
  }
  out = unique;
  return std::nullopt;
}

StreamTally::StreamTally(const stream_info_struct&, int stream, std::optional<uint64_t> expectedBytes)
    : stream_(stream), expected_(expectedBytes) {}

void StreamTally::reportMissing(Report& report) const {
  if (report.fileEnds() || !expected_ || bytes_ >= *expected_) return;
  // Inserted headers count as delivered bytes: a shortfall is certain, its size a lower bound.
  report.error("stream " + std::to_string(stream_) + ": the file ends early: at least " +
               std::to_string(*expected_ - bytes_) + " of the " + std::to_string(*expected_) +
               " bytes of its samples are missing");
}

std::map<int, uint64_t> expectedStreamBytes(const OpenFile& f) {
  std::map<int, uint64_t> out;
  const std::string& path = f.path();
  if (isSplitList(path)) return out;
  BoxTree tree;
  std::string error;
  if (!walkBoxes(path, tree, error)) return out;
  const std::map<uint32_t, uint64_t> byTrack = sampleBytesByTrack(tree);
  for (size_t i = 0; i < f.streams().size(); ++i) {
    const stream_info_struct& s = f.streams()[i];
    if (s.stream_type == MP4DMUX_STREAM_PCM) {
      // The size table of uncompressed audio counts frames of one byte.
      out[static_cast<int>(i)] = s.sample_count * s.channels * (s.bits_per_sample / 8u);
    } else if (const auto it = byTrack.find(s.track_id); it != byTrack.end()) {
      out[static_cast<int>(i)] = it->second;
    }
  }
  return out;
}

std::map<int, StreamTally> tallyStreams(const OpenFile& f, const std::vector<int>& streams) {
  std::map<int, StreamTally> tallies;
  const std::map<int, uint64_t> expected = expectedStreamBytes(f);
  for (int s : streams) {
    const auto it = expected.find(s);
    tallies.emplace(s, StreamTally(f.streams()[static_cast<size_t>(s)], s,
                                   it == expected.end() ? std::nullopt : std::optional<uint64_t>(it->second)));
  }
  return tallies;
}

}  // namespace mp4tool
