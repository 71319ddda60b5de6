// Pull mode through the host's own bufstream: the library's pull routine in its info entry hands
// out one unit (or piece of a unit) per call, in place in the stream fifo.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/instance.h"
#include "avc_fixture.h"
#include "parser_fixture.h"
#include "parsers/parser_context.h"

namespace mp4demux::test {
namespace {

using Strings = std::vector<std::string>;

struct Pulled {
  std::vector<uint8_t> bytes;
  unit_info_struct info;
};

class PullModeTest : public OpenFileTest {
 protected:
  DemuxInstance& inner() { return *fromHandle(instance_); }
  void openFixture(const std::vector<uint32_t>& sizes) {
    const std::string path = writeTempFile("parsers_pull_fixture.mp4", avcFile(sizes));
    instance_ = host_.create(fileModeSettings());
    ASSERT_NE(instance_, nullptr);
    ASSERT_EQ(mp4DemuxOpen(instance_, nullptr, path.c_str()), 0);
  }
  // One call of the pull routine; its result, the record and a copy of the bytes it points at.
  int pull(CaptureBufstream& bs, Pulled& out, uint32_t size = sizeof(unit_info_struct),
           uint32_t id = MP4DMUX_UNIT_INFO_ID) {
    std::memset(&out.info, 0x5A, sizeof out.info);
    const int r = bs.table.info(bs.bs(), 0, id, &out.info, size);
    out.bytes.clear();
    const uint8_t* data = out.info.data;
    const uint32_t length = out.info.length;
    if (r == 0 && data != nullptr) out.bytes.assign(data, data + length);
    return r;
  }
  // Pulls until the end record; the units before it.
  std::vector<Pulled> pullAll(CaptureBufstream& bs) {
    std::vector<Pulled> all;
    for (int i = 0; i < 100000; ++i) {
      Pulled p;
      if (pull(bs, p) != 0) {
        ADD_FAILURE() << "pull failed after " << all.size() << " units";
        return all;
      }
      if (p.info.end_of_stream) return all;
      all.push_back(p);
    }
    ADD_FAILURE() << "no end record";
    return all;
  }
  int pullParser(int stream, CaptureBufstream& bs, ParserOptions o = {}) {
    o.pull = true;
    const int p = newParser(o);
    EXPECT_GT(p, 0);
    EXPECT_EQ(addStream(p, stream, bs), 0);
    return p;
  }
};

bool isEndRecord(const unit_info_struct& u) {
  unit_info_struct end;
  std::memset(&end, 0, sizeof end);
  end.end_of_stream = 1;
  return std::memcmp(&u, &end, sizeof end) == 0;
}

// Pulled units are the pushed units: the same bytes and the same descriptions (but for the data
// pointer), and the end record comes back on every pull after the last unit.
TEST_F(PullModeTest, PulledUnitsArePushedUnits) {
  openFile("h264_aac.mp4");
  for (const int stream : {0, 1}) {
    SCOPED_TRACE(stream);
    ParserOptions o;
    o.avcStartCodes = true;
    o.adts = true;
    const int pushParser = newParser(o);
    CaptureBufstream pushed;
    ASSERT_EQ(addStream(pushParser, stream, pushed), 0);
    ASSERT_EQ(pushToEnd(pushParser), 0);

    CaptureBufstream host;
    const int p = pullParser(stream, host, o);
    EXPECT_EQ(host.table.owner, inner().parsers_[p - 1]);
    const std::vector<Pulled> units = pullAll(host);
    ASSERT_EQ(units.size(), pushed.units.size());
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < units.size(); ++i) {
      unit_info_struct a = units[i].info, b = pushed.units[i];
      EXPECT_NE(a.data, nullptr);
      a.data = nullptr;
      EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a)) << i;
      joined.insert(joined.end(), units[i].bytes.begin(), units[i].bytes.end());
    }
    EXPECT_TRUE(joined == pushed.bytes);
    for (int i = 0; i < 3; ++i) {
      Pulled end;
      ASSERT_EQ(pull(host, end), 0);
      EXPECT_TRUE(isEndRecord(end.info));
    }
    // The host's table was never called: its info entry now is the pull routine.
    EXPECT_EQ(host.copyCalls + host.infoCalls + host.otherCalls, 0u);
    mp4DemuxFreeParser(instance_, pushParser);
    mp4DemuxFreeParser(instance_, p);
  }
  EXPECT_TRUE(errors().empty());
}

