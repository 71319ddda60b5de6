// boxes: the box tree of real files, checked against ffprobe's listings, and of hostile files:
// sizes past the parent, sizes below the header, deep nesting, cut files, random bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "cli/tool_run.h"
#include "support/box_writer.h"
#include "support/test_data.h"

namespace {

using mp4demux::test::BoxWriter;
using mp4demux::test::dataPath;
using mp4demux::test::readFile;
using mp4demux::test::readStreams;
using namespace mp4demux::test::cli;

// A small JSON syntax check (RFC 8259): one value, nothing after it.
class JsonCheck {
 public:
  explicit JsonCheck(const std::string& s) : s_(s) {}
  bool valid() {
    const bool ok = value();
    space();
    return ok && at_ == s_.size();
  }

 private:
  void space() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\t' || s_[at_] == '\r')) ++at_;
  }
  bool literal(const char* word) {
    const std::string w = word;
    if (s_.compare(at_, w.size(), w) != 0) return false;
    at_ += w.size();
    return true;
  }
  bool string() {
    if (at_ >= s_.size() || s_[at_] != '"') return false;
    for (++at_; at_ < s_.size(); ++at_) {
      const unsigned char c = static_cast<unsigned char>(s_[at_]);
      if (c == '"') return ++at_, true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++at_ >= s_.size()) return false;
        if (s_[at_] == 'u') {
          for (int i = 0; i < 4; ++i) {
            if (++at_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[at_]))) return false;
          }
        } else if (std::string("\"\\/bfnrt").find(s_[at_]) == std::string::npos) {
          return false;
        }
      }
    }
    return false;
  }
  bool number() {
    static const std::regex re("^-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][-+]?[0-9]+)?");
    std::smatch m;
    const std::string rest = s_.substr(at_, 64);
    if (!std::regex_search(rest, m, re)) return false;
    at_ += static_cast<size_t>(m.length(0));
    return true;
  }
  bool value() {
    space();
    if (at_ >= s_.size()) return false;
    const char c = s_[at_];
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++at_;
      space();
      if (at_ < s_.size() && s_[at_] == close) return ++at_, true;
      for (;;) {
        if (c == '{') {
          space();
          if (!string()) return false;
          space();
          if (at_ >= s_.size() || s_[at_++] != ':') return false;
        }
        if (!value()) return false;
        space();
        if (at_ >= s_.size()) return false;
        if (s_[at_] == ',') {
          ++at_;
          continue;
        }
        return s_[at_++] == close;
      }
    }
    if (c == '"') return string();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return number();
  }

  const std::string& s_;
  size_t at_ = 0;
};

// One line of the text listing: "  type @offset size N ...  name=value ...".
struct Listed {
  int depth = 0;
  std::string type;
  uint64_t offset = 0;
  uint64_t size = 0;
  std::map<std::string, std::string> fields;
  std::string line;
};

std::vector<Listed> parseListing(const std::string& text) {
  std::vector<Listed> out;
  // A type is four characters, or longer with bytes written as \xNN; fields are two spaces apart
  // (a value may hold single spaces: the brand "qt  ").
  static const std::regex head("^( *)(\\S.*?) @([0-9]+) size ([0-9]+)");
  static const std::regex field("  ([a-z_]+)=(.*?)(?=  [a-z_]+=|  !!|$)");
  for (const std::string& line : linesOf(text)) {
    std::smatch m;
    Listed l;
    l.line = line;
    if (!std::regex_search(line, m, head)) {
      ADD_FAILURE() << "not a box line: " << line;
      continue;
    }
    l.depth = static_cast<int>(m.length(1)) / 2;
    l.type = m[2];
    l.offset = std::stoull(m[3]);
    l.size = std::stoull(m[4]);
    for (auto it = std::sregex_iterator(line.begin(), line.end(), field); it != std::sregex_iterator(); ++it) {
      l.fields[(*it)[1]] = (*it)[2];
    }
    out.push_back(l);
  }
  return out;
}

