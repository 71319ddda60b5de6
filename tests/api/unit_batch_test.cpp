// Batch reading (mp4DemuxReadUnits) against push mode: for every committed real file, one parser
// serving every stream must hand out the units push mode delivers to the streams' bufstreams, in
// the same order, with the same bytes, times, numbers, positions and flags, whatever the sizes of
// the record array, the unit buffer and the read buffer, from the start and after seeks; and its
// refusals, each by its text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mp4demux.h"
#include "support/test_data.h"
#include "support/test_host.h"

namespace mp4demux::test {
namespace {

using Strings = std::vector<std::string>;

// One piece as push mode delivers it: the bytes one copy() gave, then the info() record.
struct Piece {
  int stream = 0;
  std::vector<uint8_t> bytes;
  unit_info_struct info{};
};

// A host bufstream that logs the pieces of its stream into a log shared by every stream, so that
// the file order over the streams is kept. The table is the first member.
struct LogTable {
  bufstream_struct table{};
  std::vector<Piece>* log = nullptr;
  int stream = 0;
  std::vector<uint8_t> pending;
  // Reentry: a copy that calls mp4DemuxReadUnits on this instance and parser, with its result.
  mp4dmux_instance* reenter = nullptr;
  int reenterParser = 0;
  int reenterResult = 1;

  LogTable() {
    table.copy = [](bufstream_struct* bs, uint8_t* p, uint32_t n) -> uint32_t {
      auto* self = reinterpret_cast<LogTable*>(bs);
      if (self->reenter != nullptr) {
        mp4dmux_unit_record records[4];
        std::vector<uint8_t> buffer(1 << 16);
        self->reenterResult =
            mp4DemuxReadUnits(self->reenter, self->reenterParser, records, 4, buffer.data(), 1 << 16);
        self->reenter = nullptr;
      }
      self->pending.insert(self->pending.end(), p, p + n);
      return n;
    };
    table.info = [](bufstream_struct* bs, uint32_t, uint32_t id, void* data, uint32_t size) -> int {
      auto* self = reinterpret_cast<LogTable*>(bs);
      if (id != MP4DMUX_UNIT_INFO_ID || size != sizeof(unit_info_struct)) return -1;
      Piece piece;
      piece.stream = self->stream;
      piece.bytes.swap(self->pending);
      std::memcpy(&piece.info, data, sizeof piece.info);
      self->log->push_back(std::move(piece));
      return 0;
    };
  }
};

// A whole unit: from push mode's pieces, or from a batch record and its bytes.
struct Unit {
  int stream = 0;
  std::vector<uint8_t> bytes;
  uint64_t number = 0;
  uint64_t pos = 0;
  int64_t pts = -1;
  int64_t dts = -1;
  uint32_t duration = 0;
  uint8_t flags = 0;
  bool operator==(const Unit&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Unit& u) {
  return os << "{stream " << u.stream << " sample " << u.number << " pos " << u.pos << " size "
            << u.bytes.size() << " pts " << u.pts << " dts " << u.dts << " dur " << u.duration << " flags "
            << int(u.flags) << "}";
}

// Push mode's pieces joined into samples: the headers the library inserts go with the sample
// after them; the sample's details are its first piece's.
std::vector<Unit> joinPieces(const std::vector<Piece>& pieces) {
  std::vector<Unit> units;
  bool open = false;
  bool details = false;
  Unit u;
  auto close = [&]() {
    if (open) units.push_back(u);
    open = false;
  };
  for (const Piece& p : pieces) {
    const uint8_t f = p.info.unit_flags;
    const bool inserted = (f & MP4DMUX_UNIT_INSERTED) != 0;
    if (open && (p.stream != u.stream || (details && (inserted || (f & MP4DMUX_UNIT_FIRST) != 0)))) close();
    if (!open) {
      u = Unit{};
      u.stream = p.stream;
      open = true;
      details = false;
    }
    u.bytes.insert(u.bytes.end(), p.bytes.begin(), p.bytes.end());
    if (inserted) {
      u.flags |= MP4DMUX_UNIT_INSERTED;
      continue;
    }
    u.flags |= f & MP4DMUX_UNIT_CUT_SHORT;
    if (!details || (f & MP4DMUX_UNIT_FIRST) != 0) {
      details = true;
      u.number = value(p.info.sample_number);
      u.pos = value(p.info.sample_pos);
      u.pts = value(p.info.pts);
      u.dts = value(p.info.dts);
      u.duration = value(p.info.sample_duration);
      u.flags = static_cast<uint8_t>((u.flags & (MP4DMUX_UNIT_INSERTED | MP4DMUX_UNIT_CUT_SHORT)) |
                                     (f & (MP4DMUX_UNIT_SYNC | MP4DMUX_UNIT_FIRST)));
    }
    if ((f & MP4DMUX_UNIT_LAST) != 0) {
      if ((u.flags & MP4DMUX_UNIT_FIRST) != 0) u.flags |= MP4DMUX_UNIT_LAST;
      close();
    }
  }
  close();
  return units;
}

struct Settings {
  bool convert = false;  // start codes with parameter sets, ADTS headers
  uint32_t readBuffer = 0;
};

// One instance on one file with every stream added to one push-mode parser (logging tables).
class Demux {
 public:
  Demux(const std::string& path, const Settings& s, uint8_t extensions = MP4DMUX_EXT_ALL) {
    mp4dmux_settings settings = fileModeSettings();
    settings.extensions = extensions;
    inst_ = host_.create(settings);
    if (inst_ == nullptr || mp4DemuxOpen(inst_, nullptr, path.c_str()) != 0) return;
    file_info_struct info{};
    if (mp4DemuxGetFileInfo(inst_, &info) != 0) return;
    mp4dmux_parser_settings ps{};
    ps.buffer_size = s.readBuffer;
    ps.avc_start_codes = s.convert ? 1 : 0;
    ps.adts_headers = s.convert ? 1 : 0;
    parser_ = mp4DemuxNewParser(inst_, &ps);
    tables_.resize(static_cast<size_t>(info.num_streams));
    for (int k = 0; k < info.num_streams; ++k) {
      tables_[k].log = &pieces_;
      tables_[k].stream = k;
      mp4dmux_stream_settings add{};
      add.stream_number = k;
      add.info_bs = &tables_[k].table;
      if (mp4DemuxAddStream(inst_, parser_, &add) != 0) parser_ = 0;
    }
    ok_ = parser_ > 0;
  }
  ~Demux() {
    mp4DemuxFree(inst_);
    EXPECT_EQ(host_.liveAllocations(), 0u) << "allocations left behind";
  }
  Demux(const Demux&) = delete;
  Demux& operator=(const Demux&) = delete;

