// Reading split-file lists: encodings, the header line, the folder rule, the ';' terminator, line
// and name limits, the conversion of part names between the list's encoding and the encoding of
// the list's own name, and every way a list can fail, each with its exact message or silence.
// Lists that show one rule are written by the tests into a temporary folder next to copies of
// the committed parts (tests/data/split), so each test shows its bytes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "api/instance.h"
#include "api/split_list.h"
#include "mp4demux.h"
#include "support/test_data.h"
#include "support/test_host.h"

namespace mp4demux::test {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

std::string splitPath(const std::string& name) { return dataPath(("split/" + name).c_str()); }

std::string utf16le(const std::string& utf8) {
  std::string out;
  const std::vector<uint16_t> units = toUtf16(utf8);
  for (size_t i = 0; i + 1 < units.size(); ++i) {  // not the terminator
    out.push_back(static_cast<char>(units[i] & 0xFF));
    out.push_back(static_cast<char>(units[i] >> 8));
  }
  return out;
}

// A folder of its own under the system's temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "mp4demux_split_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "no temporary folder";
      return;
    }
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // The folder with a trailing '/': what the list reader puts in front of relative part names.
  std::string folder() const { return path_.string() + "/"; }
  std::string path(const std::string& name) const { return (path_ / name).string(); }

  std::string write(const std::string& name, const std::string& bytes) const {
    const std::string p = path(name);
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (f == nullptr) {
      ADD_FAILURE() << "cannot write " << p;
      return p;
    }
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    return p;
  }
  // A copy of a committed part under a name of our choosing.
  std::string copyPart(const char* part, const std::string& as) const {
    const std::string p = path(as);
    fs::copy_file(splitPath(part), p, fs::copy_options::overwrite_existing);
    return p;
  }

 private:
  fs::path path_;
};

class SplitList : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_ = host_.create(fileModeSettings());
    ASSERT_NE(inst_, nullptr);
    baseline_ = host_.liveAllocations();
  }
  void TearDown() override {
    mp4DemuxFree(inst_);
    EXPECT_EQ(host_.liveAllocations(), 0u);
    EXPECT_EQ(host_.strayFrees(), 0u);
  }

  // Opens a list through the narrow or the wide call; after a failure nothing of it may be left.
  int open(const std::string& path, bool wide = false) {
    host_.clearMessages();
    const std::vector<uint16_t> w = toUtf16(path);
    const int r = wide ? mp4DemuxOpenW(inst_, nullptr, w.data()) : mp4DemuxOpen(inst_, nullptr, path.c_str());
    if (r != 0) {
      EXPECT_EQ(host_.liveAllocations(), baseline_) << "a failed open left allocations";
    }
    return r;
  }
  file_info_struct fileInfo() {
    file_info_struct info{};
    EXPECT_EQ(mp4DemuxGetFileInfo(inst_, &info), 0);
    return info;
  }
  uint64_t sampleCount(int32_t stream) {
    stream_info_struct info{};
    EXPECT_EQ(mp4DemuxGetStreamInfo(inst_, &info, stream), 0);
    return value(info.sample_count);
  }

  TestHost host_;
  mp4dmux_instance* inst_ = nullptr;
  size_t baseline_ = 0;
};

const uint64_t kFirstSegmentSize = 14901;  // h264_aac_seg1.mp4, checked below against the file
const uint64_t kSecondSegmentSize = 14504;

TEST_F(SplitList, FixtureSizes) {
  EXPECT_EQ(fs::file_size(splitPath("h264_aac_seg1.mp4")), kFirstSegmentSize);
  EXPECT_EQ(fs::file_size(splitPath("h264_aac_seg2.mp4")), kSecondSegmentSize);
}

// The committed lists: relative names found next to the list, in either encoding and with either
// line end; the upper-case extension is a list too.
TEST_F(SplitList, CommittedListsOpenAllTheirParts) {
  struct Case {
    const char* list;
    uint64_t totalSize;
    uint64_t samples;  // of stream 0
  } const cases[] = {
      {"h264_aac.mzl", kFirstSegmentSize + kSecondSegmentSize, 50},
      {"h264_aac_crlf.mzl", kFirstSegmentSize + kSecondSegmentSize, 50},
      {"h264_aac_utf16.mzl", kFirstSegmentSize + kSecondSegmentSize, 50},
      {"aac_only.MZL", 6949 + 6777 + 7143, 72},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    for (const bool wide : {false, true}) {
      ASSERT_EQ(open(splitPath(c.list), wide), 0) << ::testing::PrintToString(host_.errors());
      EXPECT_TRUE(host_.errors().empty());
      EXPECT_EQ(value(fileInfo().total_size), c.totalSize);
      EXPECT_EQ(sampleCount(0), c.samples);
      mp4DemuxClose(inst_);
      EXPECT_EQ(host_.liveAllocations(), baseline_);
    }
  }
}