std::vector<std::string> mediaFilesWithListings() {
  namespace fs = std::filesystem;
  const fs::path data = fs::path(dataPath("h264_aac.mp4")).parent_path();
  std::vector<std::string> names;
  for (const fs::path& folder : {data, data / "split"}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string file = entry.path().filename().string();
      const std::string suffix = ".streams.txt";
      if (file.size() <= suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
      const std::string media = file.substr(0, file.size() - suffix.size());
      names.push_back(folder == data ? media : "split/" + media);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The tracks of every real file as ffprobe saw them: the track id, the media timescale, the
// sample count, the handler, the sample entry and the picture size.
TEST(CliBoxes, RealFilesAgreeWithFfprobe) {
  const auto names = mediaFilesWithListings();
  ASSERT_GE(names.size(), 14u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const ToolRun r = tool({"boxes", dataPath(name.c_str())});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find("!!"), std::string::npos);
    const auto listing = parseListing(r.out);
    const auto probe = readStreams(name.c_str());
    // Top-level boxes tile the file.
    uint64_t end = 0;
    for (const Listed& l : listing) {
      if (l.depth != 0) continue;
      EXPECT_EQ(l.offset, end) << l.line;
      end = l.offset + l.size;
    }
    EXPECT_EQ(end, readFile(dataPath(name.c_str())).size());
    // The file type box as ffprobe's format tags give it.
    for (const Listed& l : listing) {
      if (l.type != "ftyp") continue;
      EXPECT_EQ(l.fields.at("major_brand"), probe.format.at("TAG:major_brand").substr(0, l.fields.at("major_brand").size()));
      EXPECT_EQ(l.fields.at("minor_version"), probe.format.at("TAG:minor_version"));
      // ffprobe writes the brands one after the other, and its listing loses trailing spaces.
      std::string brands = l.fields.at("compatible_brands");
      brands.erase(std::remove(brands.begin(), brands.end(), ','), brands.end());
      std::string expected = probe.format.at("TAG:compatible_brands");
      while (!brands.empty() && brands.back() == ' ') brands.pop_back();
      while (!expected.empty() && expected.back() == ' ') expected.pop_back();
      EXPECT_EQ(brands, expected);
    }
    // Track by track, in file order as ffprobe numbers them.
    size_t track = 0;
    for (size_t i = 0; i < listing.size(); ++i) {
      if (listing[i].type != "trak") continue;
      ASSERT_LT(track, probe.streams.size());
      const auto& s = probe.streams[track++];
      std::map<std::string, const Listed*> inside;
      for (size_t k = i + 1; k < listing.size() && listing[k].depth > listing[i].depth; ++k) {
        if (!inside.count(listing[k].type)) inside[listing[k].type] = &listing[k];
      }
      ASSERT_TRUE(inside.count("tkhd") && inside.count("mdhd") && inside.count("hdlr") && inside.count("stsz"));
      EXPECT_EQ(std::stoul(inside["tkhd"]->fields.at("track_id")), std::stoul(s.field("id"), nullptr, 16));
      ASSERT_EQ(s.timeBase.num, 1);
      EXPECT_EQ(inside["mdhd"]->fields.at("timescale"), std::to_string(s.timeBase.den));
      EXPECT_EQ(inside["hdlr"]->fields.at("handler_type"), s.codecType == "video" ? "vide" : "soun");
      ASSERT_TRUE(s.nbFrames.has_value());
      EXPECT_EQ(inside["stsz"]->fields.at("sample_count"), std::to_string(*s.nbFrames));
      ASSERT_TRUE(inside.count(s.codecTagString)) << s.codecTagString;
      if (s.codecType == "video") {
        EXPECT_EQ(inside[s.codecTagString]->fields.at("width"), std::to_string(s.width));
        EXPECT_EQ(inside[s.codecTagString]->fields.at("height"), std::to_string(s.height));
      }
    }
    EXPECT_EQ(track, probe.streams.size());
    const ToolRun json = tool({"boxes", dataPath(name.c_str()), "--json"});
    ASSERT_EQ(json.status, 0);
    EXPECT_TRUE(JsonCheck(json.out).valid());
    EXPECT_EQ(jsonNumbers(json.out, "timescale").size() - 1, probe.streams.size());  // mvhd's and each mdhd's
  }
}

struct Hostile {
  const char* name;
  std::vector<uint8_t> bytes;
  int status;
  std::vector<std::string> listed;    // lines the listing must hold, as written
  std::vector<std::string> problems;  // stderr lines after "mp4demux: FILE: ", in order
};

std::vector<Hostile> hostileFiles() {
  std::vector<Hostile> cases;
  {
    // A child that claims more than its parent holds; the box after the parent is still found.
    BoxWriter w;
    w.open("moov").open("trak").zeros(8).closeWithSize(100).close();  // moov @0 size 24, trak @8
    w.open("free").zeros(4).close();                                  // free @24 size 12
    cases.push_back({"past-parent", w.bytes(), 1,
                     {"moov @0 size 24", "  trak @8 size 16 [cut: declares 100]  !! declares 100 bytes but its parent "
                                         "box 'moov' at offset 0 ends at 24 (84 bytes missing); cut there",
                      "free @24 size 12"},
                     {"box 'trak' at offset 8: declares 100 bytes but its parent box 'moov' at offset 0 ends at 24 (84 "
                      "bytes missing); cut there"}});
  }
  {
    // A size below the header: the rest of the parent cannot be walked, its sibling can.
    BoxWriter w;
    w.open("moov").header(4, "abcd").zeros(12).close();  // moov @0 size 28
    w.open("free").close();                              // free @28 size 8
    cases.push_back({"below-header", w.bytes(), 1,
                     {"  abcd @8 size 20  !! declares 4 bytes, fewer than its 8-byte header; the rest of its parent is "
                      "not listed",
                      "free @28 size 8"},
                     {"box 'abcd' at offset 8: declares 4 bytes, fewer than its 8-byte header; the rest of its parent "
                      "is not listed"}});
  }
  {
    // Forty nested user-data boxes: the walk stops at 32 levels.
    BoxWriter w;
    for (int i = 0; i < 40; ++i) w.open("udta");
    w.zeros(4);
    for (int i = 0; i < 40; ++i) w.close();
    cases.push_back({"deep", w.bytes(), 1,
                     {std::string(62, ' ') + "udta @248 size 76  !! nested deeper than 32 levels; contents not listed"},
                     {"box 'udta' at offset 248: nested deeper than 32 levels; contents not listed"}});
  }
  {
    // Size 0: to the end of the file.
    BoxWriter w;
    w.open("ftyp").type("isom").u32(0).type("isom").close();  // 20 bytes
    w.header(0, "mdat").zeros(100);
    cases.push_back({"size-zero", w.bytes(), 0, {"mdat @20 size 108 (to the end)"}, {}});
  }
  {
    // A 64-bit size, then one past the end of the file.
    BoxWriter w;
    w.open64("mdat").zeros(20).close();  // 36 bytes
    w.u32(1).type("mdat").u64(uint64_t{1} << 40).zeros(8);
    cases.push_back({"large-size", w.bytes(), 1,
                     {"mdat @0 size 36 (64-bit size)",
                      "mdat @36 size 24 (64-bit size) [cut: declares 1099511627776]  !! declares 1099511627776 bytes "
                      "but the file ends at 60 (1099511627752 bytes missing); cut there"},
                     {"box 'mdat' at offset 36: declares 1099511627776 bytes but the file ends at 60 (1099511627752 "
                      "bytes missing); cut there"}});
  }
  {
    // A 'uuid' box with its extended type, then one whose extended type is cut.
    const uint8_t user[16] = {0xa5, 0xd4, 0x0b, 0x30, 0xe8, 0x14, 0x11, 0xdd, 0xba, 0x2f, 0x08, 0x00, 0x20, 0x0c, 0x9a, 0x66};
    BoxWriter w;
    w.openUuid(user).zeros(2).close();  // 26 bytes
    w.header(40, "uuid").zeros(4);
    cases.push_back({"uuid", w.bytes(), 1,
                     {"uuid @0 size 26 uuid a5d40b30e81411ddba2f0800200c9a66",
                      "uuid @26 size 12 [cut: declares 40]  !! its header runs past the end (the file ends at 38)"},
                     {"box 'uuid' at offset 26: its header runs past the end (the file ends at 38)"}});
  }
  {
    // A sample size table whose count the box cannot hold, and one that it can.
    BoxWriter w;
    w.open("moov").open("trak").open("mdia").open("minf").open("stbl");
    w.openFull("stsz", 0, 0).u32(0).u32(1000).u32(7).close();  // stsz @40: 1000 entries, 4 bytes there
    w.openFull("stsz", 0, 0).u32(0).u32(2).u32(7).u32(9).close();
    w.close().close().close().close().close();
    cases.push_back({"table-count", w.bytes(), 1,
                     {"          stsz @40 size 24  version=0  sample_size=0  sample_count=1000  !! its 1000 entries need "
                      "4000 bytes, the box holds 4",
                      "          stsz @64 size 28  version=0  sample_size=0  sample_count=2  total_bytes=16"},
                     {"box 'stsz' at offset 40: its 1000 entries need 4000 bytes, the box holds 4"}});
  }
  {
    // Five bytes after the last box: too few for a header.
    BoxWriter w;
    w.open("free").close();
    w.zeros(5);
    cases.push_back({"trailing", w.bytes(), 1, {"(5 bytes at offset 8)  !! 5 bytes at offset 8 are too few for a box "
                                                "header (the file ends at 13)"},
                     {"5 bytes at offset 8 are too few for a box header (the file ends at 13)"}});
  }
  {
    // The main file cut inside its movie box.
    std::vector<uint8_t> cut = readFile(dataPath("h264_aac.mp4"));
    cut.resize(1000);
    cases.push_back({"cut-moov", cut, 1,
                     {"moov @32 size 968 [cut: declares 2715]  !! declares 2715 bytes but the file ends at 1000 (1747 "
                      "bytes missing); cut there",
                      "  mvhd @40 size 108  version=0  timescale=1000  duration=2000  seconds=2"},
                     {"box 'moov' at offset 32: declares 2715 bytes but the file ends at 1000 (1747 bytes missing); cut "
                      "there",
                      "box 'trak' at offset 148: declares 1101 bytes but its parent box 'moov' at offset 32 ends at 1000 "
                      "(249 bytes missing); cut there"}});
  }
  return cases;
}

TEST(CliBoxes, HostileFilesAreListedCutAndMarked) {
  for (const Hostile& h : hostileFiles()) {
    SCOPED_TRACE(h.name);
    const std::string path = scratchDir() + "/hostile-" + h.name + ".mp4";
    writeBytes(path, h.bytes);
    const ToolRun r = tool({"boxes", path});
    EXPECT_EQ(r.status, h.status) << r.err;
    const auto lines = linesOf(r.out);
    for (const std::string& want : h.listed) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << "missing line: " << want << "\n" << r.out;
    }
    const auto errors = linesOf(r.err);
    ASSERT_GE(errors.size(), h.problems.size()) << r.err;
    for (size_t i = 0; i < h.problems.size(); ++i) EXPECT_EQ(errors[i], "mp4demux: " + path + ": " + h.problems[i]);
    if (h.problems.empty()) {
      EXPECT_EQ(r.err, "");
    }
    const ToolRun json = tool({"boxes", path, "--json"});
    EXPECT_EQ(json.status, h.status);
    EXPECT_TRUE(JsonCheck(json.out).valid()) << json.out;
  }
}

// Any bytes at all: listed, valid JSON, exit 0 or 1, never a crash. Every file of tests/data too
// (lists, elementary streams, cut and fragmented files among them).
TEST(CliBoxes, SurvivesAnyFile) {
  namespace fs = std::filesystem;
  std::vector<std::string> paths;
  std::mt19937 random(5);
  for (int i = 0; i < 24; ++i) {
    // Random bytes, some with a plausible box header in front so that the walk goes deeper.
    std::vector<uint8_t> bytes(64 + random() % 4096);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    if (i % 2) {
      static const char* const kTypes[] = {"moov", "trak", "stsd", "meta", "stsz", "elst", "ftyp", "uuid"};
      BoxWriter w;
      w.open("moov").open(kTypes[i % 8]).raw(bytes.data(), bytes.size()).closeWithSize(random() % 5000).close();
      bytes = w.bytes();
    }
    paths.push_back(scratchDir() + "/random-" + std::to_string(i) + ".bin");
    writeBytes(paths.back(), bytes);
  }
  const fs::path data = fs::path(dataPath("h264_aac.mp4")).parent_path();
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (entry.is_regular_file()) paths.push_back(entry.path().string());
  }
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const ToolRun r = tool({"boxes", path, "--json"});
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << " " << r.err;
    // Nothing is listed for a file that cannot be read at all (it is empty).
    if (!r.out.empty() || r.status == 0) {
      EXPECT_TRUE(JsonCheck(r.out).valid());
    }
    for (const std::string& line : linesOf(r.err)) EXPECT_EQ(line.rfind("mp4demux: " + path + ": ", 0), 0u) << line;
    EXPECT_EQ(r.status == 1, !r.err.empty());
  }
}

}  // namespace