TEST_F(PullModeTest, MalformedPullsChangeNothing) {
  openFile("h264_aac.mp4");
  CaptureBufstream reference, host;
  const int first = pullParser(1, reference);
  Pulled want;
  ASSERT_EQ(pull(reference, want), 0);
  mp4DemuxFreeParser(instance_, first);

  pullParser(1, host);
  Pulled got;
  EXPECT_EQ(pull(host, got, sizeof(unit_info_struct) - 1), -1);
  EXPECT_EQ(pull(host, got, sizeof(unit_info_struct), 0xD1001), -1);
  EXPECT_EQ(host.table.info(host.bs(), 0, MP4DMUX_UNIT_INFO_ID, nullptr, sizeof(unit_info_struct)), -1);
  ASSERT_EQ(pull(host, got), 0);
  EXPECT_EQ(0, std::memcmp(&got.info.length, &want.info.length,
                           sizeof(unit_info_struct) - sizeof(uint8_t*)));
  EXPECT_TRUE(got.bytes == want.bytes);
}

// A unit larger than 65537 bytes goes out in pieces of 65537 bytes, each with the unit's time;
// the chunk position advances by the pieces already handed out.
TEST_F(PullModeTest, LargeUnitIsHandedOutInPieces) {
  openFixture({200000, 30});
  CaptureBufstream host;
  ParserOptions o;
  o.avcStartCodes = true;
  pullParser(0, host, o);
  const std::vector<Pulled> units = pullAll(host);
  size_t k = 0;
  while (k < units.size() && units[k].info.length != 65537) ++k;
  ASSERT_LE(k + 4, units.size());
  const uint32_t lengths[] = {65537, 65537, 65537, 3389};
  std::vector<uint8_t> joined;
  const int64_t pts = units[k].info.pts;
  const uint64_t chunk = units[k].info.chunk_pos;
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(uint32_t{units[k + i].info.length}, lengths[i]);
    EXPECT_EQ(int64_t{units[k + i].info.pts}, pts);
    EXPECT_EQ(uint64_t{units[k + i].info.chunk_pos}, chunk + 65537u * i);
    joined.insert(joined.end(), units[k + i].bytes.begin(), units[k + i].bytes.end());
  }
  std::vector<uint8_t> want = avcSample(0, 200000);
  want[0] = want[1] = want[2] = 0;
  want[3] = 1;
  EXPECT_TRUE(joined == want);
  // The last unit is the second sample.
  const std::vector<uint8_t> tail = avcSample(1, 30);
  EXPECT_TRUE(std::equal(tail.begin() + 4, tail.end(), units.back().bytes.begin() + 4));
}

TEST_F(PullModeTest, SeekBetweenPullsDropsTheQueuedUnits) {
  openFile("h264_aac.mp4");
  CaptureBufstream host;
  const int p = pullParser(0, host);
  std::vector<Pulled> firstUnits(6);
  for (Pulled& u : firstUnits) ASSERT_EQ(pull(host, u), 0);
  seek_info_struct s{};
  s.parser_number = p;
  s.stream_number = 0;
  ASSERT_EQ(mp4DemuxSeek(instance_, &s), 0);
  EXPECT_EQ(inner().parsers_[p - 1]->pendingLength_, 0u);
  for (const Pulled& want : firstUnits) {
    Pulled got;
    ASSERT_EQ(pull(host, got), 0);
    EXPECT_TRUE(got.bytes == want.bytes);
    EXPECT_EQ(int64_t{got.info.pts}, int64_t{want.info.pts});
  }
}

// A unit larger than the stream fifo cannot be queued: the copy message, then -1 until a seek,
// after which nothing of the refused unit is left behind.
TEST_F(PullModeTest, UnitLargerThanTheStreamFifo) {
  openFixture({1100000, 30, 40});
  CaptureBufstream host;
  ParserOptions o;
  o.avcStartCodes = true;
  const int p = pullParser(0, host, o);
  Pulled u;
  int r = 0;
  for (int i = 0; i < 10 && (r = pull(host, u)) == 0; ++i) {
  }
  EXPECT_EQ(r, -1);
  EXPECT_EQ(errors(), Strings{"Unable to copy 1100000 bytes to stream bufstream"});
  // What was queued before the failure can still be fetched; then every pull fails.
  for (int i = 0; i < 10 && pull(host, u) == 0; ++i) {
  }
  EXPECT_EQ(pull(host, u), -1);
  EXPECT_EQ(pull(host, u), -1);
  EXPECT_EQ(errors().size(), 1u);

  seek_info_struct s{};
  s.parser_number = p;
  s.stream_number = 0;
  s.sample_number = 1;
  s.seek_to_target = 1;
  ASSERT_EQ(mp4DemuxSeek(instance_, &s), 0);
  const std::vector<Pulled> rest = pullAll(host);
  std::vector<std::vector<uint8_t>> nals;
  for (const Pulled& x : rest)
    for (auto& n : annexBUnits(x.bytes)) nals.push_back(n);
  const std::vector<uint8_t> s1 = avcSample(1, 30), s2 = avcSample(2, 40);
  // Each sample comes after the parameter sets (two NAL units): s1, then SPS, PPS, s2.
  ASSERT_EQ(rest.size(), 4u);
  ASSERT_GE(nals.size(), 4u);
  EXPECT_TRUE(nals[nals.size() - 4] == std::vector<uint8_t>(s1.begin() + 4, s1.end()));
  EXPECT_TRUE(nals[nals.size() - 1] == std::vector<uint8_t>(s2.begin() + 4, s2.end()));
}

