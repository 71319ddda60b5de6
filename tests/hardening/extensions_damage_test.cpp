// The files of today's codecs and the fragmented files, read with every extension on, cut short and
// with bytes of their movie and first fragment changed: every run gives documented results within
// the bounds runHost checks, and a file cut short gives each stream a prefix of what the whole
// file gives it (nothing changed, nothing invented past the cut).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "hardening/host_run.h"
#include "support/test_data.h"

namespace mp4demux::test {
namespace {

std::vector<std::string> mediaFiles(const char* folder) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dataPath(folder))) {
    const std::string ext = entry.path().extension().string();
    if (ext == ".mp4" || ext == ".mov" || ext == ".m4a" || ext == ".3gp") out.push_back(entry.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// Offset and end of the first top-level box of `type` (0, 0 when there is none).
std::pair<size_t, size_t> topLevelBox(const std::vector<uint8_t>& b, const char* type) {
  size_t at = 0;
  while (at + 8 <= b.size()) {
    uint64_t size = be32(b, at);
    if (size == 1 && at + 16 <= b.size()) size = (uint64_t{be32(b, at + 8)} << 32) | be32(b, at + 12);
    if (size == 0) size = b.size() - at;
    if (size < 8) break;
    const size_t end = static_cast<size_t>(std::min<uint64_t>(at + size, b.size()));
    if (std::equal(type, type + 4, b.begin() + static_cast<std::ptrdiff_t>(at + 4))) return {at, end};
    at = end;
  }
  return {0, 0};
}

// The lengths a cut is tried at: evenly over the file, and around the start and end of its
// movie box and of its first two fragments, where the reading changes course.
std::vector<size_t> cutLengths(const std::vector<uint8_t>& file) {
  std::vector<size_t> out;
  for (size_t i = 1; i < 24; ++i) out.push_back(file.size() * i / 24);
  auto around = [&](size_t at) {
    for (size_t d : {size_t{0}, size_t{1}, size_t{7}, size_t{9}, size_t{40}}) {
      if (at >= d) out.push_back(at - d);
      out.push_back(at + d);
    }
  };
  for (const char* type : {"moov", "moof", "mdat"}) {
    const auto [begin, end] = topLevelBox(file, type);
    if (end == 0) continue;
    around(begin);
    around(end);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  out.erase(std::remove_if(out.begin(), out.end(), [&](size_t n) { return n == 0 || n >= file.size(); }), out.end());
  return out;
}

RunOptions extended(bool seek) {
  RunOptions o;
  o.extensions = MP4DMUX_EXT_ALL;
  o.seek = seek;
  return o;
}

// Where `part` stops being a prefix of `whole` (part.size() when it is one).
size_t firstDifference(const std::vector<uint8_t>& part, const std::vector<uint8_t>& whole) {
  const size_t common = std::min(part.size(), whole.size());
  const size_t at = static_cast<size_t>(std::mismatch(part.begin(), part.begin() + static_cast<std::ptrdiff_t>(common), whole.begin()).first - part.begin());
  return at < common ? at : (part.size() <= whole.size() ? part.size() : common);
}

class ExtensionsDamageTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ExtensionsDamageTest, CutShortGivesAPrefixOfEachStream) {
  const std::vector<uint8_t> file = readFile(GetParam());
  ASSERT_FALSE(file.empty());
  const RunResult whole = runHost(file, extended(false), GetParam());
  int opened = 0;
  for (size_t length : cutLengths(file)) {
    const std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(length));
    const std::string label = GetParam() + " cut at " + std::to_string(length);
    const RunResult r = runHost(cut, extended(length % 3 == 0), label);
    // A file refused whole (no track it can read) is refused cut as well.
    if (whole.open != 0) {
      EXPECT_NE(r.open, 0) << label;
    }
    if (r.open != 0) continue;
    ++opened;
    // Streams keep their numbers: the cut file holds the same movie (or the first fragments).
    ASSERT_EQ(r.streams.size(), whole.streams.size()) << label;
    for (size_t s = 0; s < r.bytes.size(); ++s) {
      EXPECT_EQ(firstDifference(r.bytes[s], whole.bytes[s]), r.bytes[s].size())
          << label << ", stream " << s << ": " << r.bytes[s].size() << " bytes against " << whole.bytes[s].size();
      EXPECT_LE(+r.streams[s].sample_count, +whole.streams[s].sample_count) << label;
    }
  }
  // A file whose movie comes first opens at the cuts after it (one whose movie is last at none).
  const auto [moov, moovEnd] = topLevelBox(file, "moov");
  const auto [mdat, mdatEnd] = topLevelBox(file, "mdat");
  if (whole.open == 0 && moovEnd != 0 && mdatEnd != 0 && moovEnd <= mdat) {
    EXPECT_GT(opened, 0) << GetParam();
  }
}

TEST_P(ExtensionsDamageTest, ChangedMovieAndFragmentBytes) {
  const std::vector<uint8_t> file = readFile(GetParam());
  ASSERT_FALSE(file.empty());
  for (const char* type : {"moov", "moof"}) {
    const auto [begin, end] = topLevelBox(file, type);
    if (end == 0) continue;
    // About 60 places per box, each set to 0xFF and to one more.
    const size_t stride = std::max<size_t>(1, (end - begin) / 60);
    for (size_t at = begin; at < end; at += stride) {
      for (int v : {0xFF, -1}) {
        std::vector<uint8_t> bytes = file;
        bytes[at] = v < 0 ? static_cast<uint8_t>(file[at] + 1) : static_cast<uint8_t>(v);
        if (bytes[at] == file[at]) continue;
        runHost(bytes, extended(at % 4 == 0), GetParam() + " " + type + " byte " + std::to_string(at - begin));
      }
    }
  }
}

// A fragmented file, every heap allocation of the library failing in turn (the fragment boxes,
// the walk, the samples gathered 'moof' by 'moof'): documented results, nothing left behind.
TEST(ExtensionsHeapFailure, FragmentedFileAtEveryCall) {
  const std::vector<uint8_t> file = readFile(dataPath("frag/frag_keyframe.mp4"));
  const uint64_t calls = runHost(file, extended(false), "count").heapNothrowCalls;
  ASSERT_GT(calls, 0u);
  for (uint64_t n = 1; n <= calls; ++n) {
    RunOptions o = extended(false);
    o.failHeapAt = n;
    const RunResult r = runHost(file, o, "heap allocation " + std::to_string(n) + " fails");
    if (r.open == 1) {
      EXPECT_FALSE(r.errors.empty()) << "heap allocation " << n;
    }
    if (::testing::Test::HasFailure()) return;
  }
}

std::vector<std::string> allFiles() {
  std::vector<std::string> out = mediaFiles("ext");
  const std::vector<std::string> frag = mediaFiles("frag");
  out.insert(out.end(), frag.begin(), frag.end());
  return out;
}

INSTANTIATE_TEST_SUITE_P(Files, ExtensionsDamageTest, ::testing::ValuesIn(allFiles()), [](const auto& info) {
  std::string name = std::filesystem::path(info.param).parent_path().filename().string() + "_" +
                     std::filesystem::path(info.param).filename().string();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
});

}  // namespace
}  // namespace mp4demux::test