  bool ok() const { return ok_; }
  mp4dmux_instance* inst() { return inst_; }
  int parser() const { return parser_; }
  TestHost& host() { return host_; }
  const std::vector<Piece>& pieces() const { return pieces_; }
  std::vector<LogTable>& tables() { return tables_; }
  int streams() const { return static_cast<int>(tables_.size()); }

  std::vector<Unit> pushAll() {
    for (int i = 0; i < 10000000; ++i) {
      const int r = mp4DemuxPush(inst_, parser_);
      if (r < 0) ADD_FAILURE() << "push failed: " << ::testing::PrintToString(host_.errors());
      if (r <= 0) break;
    }
    return joinPieces(pieces_);
  }

  // One batch read; its result, the units appended to `out`.
  int32_t readOnce(std::vector<Unit>& out, uint32_t maxRecords, uint32_t bufferSize) {
    std::vector<mp4dmux_unit_record> records(maxRecords);
    // Poisoned: a record or byte the library did not write shows.
    std::memset(records.data(), 0xA5, records.size() * sizeof(mp4dmux_unit_record));
    std::vector<uint8_t> buffer(bufferSize, 0xA5);
    const int32_t n = mp4DemuxReadUnits(inst_, parser_, records.data(), maxRecords, buffer.data(), bufferSize);
    if (n > static_cast<int32_t>(maxRecords)) ADD_FAILURE() << n << " records for an array of " << maxRecords;
    for (int32_t i = 0; i < n && i <= static_cast<int32_t>(maxRecords); ++i) {
      const mp4dmux_unit_record& r = records[i];
      const uint64_t end = uint64_t{value(r.offset)} + value(r.length);
      if (end > bufferSize) {
        ADD_FAILURE() << "unit outside the buffer";
        break;
      }
      Unit u;
      u.stream = value(r.stream_number);
      u.bytes.assign(buffer.begin() + value(r.offset), buffer.begin() + static_cast<ptrdiff_t>(end));
      u.number = value(r.sample_number);
      u.pos = value(r.sample_pos);
      u.pts = value(r.pts);
      u.dts = value(r.dts);
      u.duration = value(r.sample_duration);
      u.flags = value(r.unit_flags);
      out.push_back(std::move(u));
    }
    return n;
  }

