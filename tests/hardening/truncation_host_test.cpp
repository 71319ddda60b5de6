// Files cut short anywhere, and hosts that misreport sizes, read short, fail reads, seeks and
// allocations, or take less than they are offered.
#include <gtest/gtest.h>

#include "hardening/mutation_case.h"
#include "support/test_data.h"

namespace mp4demux::test {
namespace {

std::vector<uint8_t> baselineFile() {
  MovieBuilder m;
  return m.build();
}

std::vector<uint8_t> cut(std::vector<uint8_t> bytes, size_t length) {
  bytes.resize(std::min(length, bytes.size()));
  return bytes;
}

// Where the boxes of the minimal movie lie, found by their type codes.
size_t find(const std::vector<uint8_t>& bytes, const char* type) {
  for (size_t i = 4; i + 4 <= bytes.size(); ++i) {
    if (std::equal(type, type + 4, bytes.begin() + static_cast<std::ptrdiff_t>(i))) return i - 4;
  }
  ADD_FAILURE() << "no " << type;
  return 0;
}

struct CutCase {
  const char* name;
  const char* box;  // cut inside the first box of this type
  size_t into;      // bytes of it kept
  Expect expect;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class TruncationTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(TruncationTest, DocumentedResult) {
  const CutCase& c = GetParam();
  const std::vector<uint8_t> full = baselineFile();
  const RunResult r = runHost(cut(full, find(full, c.box) + c.into), {}, c.name);
  if (c.expect == Expect::kFails) {
    EXPECT_EQ(r.open, 1);
    EXPECT_TRUE(r.hasError("Unknown file type"));
  } else if (c.expect == Expect::kOpens) {
    EXPECT_EQ(r.open, 0);
  }
}

const CutCase kCutCases[] = {
    {"in_moov_header", "moov", 5, Expect::kFails},
    {"in_mvhd", "mvhd", 40, Expect::kFails},
    {"in_tkhd", "tkhd", 20, Expect::kFails},
    {"in_stsd", "stsd", 14, Expect::kFails},
    {"in_sample_entry", "avc1", 50, Expect::kFails},
    {"in_avcC", "avcC", 12, Expect::kFails},
    {"in_esds", "esds", 20, Expect::kFails},
    {"in_stts", "stts", 18, Expect::kFails},
    {"in_stsz_table", "stsz", 24, Expect::kFails},
    {"in_stco_table", "stco", 18, Expect::kFails},
    {"in_mdat_header", "mdat", 6, Expect::kAny},
    {"in_first_sample", "mdat", 8 + 10, Expect::kOpens},
    {"mdat_half", "mdat", 8 + 60, Expect::kOpens},
    {"mdat_one_short", "mdat", 8 + 16 * 5 + 8 + 9 + 10 + 11 + 12 - 1, Expect::kOpens},
};

INSTANTIATE_TEST_SUITE_P(Cut, TruncationTest, ::testing::ValuesIn(kCutCases), [](const auto& info) { return std::string(info.param.name); });

// Every length of the minimal movie, through the C library and through host file callbacks.
TEST(HardeningTruncation, EveryLengthOfTheMinimalMovie) {
  const std::vector<uint8_t> full = baselineFile();
  int opened = 0;
  for (size_t length = 0; length < full.size(); ++length) {
    RunOptions o;
    o.fileCallbacks = length % 2 == 0;
    o.seek = length % 5 == 0;
    const RunResult r = runHost(cut(full, length), o, "length " + std::to_string(length));
    if (r.open == 0) ++opened;
    if (::testing::Test::HasFailure()) break;
  }
  // Cuts inside the media data still open (the movie is complete).
  EXPECT_GT(opened, 0);
}

// Cuts through two real files: the moov region densely, the media data with a stride.
TEST(HardeningTruncation, RealFilesCutEverywhere) {
  for (const char* name : {"h264_aac.mp4", "h264_30000.mov"}) {
    const std::vector<uint8_t> full = readFile(dataPath(name));
    ASSERT_FALSE(full.empty());
    const size_t mdat = find(full, "mdat");
    const size_t moov = find(full, "moov");
    const size_t headerEnd = std::max(mdat, moov) + 64;
    int opened = 0;
    for (size_t length = 0; length < full.size();) {
      RunOptions o;
      o.fileCallbacks = (length / 7) % 2 == 0;
      o.seek = (length % 5) == 0;
      const RunResult r = runHost(cut(full, length), o, std::string(name) + " cut at " + std::to_string(length));
      if (r.open == 0) ++opened;
      if (::testing::Test::HasFailure()) return;
      length += length < headerEnd ? 13 : 401;
    }
    EXPECT_GT(opened, 0) << name;
  }
}

// ---- Hostile hosts ----

struct HostCase {
  const char* name;
  RunOptions options;
  Expect expect;
};

RunOptions with(std::function<void(RunOptions&)> f) {
  RunOptions o;
  f(o);
  return o;
}

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

class HostileHostTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostileHostTest, DocumentedResultBoundedWork) {
  const HostCase& c = GetParam();
  const RunResult r = runHost(baselineFile(), c.options, c.name);
  switch (c.expect) {
    case Expect::kSameAsBaseline:
      EXPECT_EQ(r.open, 0);
      EXPECT_EQ(r.bytes, baselineRun().bytes);
      break;
    case Expect::kOpens:
      EXPECT_EQ(r.open, 0);
      break;
    case Expect::kFails:
      EXPECT_EQ(r.open, 1);
      EXPECT_FALSE(r.errors.empty());
      break;
    case Expect::kAny:
      break;
  }
}

const HostCase kHostCases[] = {
    {"size_one_short", with([](RunOptions& o) { o.fileSizeDelta = -1; }), Expect::kAny},
    {"size_half", with([](RunOptions& o) { o.fileSizeDelta = -600; }), Expect::kAny},
    {"size_8", with([](RunOptions& o) { o.fileSizeDelta = -static_cast<int64_t>(baselineFile().size()) + 8; }), Expect::kFails},
    {"size_0", with([](RunOptions& o) { o.fileSizeDelta = -static_cast<int64_t>(baselineFile().size()); }), Expect::kFails},
    // A size beyond the file: the top-level walk asks for a header the host cannot serve, and the
    // failed read fails the open.
    {"size_one_long", with([](RunOptions& o) { o.fileSizeDelta = 1; }), Expect::kFails},
    {"size_nine_long", with([](RunOptions& o) { o.fileSizeDelta = 9; }), Expect::kFails},
    {"size_far_too_long", with([](RunOptions& o) { o.fileSizeDelta = int64_t{1} << 40; }), Expect::kFails},
    {"size_top_bit", with([](RunOptions& o) { o.fileSizeDelta = int64_t{1} << 62; }), Expect::kAny},
    {"reads_of_1_byte", with([](RunOptions& o) { o.readLimit = 1; }), Expect::kAny},
    {"reads_of_3_bytes", with([](RunOptions& o) { o.readLimit = 3; }), Expect::kAny},
    {"reads_of_4096_bytes", with([](RunOptions& o) { o.readLimit = 4096; }), Expect::kAny},
    {"reads_give_0", with([](RunOptions& o) { o.readLimit = 0; }), Expect::kFails},
    {"reads_fail", with([](RunOptions& o) { o.failRead = true; }), Expect::kFails},
    {"seeks_fail", with([](RunOptions& o) { o.failSeek = true; }), Expect::kAny},
    {"shrink_during_push", with([](RunOptions& o) { o.updateAfterPushes = 1; o.updateDelta = -700; }), Expect::kOpens},
    {"shrink_to_8", with([](RunOptions& o) { o.updateAfterPushes = 0; o.updateDelta = -static_cast<int64_t>(baselineFile().size()) + 8; }), Expect::kOpens},
    {"grow_during_push", with([](RunOptions& o) { o.updateAfterPushes = 1; o.updateDelta = 1 << 20; }), Expect::kOpens},
    {"tiny_parser_buffer", with([](RunOptions& o) { o.bufferSize = 64; }), Expect::kOpens},
    {"one_byte_parser_buffer", with([](RunOptions& o) { o.bufferSize = 1; }), Expect::kOpens},
};

INSTANTIATE_TEST_SUITE_P(Host, HostileHostTest, ::testing::ValuesIn(kHostCases), [](const auto& info) { return std::string(info.param.name); });

// Short reads are reads: the file demuxes as with whole reads.
TEST(HardeningHost, ShortReadsDemuxLikeWholeReads) {
  for (int64_t limit : {1, 3, 4096}) {
    RunOptions o;
    o.readLimit = limit;
    const RunResult r = runHost(baselineFile(), o, "read limit " + std::to_string(limit));
    ASSERT_EQ(r.open, 0) << limit;
    EXPECT_EQ(r.bytes, baselineRun().bytes) << limit;
  }
}

// mp4DemuxUpdateFilesize with 0 and host-supplied sizes: the documented refusal.
TEST(HardeningHost, UpdateFilesizeZeroIsRefused) {
  RunOptions o;
  o.updateAfterPushes = 1;
  o.updateDelta = -static_cast<int64_t>(baselineFile().size());
  const RunResult r = runHost(baselineFile(), o, "update to 0");
  ASSERT_EQ(r.open, 0);
  EXPECT_EQ(r.updateResult, 1);
  EXPECT_TRUE(r.hasError("Invalid 0 file size"));
}

// Bufstreams that take less than offered: the push fails with the documented message, once per
// failing delivery, and nothing loops.
TEST(HardeningHost, BufstreamTakingLessFailsThePush) {
  RunOptions o;
  o.shortBy = 1;
  const RunResult r = runHost(baselineFile(), o, "short bufstream");
  ASSERT_EQ(r.open, 0);
  EXPECT_EQ(r.lastPush, -1);
  bool found = false;
  for (const std::string& e : r.errors) found = found || e.rfind("Unable to copy ", 0) == 0;
  EXPECT_TRUE(found);
}

// malloc_ex failing at the n-th call, for every n the whole run makes: open, push, seek and close
// stay documented and release everything.
TEST(HardeningHost, AllocationFailureAtEveryCall) {
  for (const auto& [name, file] : {std::pair<std::string, std::vector<uint8_t>>{"minimal movie", baselineFile()},
                                   {"h264_aac.mp4", readFile(dataPath("h264_aac.mp4"))}}) {
    uint64_t calls = 0;
    {
      const RunResult r = runHost(file, {}, name + ": count");
      ASSERT_EQ(r.open, 0) << name;
      calls = r.hostMallocs;
    }
    ASSERT_GT(calls, 0u);
    for (uint64_t n = 1; n <= calls; ++n) {
      RunOptions o;
      o.failAllocationAt = n;
      const RunResult r = runHost(file, o, name + ": malloc_ex " + std::to_string(n) + " fails");
      if (r.open == 1) {
        EXPECT_FALSE(r.errors.empty()) << name << ": allocation " << n;
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// The library's own heap objects (boxes, tables, track contexts, streams) failing at every
// allocation whose failure has a defined result: documented results, nothing left behind.
TEST(HardeningHost, HeapFailureAtEveryCall) {
  const std::vector<uint8_t> file = baselineFile();
  uint64_t calls = 0;
  {
    const RunResult r = runHost(file, {}, "count");
    calls = r.heapNothrowCalls;
  }
  ASSERT_GT(calls, 0u);
  for (uint64_t n = 1; n <= calls; ++n) {
    RunOptions o;
    o.failHeapAt = n;
    const RunResult r = runHost(file, o, "heap allocation " + std::to_string(n) + " fails");
    if (r.open == 1) {
      EXPECT_FALSE(r.errors.empty()) << "heap allocation " << n;
    }
    if (::testing::Test::HasFailure()) return;
  }
}

// 'dref' entries naming other files are never opened: the host sees opens of the file only.
TEST(HardeningHost, DataReferencesAreNeverOpened) {
  const std::string other = dataPath("h264_aac.mp4");
  MovieBuilder m;
  for (const char* track : {"v/dref", "a/dref"}) {
    m.replace(track, [other](BoxWriter& w, const TrackParts&) {
      w.openFull("dref", 0, 0).u32(3);
      w.openFull("url ", 0, 0).raw(other.c_str(), other.size() + 1).close();
      w.openFull("urn ", 0, 0).raw("name", 5).raw(other.c_str(), other.size() + 1).close();
      w.openFull("url ", 0, 0).raw("file:///etc/hostname", 21).close();
      w.close();
    });
  }
  const std::vector<uint8_t> file = m.build();
  const RunResult r = runHost(file, {}, "dref urls");
  ASSERT_EQ(r.open, 0);
  EXPECT_EQ(r.bytes, baselineRun().bytes);
  ASSERT_FALSE(r.openedNames.empty());
  for (const std::string& n : r.openedNames) {
    EXPECT_EQ(n, r.openedNames.front());
    EXPECT_NE(n, other);
    EXPECT_EQ(n.find("hostname"), std::string::npos);
  }
  EXPECT_EQ(r.fileOpens, r.openedNames.size());
}

}  // namespace
}  // namespace mp4demux::test

namespace mp4demux::test {
namespace {

// mp4DemuxUpdateFilesize shrinking the part to every size from `from` on, before the first push:
// the read limit falls inside samples the engine still expects, and each push to the end still
// ends.
void shrinkSweep(const std::vector<uint8_t>& file, size_t from) {
  for (size_t size = from; size < file.size(); ++size) {
    RunOptions o;
    o.updateAfterPushes = 0;
    o.updateDelta = static_cast<int64_t>(size) - static_cast<int64_t>(file.size());
    o.seek = size % 4 == 0;
    const RunResult r = runHost(file, o, "shrunk to " + std::to_string(size));
    EXPECT_EQ(r.updateResult, 0);
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(HardeningHost, ShrinkingToEverySizeInsideTheMediaData) {
  const std::vector<uint8_t> file = baselineFile();
  const size_t mdat = find(file, "mdat");
  shrinkSweep(file, mdat);
}

// The same with a video sample last in the file: a cut inside its NAL unit leaves bytes the
// start-code conversion can never cut.
TEST(HardeningHost, ShrinkingInsideTheLastVideoSample) {
  MovieBuilder m;
  m.audio().samplesPerChunk = {5};
  const std::vector<uint8_t> file = m.build();
  shrinkSweep(file, file.size() - 2 * 16);
}

}  // namespace
}  // namespace mp4demux::test
