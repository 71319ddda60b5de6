// Split lists whose parts are hostile (cut short, empty, with other tracks), and parsers that
// sleep while the host's files fail to open again.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "hardening/mutation_case.h"

namespace mp4demux::test {
namespace {

std::vector<uint8_t> minimalMovie() {
  MovieBuilder m;
  return m.build();
}

struct ListCase {
  const char* name;
  std::function<std::vector<std::vector<uint8_t>>()> parts;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class SplitListTest : public ::testing::TestWithParam<ListCase> {};

// The parts are written next to each other with a list naming them by full path.
TEST_P(SplitListTest, DocumentedResultBoundedWork) {
  const std::vector<std::vector<uint8_t>> parts = GetParam().parts();
  std::vector<std::unique_ptr<TempFile>> files;
  std::vector<uint8_t> all;
  std::string list = "XMP4\n";
  for (const auto& p : parts) {
    files.push_back(std::make_unique<TempFile>(p));
    list += files.back()->path() + ";\n";
    all.insert(all.end(), p.begin(), p.end());
  }
  const std::string listPath = files.front()->path() + ".mzl";
  {
    std::ofstream out(listPath, std::ios::binary);
    out << list;
  }
  RunOptions o;
  o.fileCallbacks = false;
  o.openName = listPath;
  const RunResult r = runHost(all, o, GetParam().name);
  if (r.open == 0) {
    // The first part is the minimal movie in every case: its streams are catalogued.
    EXPECT_EQ(r.streams.size(), 2u);
  } else {
    EXPECT_FALSE(r.errors.empty());
  }
  std::remove(listPath.c_str());
}

std::vector<uint8_t> cutMovie(size_t keep) {
  std::vector<uint8_t> m = minimalMovie();
  m.resize(std::min(keep, m.size()));
  return m;
}

const ListCase kListCases[] = {
    {"two_whole_parts", [] { return std::vector<std::vector<uint8_t>>{minimalMovie(), minimalMovie()}; }},
    {"second_part_empty", [] { return std::vector<std::vector<uint8_t>>{minimalMovie(), {}}; }},
    {"second_part_8_bytes", [] { return std::vector<std::vector<uint8_t>>{minimalMovie(), cutMovie(8)}; }},
    {"second_part_cut_in_moov", [] { return std::vector<std::vector<uint8_t>>{minimalMovie(), cutMovie(300)}; }},
    {"second_part_cut_in_mdat", [] { return std::vector<std::vector<uint8_t>>{minimalMovie(), cutMovie(minimalMovie().size() - 20)}; }},
    {"first_part_cut_in_mdat", [] { return std::vector<std::vector<uint8_t>>{cutMovie(minimalMovie().size() - 20), minimalMovie()}; }},
    {"second_part_without_audio",
     [] {
       MovieBuilder m;
       m.replace("a/trak", [](BoxWriter&, const TrackParts&) {});
       return std::vector<std::vector<uint8_t>>{minimalMovie(), m.build()};
     }},
    {"second_part_other_track_ids",
     [] {
       MovieBuilder m;
       m.video().trackId = 7;
       m.audio().trackId = 9;
       return std::vector<std::vector<uint8_t>>{minimalMovie(), m.build()};
     }},
    {"second_part_huge_counts",
     [] {
       MovieBuilder m;
       m.replace("v/stsz", [](BoxWriter& w, const TrackParts&) { fullBox(w, "stsz", {16, 0xFFFFFFF0u}); });
       return std::vector<std::vector<uint8_t>>{minimalMovie(), m.build()};
     }},
    {"many_parts", [] { return std::vector<std::vector<uint8_t>>(40, minimalMovie()); }},
};

INSTANTIATE_TEST_SUITE_P(Lists, SplitListTest, ::testing::ValuesIn(kListCases), [](const auto& info) { return std::string(info.param.name); });

// A sleeping parser whose file cannot be opened again stays asleep (1, pushes refused with the
// documented text); once the host's files open again, waking resumes at the next unconsumed byte.
TEST(HardeningSleep, WakeWhileTheFileCannotBeOpened) {
  const std::vector<uint8_t> file = minimalMovie();
  TempFile temp(file);
  TestHost host;
  HostFiles files;
  mp4dmux_settings settings = fileModeSettings();
  files.install(settings, file.size());
  mp4dmux_instance* inst = host.create(settings);
  ASSERT_NE(inst, nullptr);
  ASSERT_EQ(mp4DemuxOpen(inst, nullptr, temp.path().c_str()), 0);
  const mp4dmux_parser_settings ps = allConversions(65536);
  const int parser = mp4DemuxNewParser(inst, &ps);
  ASSERT_GT(parser, 0);
  CaptureBufstream sinks[2];
  for (int i = 0; i < 2; ++i) ASSERT_EQ(addCapture(inst, parser, i, sinks[i]), 0);
  int pushes = 0;
  int last = 1;
  while (last > 0 && pushes < 10000) {
    last = mp4DemuxPush(inst, parser);
    ++pushes;
    if (pushes % 3 != 0) continue;
    ASSERT_EQ(mp4DemuxSleepParser(inst, parser), 0);
    files.failOpen = true;
    host.clearMessages();
    EXPECT_EQ(mp4DemuxWakeParser(inst, parser), 1);
    EXPECT_EQ(mp4DemuxPush(inst, parser), -1);
    EXPECT_EQ(host.errors().back(), "Sleep mode is active");
    // The allocation of the data area fails too: still asleep.
    files.failOpen = false;
    host.failAllocation(1);
    EXPECT_EQ(mp4DemuxWakeParser(inst, parser), 1);
    host.failAllocation(0);
    EXPECT_EQ(mp4DemuxWakeParser(inst, parser), 0);
  }
  EXPECT_EQ(last, 0);
  EXPECT_LT(pushes, 10000);
  EXPECT_EQ(sinks[0].bytes, baselineRun().bytes[0]);
  EXPECT_EQ(sinks[1].bytes, baselineRun().bytes[1]);
  mp4DemuxFree(inst);
  EXPECT_EQ(host.liveAllocations(), 0u);
  EXPECT_EQ(files.openHandles(), 0u);
  for (const std::string& e : host.errors()) EXPECT_TRUE(isDocumentedMessage(e)) << e;
}

}  // namespace
}  // namespace mp4demux::test