  // Batch reads until the end (0); a failure is a test failure.
  std::vector<Unit> readAll(uint32_t maxRecords, uint32_t bufferSize) {
    std::vector<Unit> out;
    for (int i = 0; i < 10000000; ++i) {
      const int32_t n = readOnce(out, maxRecords, bufferSize);
      if (n < 0) ADD_FAILURE() << "read failed: " << ::testing::PrintToString(host_.errors());
      if (n <= 0) break;
    }
    return out;
  }

  int seek(int stream, uint64_t sample, bool toTarget) {
    seek_info_struct s{};
    s.parser_number = parser_;
    s.stream_number = stream;
    s.sample_number = sample;
    s.seek_to_target = toTarget ? 1 : 0;
    return mp4DemuxSeek(inst_, &s);
  }

  uint64_t sampleCount(int stream) {
    stream_info_struct s{};
    EXPECT_EQ(mp4DemuxGetStreamInfo(inst_, &s, stream), 0);
    return value(s.sample_count);
  }

 private:
  TestHost host_;
  mp4dmux_instance* inst_ = nullptr;
  int parser_ = 0;
  bool ok_ = false;
  std::vector<Piece> pieces_;
  std::vector<LogTable> tables_;
};

// Every committed media file with an ffprobe listing beside it, in tests/data, ext/ and frag/.
std::vector<std::string> realFiles() {
  std::vector<std::string> files;
  for (const char* dir : {"", "ext", "frag"}) {
    const std::filesystem::path folder = dataPath(dir);
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().string();
      if (entry.is_regular_file() && std::filesystem::exists(name + ".packets.csv")) files.push_back(name);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

size_t largest(const std::vector<Unit>& units) {
  size_t n = 1;
  for (const Unit& u : units) n = std::max(n, u.bytes.size());
  return n;
}

void expectSameUnits(const std::vector<Unit>& pushed, const std::vector<Unit>& read, const std::string& what) {
  ASSERT_EQ(pushed.size(), read.size()) << what;
  for (size_t i = 0; i < pushed.size(); ++i) ASSERT_EQ(pushed[i], read[i]) << what << ", unit " << i;
}

TEST(UnitBatch, EveryRealFileGivesPushModesUnitsAtEverySize) {
  const std::vector<std::string> files = realFiles();
  ASSERT_GT(files.size(), 50u) << "the committed files were not found";
  size_t withUnits = 0;
  for (const std::string& path : files) {
    for (const Settings s : {Settings{false, 0}, Settings{true, 0}, Settings{true, 32768}}) {
      Demux pushed(path, s);
      // The files the library refuses to open (their refusals are tested with the opening).
      if (!pushed.ok()) break;
      const std::vector<Unit> expected = pushed.pushAll();
      withUnits += expected.empty() ? 0 : 1;
      const uint32_t big = static_cast<uint32_t>(largest(expected));
      // (records, buffer): one at a time; a buffer exactly as large as the largest unit, so that
      // units are kept from one read to the next; the sizes the package uses.
      const std::vector<std::pair<uint32_t, uint32_t>> sizes = {{1, big}, {3, big}, {5, big + 1}, {4096, 8u << 20}};
      for (const auto& [records, buffer] : sizes) {
        Demux batch(path, s);
        ASSERT_TRUE(batch.ok()) << path;
        const std::string what = path + " convert " + std::to_string(s.convert) + " read buffer " +
                                 std::to_string(s.readBuffer) + " records " + std::to_string(records) +
                                 " buffer " + std::to_string(buffer);
        expectSameUnits(expected, batch.readAll(records, buffer), what);
        // The streams' own tables are not used by a batch read.
        EXPECT_TRUE(batch.pieces().empty()) << what;
        EXPECT_TRUE(batch.host().errors().empty()) << what << ::testing::PrintToString(batch.host().errors());
        EXPECT_EQ(batch.host().warnings(), pushed.host().warnings()) << what;
        // At the end it stays at the end.
        std::vector<Unit> more;
        EXPECT_EQ(batch.readOnce(more, records, buffer), 0) << what;
      }
    }
  }
  EXPECT_GT(withUnits, 50u);
}

TEST(UnitBatch, AfterSeeksEveryRealFileGivesPushModesUnits) {
  for (const std::string& path : realFiles()) {
    const Settings s{true, 0};
    Demux probe(path, s);
    if (!probe.ok()) continue;
    for (int stream = 0; stream < probe.streams(); ++stream) {
      const uint64_t count = probe.sampleCount(stream);
      if (count == 0) continue;
      for (const uint64_t sample : {count / 2, count - 1}) {
        for (const bool toTarget : {false, true}) {
          const std::string what = path + " stream " + std::to_string(stream) + " sample " + std::to_string(sample) +
                                   (toTarget ? " target" : " sync");
          Demux pushed(path, s);
          if (pushed.seek(stream, sample, toTarget) != 0) {
            // What push mode refuses, a batch parser refuses alike.
            Demux batch(path, s);
            EXPECT_NE(batch.seek(stream, sample, toTarget), 0) << what;
            continue;
          }
          const std::vector<Unit> expected = pushed.pushAll();
          // Seeking drops what an earlier read kept: read a little first, with a buffer so small
          // that units are kept, then seek.
          Demux batch(path, s);
          std::vector<Unit> before;
          (void)batch.readOnce(before, 2, static_cast<uint32_t>(std::max<size_t>(largest(expected), 4096)));
          ASSERT_EQ(batch.seek(stream, sample, toTarget), 0) << what;
          expectSameUnits(expected, batch.readAll(7, static_cast<uint32_t>(largest(expected))), what);
        }
      }
    }
  }
}

// A file with sync samples of 1776 bytes (start codes and parameter sets in front) among smaller
// ones, video and audio interleaved.
std::string smallFile() { return dataPath("h264_aac.mp4"); }

TEST(UnitBatch, AUnitLargerThanTheBufferFailsAndStaysQueued) {
  Demux pushed(smallFile(), Settings{true, 0});
  ASSERT_TRUE(pushed.ok());
  const std::vector<Unit> expected = pushed.pushAll();
  ASSERT_FALSE(expected.empty());
  const uint32_t first = static_cast<uint32_t>(expected[0].bytes.size());

  Demux batch(smallFile(), Settings{true, 0});
  ASSERT_TRUE(batch.ok());
  std::vector<Unit> got;
  EXPECT_EQ(batch.readOnce(got, 8, first - 1), -1);
  EXPECT_EQ(batch.host().errors(), (Strings{"stream 0: unit of " + std::to_string(first) +
                                             " bytes does not fit in the " + std::to_string(first - 1) +
                                             "-byte buffer"}));
  EXPECT_TRUE(got.empty());
  // Asked again with room for it, the read goes on with that unit.
  const std::vector<Unit> rest = batch.readAll(8, 1 << 20);
  expectSameUnits(expected, rest, "after the refusal");
}

TEST(UnitBatch, RefusalsByTheirText) {
  struct Case {
    const char* name;
    int32_t (*read)(Demux& d, mp4dmux_unit_record* r, uint8_t* b);
    Strings errors;
  };
  const std::vector<Case> cases = {
      {"no instance",
       [](Demux&, mp4dmux_unit_record* r, uint8_t* b) { return mp4DemuxReadUnits(nullptr, 1, r, 4, b, 4096); },
       {}},
      {"parser 0",
       [](Demux& d, mp4dmux_unit_record* r, uint8_t* b) { return mp4DemuxReadUnits(d.inst(), 0, r, 4, b, 4096); },
       {"Invalid parser number"}},
      {"free parser slot",
       [](Demux& d, mp4dmux_unit_record* r, uint8_t* b) {
         return mp4DemuxReadUnits(d.inst(), d.parser() + 1, r, 4, b, 4096);
       },
       {"Invalid parser number"}},
      {"no record array",
       [](Demux& d, mp4dmux_unit_record*, uint8_t* b) {
         return mp4DemuxReadUnits(d.inst(), d.parser(), nullptr, 4, b, 4096);
       },
       {"Invalid unit record array"}},
      {"an array of 0 records",
       [](Demux& d, mp4dmux_unit_record* r, uint8_t* b) {
         return mp4DemuxReadUnits(d.inst(), d.parser(), r, 0, b, 4096);
       },
       {"Invalid unit record array"}},
      {"no buffer",
       [](Demux& d, mp4dmux_unit_record* r, uint8_t*) {
         return mp4DemuxReadUnits(d.inst(), d.parser(), r, 4, nullptr, 4096);
       },
       {"Invalid unit buffer"}},
      {"a buffer of 0 bytes",
       [](Demux& d, mp4dmux_unit_record* r, uint8_t* b) {
         return mp4DemuxReadUnits(d.inst(), d.parser(), r, 4, b, 0);
       },
       {"Invalid unit buffer"}},
      {"the file closed",
       [](Demux& d, mp4dmux_unit_record* r, uint8_t* b) {
         mp4DemuxClose(d.inst());
         return mp4DemuxReadUnits(d.inst(), 1, r, 4, b, 4096);
       },
       {"A file is not open"}},
      {"a sleeping parser",
       [](Demux& d, mp4dmux_unit_record* r, uint8_t* b) {
         EXPECT_EQ(mp4DemuxSleepParser(d.inst(), d.parser()), 0);
         return mp4DemuxReadUnits(d.inst(), d.parser(), r, 4, b, 4096);
       },
       {"Sleep mode is active"}},
      {"a pull-mode parser",
       [](Demux& d, mp4dmux_unit_record* r, uint8_t* b) {
         mp4dmux_parser_settings ps{};
         ps.pull_mode = 1;
         const int pull = mp4DemuxNewParser(d.inst(), &ps);
         EXPECT_GT(pull, 0);
         return mp4DemuxReadUnits(d.inst(), pull, r, 4, b, 4096);
       },
       {"Unable to read units in batches from a pull-mode parser"}},
  };
  for (const Case& c : cases) {
    Demux d(smallFile(), Settings{});
    ASSERT_TRUE(d.ok()) << c.name;
    mp4dmux_unit_record records[4];
    uint8_t buffer[4096];
    EXPECT_EQ(c.read(d, records, buffer), -1) << c.name;
    EXPECT_EQ(d.host().errors(), c.errors) << c.name;
  }
}

TEST(UnitBatch, RefusedWithoutTheTracksExtension) {
  for (const uint8_t extensions : {uint8_t{0}, uint8_t{MP4DMUX_EXT_FRAGMENTS}}) {
    Demux d(smallFile(), Settings{}, extensions);
    ASSERT_TRUE(d.ok());
    std::vector<Unit> got;
    EXPECT_EQ(d.readOnce(got, 4, 1 << 16), -1);
    EXPECT_EQ(d.host().errors(), (Strings{"Reading units in batches needs the tracks extension"}));
    // Pushing is as it always was.
    EXPECT_FALSE(d.pushAll().empty());
  }
}

TEST(UnitBatch, RefusedFromInsideAPushAndThePushGoesOn) {
  Demux reference(smallFile(), Settings{});
  ASSERT_TRUE(reference.ok());
  const std::vector<Unit> expected = reference.pushAll();

  Demux d(smallFile(), Settings{});
  ASSERT_TRUE(d.ok());
  d.tables()[0].reenter = d.inst();
  d.tables()[0].reenterParser = d.parser();
  const std::vector<Unit> pushed = d.pushAll();
  EXPECT_EQ(d.tables()[0].reenterResult, -1);
  EXPECT_EQ(d.host().errors(), (Strings{"Unable to read units from inside a delivery"}));
  expectSameUnits(expected, pushed, "the push with a refused read inside");
}

TEST(UnitBatch, PushesAfterAReadDeliverTheUnitsAfterTheKeptOnes) {
  // A read whose buffer holds the first unit but not the second: the second is kept. Pushes then
  // deliver the units after it to the streams' tables, and the next read hands out the kept one.
  Demux reference(smallFile(), Settings{});
  ASSERT_TRUE(reference.ok());
  const std::vector<Unit> expected = reference.pushAll();
  ASSERT_GT(expected.size(), 4u);

  Demux d(smallFile(), Settings{});
  ASSERT_TRUE(d.ok());
  std::vector<Unit> read;
  const auto room = static_cast<uint32_t>(expected[0].bytes.size() + expected[1].bytes.size() - 1);
  ASSERT_EQ(d.readOnce(read, 2, room), 1);
  const std::vector<Unit> pushed = d.pushAll();
  ASSERT_EQ(d.readOnce(read, 2, room), 1);
  std::vector<Unit> rest(expected.begin() + 2, expected.end());
  expectSameUnits(std::vector<Unit>(expected.begin(), expected.begin() + 2), read, "the units read");
  expectSameUnits(rest, pushed, "the units pushed");
  std::vector<Unit> more;
  EXPECT_EQ(d.readOnce(more, 2, room), 0);
}

}  // namespace
}  // namespace mp4demux::test