TEST_F(SplitList, CommittedBrokenLists) {
  const std::string noTerminator = splitPath("h264_aac_seg1.mp4") + "\n";
  struct Case {
    const char* list;
    Strings errors;
  } const cases[] = {
      {"header_only.mzl", {}},
      {"not_a_list.mzl", {}},
      {"h264_aac_bom.mzl", {}},  // a byte-order mark is not "XMP4"
      // A line without ';' keeps its line end in the name.
      {"no_terminator.mzl", {"Unable to get the file size of file " + noTerminator}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(open(splitPath(c.list)), 1);
    EXPECT_EQ(host_.errors(), c.errors);
  }
  // The same, named wide: the size message of a wide name carries no name.
  EXPECT_EQ(open(splitPath("no_terminator.mzl"), true), 1);
  EXPECT_EQ(host_.errors(), Strings{"Unable to get the file size of the input file"});
  EXPECT_EQ(open(splitPath("h264_aac_bom.mzl"), true), 1);
  EXPECT_EQ(host_.errors(), Strings{});
}

TEST_F(SplitList, FailureRows) {
  TempFolder tmp;
  tmp.copyPart("h264_aac_seg1.mp4", "p1.mp4");
  const std::string dir = tmp.folder();
  const std::string longLine(kListLineRoom, 'a');
  struct Case {
    const char* what;
    std::string name;   // list file name in the folder
    std::string bytes;  // its content
    Strings errors;
  } const cases[] = {
      {"empty file", "empty.mzl", "", {"Invalid MZL file"}},
      // "X" is no header as 8-bit text, and one byte is no 16-bit unit.
      {"one byte", "byte.mzl", "X", {"Invalid MZL file"}},
      {"no header", "other.mzl", "XMP3\np1.mp4;\n", {}},
      {"header only, no line end", "bare.mzl", "XMP4", {}},
      {"header and an empty line of text", "nul.mzl", std::string("XMP4\n\0\n", 7), {}},
      {"UTF-16 header only", "wide.mzl", utf16le("XMP4\n"), {}},
      {"missing part", "missing.mzl", "XMP4\np1.mp4;\nnone.mp4;\n",
       {"Unable to get the file size of file " + dir + "none.mp4"}},
      // A blank line is a part line without ';': its line end is the name.
      {"blank line", "blank.mzl", "XMP4\np1.mp4;\n\n", {"Unable to get the file size of file " + dir + "\n"}},
      {"CR LF line without ';'", "crlf.mzl", "XMP4\r\np1.mp4\r\n",
       {"Unable to get the file size of file " + dir + "p1.mp4\r\n"}},
      // Lines have room for 32767 characters, the line end included; a longer line is refused
      // before anything is allocated.
      {"line too long", "long.mzl", "XMP4\np1.mp4;\n" + longLine + ";\n", {"Unable to handle filename length"}},
      {"line too long without its end", "long2.mzl", "XMP4\n" + longLine + "a", {"Unable to handle filename length"}},
      // A part that is no MP4 file fails the catalogue.
      {"part is the list", "self.mzl", "XMP4\nself.mzl;\n", {"Unknown file type"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(open(tmp.write(c.name, c.bytes)), 1);
    EXPECT_EQ(host_.errors(), c.errors);
  }
  EXPECT_EQ(open(tmp.path("absent.mzl")), 1);
  EXPECT_EQ(host_.errors(), Strings{"MZL file not found"});
  EXPECT_EQ(open(tmp.path("absent.MZL"), true), 1);
  EXPECT_EQ(host_.errors(), Strings{"MZL file not found"});
  // A folder opens but gives no line.
  fs::create_directory(tmp.path("dir.mzl"));
  EXPECT_EQ(open(tmp.path("dir.mzl")), 1);
  EXPECT_EQ(host_.errors(), Strings{"Invalid MZL file"});
}

TEST_F(SplitList, LineRoomAndNameLength) {
  TempFolder tmp;
  const std::string dir = tmp.folder();
  // With a folder in the first line the names stand alone: a line of exactly 32767 characters
  // (its '\n' included) is read whole, one more is refused.
  const std::string fits = "/" + std::string(kListLineRoom - 3, 'b');  // + ";\n"
  ASSERT_EQ(fits.size() + 2, kListLineRoom);
  EXPECT_EQ(open(tmp.write("fits.mzl", "XMP4\n" + fits + ";\n")), 1);
  EXPECT_EQ(host_.errors(), Strings{"Unable to get the file size of file " + fits});
  EXPECT_EQ(open(tmp.write("over.mzl", "XMP4\n" + fits + "b;\n")), 1);
  EXPECT_EQ(host_.errors(), Strings{"Unable to handle filename length"});

  // Relative names go behind the folder: folder and name together hold at most 32767 characters.
  const std::string name = std::string(kMaxNameLength - dir.size(), 'c');
  EXPECT_EQ(open(tmp.write("name_fits.mzl", "XMP4\n" + name + ";\n")), 1);
  EXPECT_EQ(host_.errors(), Strings{"Unable to get the file size of file " + dir + name});
  EXPECT_EQ(open(tmp.write("name_over.mzl", "XMP4\n" + name + "c;\n")), 1);
  EXPECT_EQ(host_.errors(), Strings{"Unable to handle filename length"});
  // The same in UTF-16 units for a wide list name.
  EXPECT_EQ(open(tmp.path("name_fits.mzl"), true), 1);
  EXPECT_EQ(host_.errors(), Strings{"Unable to get the file size of the input file"});
  EXPECT_EQ(open(tmp.path("name_over.mzl"), true), 1);
  EXPECT_EQ(host_.errors(), Strings{"Unable to handle filename length"});

  // The header line's rest is ignored, however long.
  tmp.copyPart("h264_aac_seg1.mp4", "p1.mp4");
  EXPECT_EQ(open(tmp.write("long_header.mzl", "XMP4" + std::string(40000, 'x') + "\np1.mp4;\n")), 0);
  EXPECT_EQ(value(fileInfo().total_size), kFirstSegmentSize);
}

TEST_F(SplitList, FolderRule) {
  TempFolder lists;
  TempFolder parts;
  const std::string p1 = parts.copyPart("h264_aac_seg1.mp4", "p1.mp4");
  const std::string p2 = parts.copyPart("h264_aac_seg2.mp4", "p2.mp4");
  lists.copyPart("h264_aac_seg2.mp4", "p2.mp4");  // next to the list, never to be used

  // Full names written at run time (the checkout moves): every part is found where it is named.
  ASSERT_EQ(open(lists.write("full.mzl", "XMP4\n" + p1 + ";\n" + p2 + ";\n")), 0)
      << ::testing::PrintToString(host_.errors());
  EXPECT_EQ(value(fileInfo().total_size), kFirstSegmentSize + kSecondSegmentSize);
  EXPECT_EQ(sampleCount(0), 50u);
  mp4DemuxClose(inst_);

  // A folder in the first part line makes every name stand as written, also a later bare one:
  // "p2.mp4" is then looked for in the working folder, not next to the list.
  ASSERT_FALSE(fs::exists("p2.mp4"));
  EXPECT_EQ(open(lists.write("mixed.mzl", "XMP4\n" + p1 + ";\np2.mp4;\n")), 1);
  EXPECT_EQ(host_.errors(), Strings{"Unable to get the file size of file p2.mp4"});

  // The separator test looks at the whole first line, so a '/' after the ';' counts too.
  EXPECT_EQ(open(lists.write("comment.mzl", "XMP4\np2.mp4; see /notes\n")), 1);
  EXPECT_EQ(host_.errors(), Strings{"Unable to get the file size of file p2.mp4"});

  // Only the first part line decides: a later line with a folder keeps the list's folder in front.
  EXPECT_EQ(open(lists.write("later.mzl", "XMP4\np2.mp4;\nsub/p3.mp4;\n")), 1);
  EXPECT_EQ(host_.errors(), Strings{"Unable to get the file size of file " + lists.folder() + "sub/p3.mp4"});

  // The list's folder ends at its last '\' when it has one (a plain character on POSIX).
  const std::string odd = lists.path("a\\b.mzl");
  lists.write("a\\b.mzl", "XMP4\np2.mp4;\n");
  EXPECT_EQ(open(odd), 1);
  EXPECT_EQ(host_.errors(), Strings{"Unable to get the file size of file " + lists.folder() + "a\\p2.mp4"});
}

// The name ends at the last ';' of its line: earlier ones belong to the name.
TEST_F(SplitList, TerminatorIsTheLastSemicolon) {
  TempFolder tmp;
  tmp.copyPart("h264_aac_seg1.mp4", "p;1.mp4");
  ASSERT_EQ(open(tmp.write("semi.mzl", "XMP4\np;1.mp4; first; part\r\n")), 1);
  EXPECT_EQ(host_.errors(), Strings{"Unable to get the file size of file " + tmp.folder() + "p;1.mp4; first"});
  ASSERT_EQ(open(tmp.write("semi2.mzl", "XMP4\np;1.mp4;\r\n")), 0) << ::testing::PrintToString(host_.errors());
  EXPECT_EQ(value(fileInfo().total_size), kFirstSegmentSize);
}

// Lines that are empty as text (they start with a NUL) are not parts: they are neither counted
// nor added, so the list holds exactly the parts it was sized for.
TEST_F(SplitList, LinesEmptyAsTextAreSkipped) {
  TempFolder tmp;
  tmp.copyPart("h264_aac_seg1.mp4", "p1.mp4");
  tmp.copyPart("h264_aac_seg2.mp4", "p2.mp4");
  const std::string bytes = std::string("XMP4\n\0junk;\np1.mp4;\n\0\np2.mp4;", 29);
  const size_t mallocs = host_.mallocCalls();
  ASSERT_EQ(open(tmp.write("nul.mzl", bytes)), 0) << ::testing::PrintToString(host_.errors());
  EXPECT_EQ(value(fileInfo().total_size), kFirstSegmentSize + kSecondSegmentSize);
  // The first block of the open is the list, sized for the two parts.
  ASSERT_GT(host_.requestedSizes().size(), mallocs);
  EXPECT_EQ(host_.requestedSizes()[mallocs], 2 * sizeof(FileEntry));
}

// Part names take the encoding of the list's own name: UTF-8 for a narrow name, UTF-16 for a wide
// one, whatever the encoding of the list.
TEST_F(SplitList, NamesChangeEncodingWithTheListName) {
  TempFolder tmp;
  const std::string one = "teil_\xc3\xa4_\xe2\x82\xac_\xf0\x9f\x8e\xac_1.mp4";  // ä, €, and a pair
  const std::string two = "teil_\xc3\xa4_\xe2\x82\xac_\xf0\x9f\x8e\xac_2.mp4";
  tmp.copyPart("h264_aac_seg1.mp4", one);
  tmp.copyPart("h264_aac_seg2.mp4", two);
  const std::string text = "XMP4\n" + one + ";\n" + two + ";\n";
  const std::string narrowList = tmp.write("utf8.mzl", text);
  const std::string wideList = tmp.write("utf16.mzl", utf16le(text));
  for (const std::string& list : {narrowList, wideList}) {
    for (const bool wide : {false, true}) {
      SCOPED_TRACE(list + (wide ? " opened wide" : " opened narrow"));
      ASSERT_EQ(open(list, wide), 0) << ::testing::PrintToString(host_.errors());
      EXPECT_EQ(value(fileInfo().total_size), kFirstSegmentSize + kSecondSegmentSize);
      mp4DemuxClose(inst_);
    }
  }
  // A missing part names what was looked for: the UTF-16 line converted to UTF-8.
  const std::string missing = "fehlt_\xc3\xa4.mp4";
  EXPECT_EQ(open(tmp.write("missing.mzl", utf16le("XMP4\n" + missing + ";\n"))), 1);
  EXPECT_EQ(host_.errors(), Strings{"Unable to get the file size of file " + tmp.folder() + missing});
}

TEST_F(SplitList, NamesThatCannotChangeEncodingFailTheList) {
  TempFolder tmp;
  tmp.copyPart("h264_aac_seg1.mp4", "p1.mp4");
  // An 8-bit list that is not UTF-8, opened by a wide name.
  const std::string latin1 = tmp.write("latin1.mzl", "XMP4\np1.mp4;\nteil_\xe4.mp4;\n");
  EXPECT_EQ(open(latin1, true), 1);
  EXPECT_EQ(host_.errors(), Strings{"Invalid MZL file"});
  // Opened narrow the bytes are used as they stand: the part is simply not there.
  EXPECT_EQ(open(latin1), 1);
  EXPECT_EQ(host_.errors(), Strings{"Unable to get the file size of file " + tmp.folder() + "teil_\xe4.mp4"});

  // A UTF-16 list with a lone surrogate, opened by a narrow name.
  std::string wide = utf16le("XMP4\np1.mp4;\nx");
  wide += std::string("\x00\xd8", 2);
  wide += utf16le(".mp4;\n");
  const std::string surrogate = tmp.write("surrogate.mzl", wide);
  EXPECT_EQ(open(surrogate), 1);
  EXPECT_EQ(host_.errors(), Strings{"Invalid MZL file"});
  // Opened wide the units are used as they stand; the name cannot be looked up.
  EXPECT_EQ(open(surrogate, true), 1);
  EXPECT_EQ(host_.errors(), Strings{"Unable to get the file size of the input file"});
}

// With host file callbacks the parts are opened through them by the names the list gives, and
// every part takes its size from the settings; the list itself is read from the file system.
TEST(SplitListCallbacks, PartsGoThroughTheHostsFileCallbacks) {
  TempFolder tmp;
  tmp.copyPart("h264_aac_seg1.mp4", "p1.mp4");
  const std::string list = tmp.write("twice.mzl", "XMP4\np1.mp4;\np1.mp4;\n");
  for (const bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "wide" : "narrow");
    TestHost host;
    HostFiles files;
    mp4dmux_settings settings = fileModeSettings();
    files.install(settings, kFirstSegmentSize);
    mp4dmux_instance* inst = host.create(settings);
    ASSERT_NE(inst, nullptr);
    const std::vector<uint16_t> w = toUtf16(list);
    ASSERT_EQ(wide ? mp4DemuxOpenW(inst, nullptr, w.data()) : mp4DemuxOpen(inst, nullptr, list.c_str()), 0)
        << ::testing::PrintToString(host.errors());
    file_info_struct info{};
    ASSERT_EQ(mp4DemuxGetFileInfo(inst, &info), 0);
    EXPECT_EQ(value(info.total_size), 2 * kFirstSegmentSize);
    stream_info_struct video{};
    ASSERT_EQ(mp4DemuxGetStreamInfo(inst, &video, 0), 0);
    EXPECT_EQ(value(video.sample_count), 50u);
    EXPECT_EQ(files.openedNames, Strings(2, tmp.folder() + "p1.mp4"));
    EXPECT_EQ(wide ? files.openWCalls : files.openCalls, 2u);
    EXPECT_EQ(files.openHandles(), 0u);
    mp4DemuxFree(inst);
    EXPECT_EQ(host.liveAllocations(), 0u);
  }
}

// Every allocation of the open can fail; each failure has its message and leaves nothing behind.
TEST_F(SplitList, AllocationFailures) {
  const std::string list = splitPath("h264_aac.mzl");
  const Strings expected[] = {
      {"Unable to allocate memory for file list"},
      {"Unable to allocate memory for file name"},  // first part
      {"Unable to allocate memory for file name"},  // second part
  };
  for (uint64_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    host_.failAllocation(n);
    EXPECT_EQ(open(list), 1);
    EXPECT_EQ(host_.errors(), expected[n - 1]);
  }
  // Later failures belong to the engines and parsers; wherever one falls, the open either fails
  // cleanly (checked by open()) or succeeds.
  for (uint64_t n = 4; n < 200; ++n) {
    host_.failAllocation(n);
    if (open(list) == 0) {
      mp4DemuxClose(inst_);
      EXPECT_EQ(host_.liveAllocations(), baseline_);
    }
    EXPECT_LE(host_.errors().size(), 3u);
  }
  host_.failAllocation(0);
  EXPECT_EQ(open(list), 0);
}

// A second open on the same instance gives the same list and catalogue.
TEST_F(SplitList, OpenCloseOpen) {
  const std::string list = splitPath("aac_only.MZL");
  ASSERT_EQ(open(list), 0);
  const file_info_struct first = fileInfo();
  host_.clearMessages();
  EXPECT_EQ(mp4DemuxOpen(inst_, nullptr, list.c_str()), 1);
  EXPECT_EQ(host_.errors(), Strings{"A file is already open"});
  const file_info_struct still = fileInfo();
  EXPECT_EQ(std::memcmp(&first, &still, sizeof(first)), 0);
  mp4DemuxClose(inst_);
  EXPECT_EQ(host_.liveAllocations(), baseline_);
  ASSERT_EQ(open(list), 0);
  const file_info_struct again = fileInfo();
  EXPECT_EQ(std::memcmp(&first, &again, sizeof(first)), 0);
}

struct Utf8Case {
  const char* what;
  std::string in;
  TextConversion result;
  std::vector<uint16_t> units;
};

TEST(SplitListText, Utf8ToUtf16) {
  const Utf8Case cases[] = {
      {"ASCII", "ab", TextConversion::kOk, {'a', 'b'}},
      {"two bytes", "\xc3\xa4", TextConversion::kOk, {0xE4}},
      {"three bytes", "\xe2\x82\xac", TextConversion::kOk, {0x20AC}},
      {"four bytes", "\xf0\x9f\x8e\xac", TextConversion::kOk, {0xD83C, 0xDFAC}},
      {"highest", "\xf4\x8f\xbf\xbf", TextConversion::kOk, {0xDBFF, 0xDFFF}},
      {"overlong two", "\xc0\x80", TextConversion::kInvalid, {}},
      {"overlong three", "\xe0\x80\xaf", TextConversion::kInvalid, {}},
      {"overlong four", "\xf0\x80\x80\xaf", TextConversion::kInvalid, {}},
      {"encoded surrogate", "\xed\xa0\x80", TextConversion::kInvalid, {}},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", TextConversion::kInvalid, {}},
      {"lead F5", "\xf5\x80\x80\x80", TextConversion::kInvalid, {}},
      {"cut sequence", "a\xe2\x82", TextConversion::kInvalid, {}},
      {"stray continuation", "\x80", TextConversion::kInvalid, {}},
      {"bad continuation", "\xc3\x28", TextConversion::kInvalid, {}},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint16_t out[8] = {};
    size_t written = 99;
    EXPECT_EQ(convertUtf8ToUtf16(c.in.data(), c.in.size(), out, 8, &written), c.result);
    if (c.result == TextConversion::kOk) {
      EXPECT_EQ(std::vector<uint16_t>(out, out + written), c.units);
    } else {
      EXPECT_EQ(written, 0u);
    }
  }
  // The room is counted in units: a pair needs two.
  uint16_t out[2] = {};
  size_t written = 0;
  EXPECT_EQ(convertUtf8ToUtf16("a\xf0\x9f\x8e\xac", 5, out, 2, &written), TextConversion::kTooLong);
  EXPECT_EQ(convertUtf8ToUtf16("\xf0\x9f\x8e\xac", 4, out, 2, &written), TextConversion::kOk);
  EXPECT_EQ(written, 2u);
}

TEST(SplitListText, Utf16ToUtf8) {
  struct Case {
    const char* what;
    std::vector<uint16_t> in;
    TextConversion result;
    std::string out;
  } const cases[] = {
      {"ASCII", {'a', 'b'}, TextConversion::kOk, "ab"},
      {"two bytes", {0xE4}, TextConversion::kOk, "\xc3\xa4"},
      {"three bytes", {0x20AC}, TextConversion::kOk, "\xe2\x82\xac"},
      {"pair", {0xD83C, 0xDFAC}, TextConversion::kOk, "\xf0\x9f\x8e\xac"},
      {"lone high", {'a', 0xD83C}, TextConversion::kInvalid, ""},
      {"high then not low", {0xD83C, 'a'}, TextConversion::kInvalid, ""},
      {"lone low", {0xDFAC}, TextConversion::kInvalid, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char out[8] = {};
    size_t written = 99;
    EXPECT_EQ(convertUtf16ToUtf8(c.in.data(), c.in.size(), out, 8, &written), c.result);
    EXPECT_EQ(std::string(out, written), c.out);
  }
  char out[3] = {};
  size_t written = 0;
  const uint16_t euro[] = {0x20AC};
  EXPECT_EQ(convertUtf16ToUtf8(euro, 1, out, 2, &written), TextConversion::kTooLong);
  EXPECT_EQ(convertUtf16ToUtf8(euro, 1, out, 3, &written), TextConversion::kOk);
}

}  // namespace
}  // namespace mp4demux::test