TEST_F(PullModeTest, PullOnASleepingParserFails) {
  openFile("h264_aac.mp4");
  CaptureBufstream host;
  const int p = pullParser(0, host);
  Pulled u;
  ASSERT_EQ(pull(host, u), 0);
  ASSERT_EQ(mp4DemuxSleepParser(instance_, p), 0);
  EXPECT_EQ(pull(host, u), -1);
  ASSERT_EQ(mp4DemuxWakeParser(instance_, p), 0);
  EXPECT_EQ(pull(host, u), 0);
}

// A pull-mode parser may be pushed as well: pushing it to its end queues every unit, and the pulls
// hand them all out before the end record.
TEST_F(PullModeTest, UnitsQueuedByPushesComeBeforeTheEndRecord) {
  openFile("h264_aac.mp4");
  CaptureBufstream reference;
  const int pulled = pullParser(1, reference);
  const std::vector<Pulled> want = pullAll(reference);
  mp4DemuxFreeParser(instance_, pulled);
  ASSERT_FALSE(want.empty());

  CaptureBufstream host;
  const int p = pullParser(1, host);
  ASSERT_EQ(pushToEnd(p), 0);
  EXPECT_TRUE(host.bytes.empty());  // queued in the fifos, not copied to the host
  const std::vector<Pulled> got = pullAll(host);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(got[i].bytes == want[i].bytes) << i;
    EXPECT_EQ(int64_t{got[i].info.pts}, int64_t{want[i].info.pts}) << i;
  }
  Pulled u;
  EXPECT_EQ(pull(host, u), 0);
  EXPECT_TRUE(isEndRecord(u.info));
}

// The host's table keeps the pull routine and the parser's address after the stream is removed or
// the parser released (the library cannot restore a table that may be gone). A pull through such
// a table is refused and touches no parser: after a removal the parser is not fed, after a release
// nothing is read from the released record (the sanitizer build would report it).
TEST_F(PullModeTest, PullThroughAStaleTableIsRefused) {
  enum class Gone { kStreamRemoved, kParserFreed, kFileClosed };
  for (const Gone gone : {Gone::kStreamRemoved, Gone::kParserFreed, Gone::kFileClosed}) {
    SCOPED_TRACE(static_cast<int>(gone));
    openFile("h264_aac.mp4");
    CaptureBufstream host;
    const int p = pullParser(1, host);
    Pulled u;
    ASSERT_EQ(pull(host, u), 0);
    ASSERT_NE(host.table.info, nullptr);
    const uint64_t position = inner().parsers_[p - 1]->position_;
    switch (gone) {
      case Gone::kStreamRemoved: {
        mp4dmux_stream_settings s{};
        s.stream_number = 1;
        ASSERT_EQ(mp4DemuxRemoveStream(instance_, p, &s), 0);
        break;
      }
      case Gone::kParserFreed:
        mp4DemuxFreeParser(instance_, p);
        break;
      case Gone::kFileClosed:
        mp4DemuxClose(instance_);
        break;
    }
    EXPECT_EQ(pull(host, u), -1);
    EXPECT_EQ(pull(host, u), -1);
    if (gone == Gone::kStreamRemoved) {
      EXPECT_EQ(inner().parsers_[p - 1]->position_, position);
    }
    mp4DemuxFree(instance_);
    instance_ = nullptr;
    EXPECT_EQ(pull(host, u), -1);  // the instance is gone as well
  }
}

// A table given again, after its stream was removed, to another pull parser serves that parser;
// the old parser's release does not take it away, and adding the stream back to the first parser
// with its own table makes that table work again.
TEST_F(PullModeTest, ReusedTableServesItsNewParser) {
  openFile("h264_aac.mp4");
  CaptureBufstream reference;
  const int pulled = pullParser(1, reference);
  const std::vector<Pulled> want = pullAll(reference);
  mp4DemuxFreeParser(instance_, pulled);

  CaptureBufstream host;
  const int first = pullParser(1, host);
  Pulled u;
  ASSERT_EQ(pull(host, u), 0);
  mp4dmux_stream_settings s{};
  s.stream_number = 1;
  ASSERT_EQ(mp4DemuxRemoveStream(instance_, first, &s), 0);
  const int second = pullParser(1, host);
  mp4DemuxFreeParser(instance_, first);
  const std::vector<Pulled> got = pullAll(host);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].bytes == want[i].bytes) << i;

  CaptureBufstream again;
  const int third = pullParser(1, again);
  EXPECT_EQ(third, first);  // the lowest free slot again
  ASSERT_EQ(pull(again, u), 0);
  EXPECT_TRUE(u.bytes == want[0].bytes);
  EXPECT_GT(second, 0);
}

}  // namespace
}  // namespace mp4demux::test
