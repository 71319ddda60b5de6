#include "box_walker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "text.h"

namespace mp4tool {
namespace {

// Reads at offsets of one file; never past its end.
class Source {
 public:
  ~Source() {
    if (fd_ >= 0) close(fd_);
  }
  bool open(const std::string& path, std::string& error) {
    fd_ = ::open(path.c_str(), O_RDONLY);
    struct stat st {};
    if (fd_ < 0 || fstat(fd_, &st) != 0) {
      error = std::strerror(errno);
      return false;
    }
    size_ = static_cast<uint64_t>(st.st_size);
    return true;
  }
  uint64_t size() const { return size_; }
  // Up to n bytes at offset (fewer at the end of the file or on a read error).
  std::vector<uint8_t> read(uint64_t offset, size_t n) const {
    std::vector<uint8_t> out;
    if (offset >= size_) return out;
    if (n > size_ - offset) n = static_cast<size_t>(size_ - offset);
    out.resize(n);
    size_t got = 0;
    while (got < n) {
      const ssize_t r = pread(fd_, out.data() + got, n - got, static_cast<off_t>(offset + got));
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Big-endian fields of a box's first bytes. Reading past them sets short_ and gives zeros, so a
// parser reads its fields straight through and the caller checks once.
class Fields {
 public:
  explicit Fields(std::vector<uint8_t> bytes) : b_(std::move(bytes)) {}
  uint64_t be(int width) {
    if (pos_ + static_cast<size_t>(width) > b_.size()) {
      short_ = true;
      pos_ = b_.size();
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = v << 8 | b_[pos_++];
    return v;
  }
  uint8_t u8() { return static_cast<uint8_t>(be(1)); }
  uint16_t u16() { return static_cast<uint16_t>(be(2)); }
  uint32_t u24() { return static_cast<uint32_t>(be(3)); }
  uint32_t u32() { return static_cast<uint32_t>(be(4)); }
  uint64_t u64() { return be(8); }
  std::string code() {
    if (pos_ + 4 > b_.size()) {
      short_ = true;
      pos_ = b_.size();
      return std::string();
    }
    std::string s(reinterpret_cast<const char*>(b_.data() + pos_), 4);
    pos_ += 4;
    return s;
  }
  void skip(size_t n) {
    if (pos_ + n > b_.size()) {
      short_ = true;
      pos_ = b_.size();
    } else {
      pos_ += n;
    }
  }
  size_t left() const { return b_.size() - pos_; }
  size_t pos() const { return pos_; }
  const uint8_t* here() const { return b_.data() + pos_; }
  bool isShort() const { return short_; }

 private:
  std::vector<uint8_t> b_;
  size_t pos_ = 0;
  bool short_ = false;
};

void addField(BoxNode& n, const char* name, std::string json, std::string text) {
  n.fields.push_back({name, std::move(json), std::move(text)});
}
void addUint(BoxNode& n, const char* name, uint64_t v) {
  addField(n, name, std::to_string(v), std::to_string(v));
}
void addNumber(BoxNode& n, const char* name, double v) {
  const std::string s = shortNumber(v);
  addField(n, name, s, s);
}
void addCode(BoxNode& n, const char* name, const std::string& code) {
  addField(n, name, fourccJson(code), fourccText(code));
}
void addText(BoxNode& n, const char* name, const std::string& s) { addField(n, name, jsonString(s), jsonString(s)); }

// Printable ASCII of a name field, at most 64 characters.
std::string cleanName(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n && s.size() < 64; ++i) {
    if (p[i] == 0) break;
    s += p[i] >= 0x20 && p[i] < 0x7F ? static_cast<char>(p[i]) : '?';
  }
  return s;
}

std::string offsetText(uint64_t v) { return std::to_string(v); }

// What the walk of one track knows when it meets the sample descriptions.
struct TrackScope {
  std::string handler;  // from the media's 'hdlr'
};

struct WalkState {
  const Source& source;
  BoxTree& tree;
  bool quickTime = false;  // 'qt  ' brand: QuickTime sound description versions
  bool stopped = false;    // the box limit was reached
};

using LeafParser = void (*)(Fields& f, BoxNode& n, TrackScope& scope, WalkState& state);

void versionAndFlags(Fields& f, BoxNode& n, uint8_t& version, uint32_t& flags) {
  version = f.u8();
  flags = f.u24();
  addUint(n, "version", version);
}

void parseFtyp(Fields& f, BoxNode& n, TrackScope&, WalkState& state) {
  const std::string major = f.code();
  addCode(n, "major_brand", major);
  addUint(n, "minor_version", f.u32());
  std::string json = "[", text;
  for (int i = 0; f.left() >= 4 && i < 64; ++i) {
    const std::string brand = f.code();
    if (i) {
      json += ", ";
      text += ",";
    }
    json += fourccJson(brand);
    text += fourccText(brand);
  }
  addField(n, "compatible_brands", json + "]", text);
  if (major == "qt  ") state.quickTime = true;
}

void parseTimes(Fields& f, BoxNode& n, bool media) {
  uint8_t version = 0;
  uint32_t flags = 0;
  versionAndFlags(f, n, version, flags);
  uint32_t timescale = 0;
  uint64_t duration = 0;
  if (version == 1) {
    f.skip(16);
    timescale = f.u32();
    duration = f.u64();
  } else {
    f.skip(8);
    timescale = f.u32();
    duration = f.u32();
  }
  addUint(n, "timescale", timescale);
  addUint(n, "duration", duration);
  if (timescale) addNumber(n, "seconds", static_cast<double>(duration) / timescale);
  if (media) {
    const uint16_t packed = f.u16();
    std::string lang;
    for (int shift = 10; shift >= 0; shift -= 5) lang += static_cast<char>(((packed >> shift) & 0x1F) + 0x60);
    if (lang.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos) addText(n, "language", lang);
  }
}

void parseMvhd(Fields& f, BoxNode& n, TrackScope&, WalkState&) { parseTimes(f, n, false); }
void parseMdhd(Fields& f, BoxNode& n, TrackScope&, WalkState&) { parseTimes(f, n, true); }

void parseTkhd(Fields& f, BoxNode& n, TrackScope&, WalkState&) {
  uint8_t version = 0;
  uint32_t flags = 0;
  versionAndFlags(f, n, version, flags);
  addField(n, "enabled", flags & 1 ? "true" : "false", flags & 1 ? "yes" : "no");
  uint32_t id = 0;
  uint64_t duration = 0;
  if (version == 1) {
    f.skip(16);
    id = f.u32();
    f.skip(4);
    duration = f.u64();
  } else {
    f.skip(8);
    id = f.u32();
    f.skip(4);
    duration = f.u32();
  }
  addUint(n, "track_id", id);
  addUint(n, "duration", duration);
  f.skip(8 + 2 + 2 + 2 + 2 + 36);
  addNumber(n, "width", f.u32() / 65536.0);
  addNumber(n, "height", f.u32() / 65536.0);
}

void parseHdlr(Fields& f, BoxNode& n, TrackScope& scope, WalkState& state) {
  uint8_t version = 0;
  uint32_t flags = 0;
  versionAndFlags(f, n, version, flags);
  f.skip(4);  // pre_defined (QuickTime: the component type)
  const std::string type = f.code();
  addCode(n, "handler_type", type);
  f.skip(12);
  if (f.isShort()) return;
  size_t nameLength = f.left();
  const uint8_t* name = f.here();
  // QuickTime writes a counted string.
  if (state.quickTime && nameLength > 0 && name[0] == nameLength - 1) {
    ++name;
    --nameLength;
  }
  addText(n, "name", cleanName(name, nameLength));
  (void)scope;
}

void parseCount(Fields& f, BoxNode& n, TrackScope&, WalkState&) {
  uint8_t version = 0;
  uint32_t flags = 0;
  versionAndFlags(f, n, version, flags);
  addUint(n, "entry_count", f.u32());
}

void parseCtts(Fields& f, BoxNode& n, TrackScope&, WalkState&) {
  uint8_t version = 0;
  uint32_t flags = 0;
  versionAndFlags(f, n, version, flags);
  const uint32_t count = f.u32();
  addUint(n, "entry_count", count);
  if (count == 0) return;
  f.skip(4);  // sample_count of the first entry
  // Version 0 declares the offsets unsigned, but writers store negative ones there too.
  const int32_t offset = static_cast<int32_t>(f.u32());
  if (!f.isShort()) addField(n, "first_offset", std::to_string(offset), std::to_string(offset));
}

void parseStsz(Fields& f, BoxNode& n, TrackScope&, WalkState&) {
  uint8_t version = 0;
  uint32_t flags = 0;
  versionAndFlags(f, n, version, flags);
  addUint(n, "sample_size", f.u32());
  addUint(n, "sample_count", f.u32());
}

void parseStz2(Fields& f, BoxNode& n, TrackScope&, WalkState&) {
  uint8_t version = 0;
  uint32_t flags = 0;
  versionAndFlags(f, n, version, flags);
  f.skip(3);
  addUint(n, "field_size", f.u8());
  addUint(n, "sample_count", f.u32());
}

void parseElst(Fields& f, BoxNode& n, TrackScope&, WalkState&) {
  uint8_t version = 0;
  uint32_t flags = 0;
  versionAndFlags(f, n, version, flags);
  const uint32_t count = f.u32();
  addUint(n, "entry_count", count);
  constexpr uint32_t kShown = 16;
  std::string json = "[", text;
  for (uint32_t i = 0; i < count && i < kShown; ++i) {
    uint64_t duration = 0;
    int64_t mediaTime = 0;
    if (version == 1) {
      duration = f.u64();
      mediaTime = static_cast<int64_t>(f.u64());
    } else {
      duration = f.u32();
      mediaTime = static_cast<int32_t>(f.u32());
    }
    const int16_t rateInt = static_cast<int16_t>(f.u16());
    const uint16_t rateFrac = f.u16();
    if (f.isShort()) break;
    const double rate = rateInt + rateFrac / 65536.0;
    json += std::string(i ? ", " : "") + "{\"segment_duration\": " + std::to_string(duration) +
            ", \"media_time\": " + std::to_string(mediaTime) + ", \"media_rate\": " + shortNumber(rate) + "}";
    text += std::string(i ? " " : "") + "(" + std::to_string(duration) + "," + std::to_string(mediaTime) + "," +
            shortNumber(rate) + ")";
  }
  if (count > kShown) text += " ...";
  addField(n, "entries", json + "]", text);
}

void parseAvcC(Fields& f, BoxNode& n, TrackScope&, WalkState&) {
  addUint(n, "configuration_version", f.u8());
  addUint(n, "profile", f.u8());
  addUint(n, "compatibility", f.u8());
  addUint(n, "level", f.u8());
  addUint(n, "nal_length_size", (f.u8() & 3u) + 1);
  addUint(n, "sps_count", f.u8() & 31u);
}

// An MPEG-4 descriptor header (ISO/IEC 14496-1 8.3.3): tag, then a size in up to four 7-bit groups.
bool descriptor(Fields& f, uint8_t& tag, uint32_t& size) {
  tag = f.u8();
  size = 0;
  for (int i = 0; i < 4; ++i) {
    const uint8_t b = f.u8();
    size = size << 7 | (b & 0x7Fu);
    if (!(b & 0x80)) break;
  }
  return !f.isShort();
}

void parseEsds(Fields& f, BoxNode& n, TrackScope&, WalkState&) {
  uint8_t version = 0;
  uint32_t flags = 0;
  versionAndFlags(f, n, version, flags);
  uint8_t tag = 0;
  uint32_t size = 0;
  if (!descriptor(f, tag, size) || tag != 0x03) return;
  addUint(n, "es_id", f.u16());
  const uint8_t esFlags = f.u8();
  if (esFlags & 0x80) f.skip(2);
  if (esFlags & 0x40) f.skip(f.u8());
  if (esFlags & 0x20) f.skip(2);
  if (!descriptor(f, tag, size) || tag != 0x04) return;
  const size_t configStart = f.pos();
  addUint(n, "object_type_indication", f.u8());
  addUint(n, "stream_type", f.u8() >> 2);
  addUint(n, "buffer_size", f.u24());
  addUint(n, "max_bitrate", f.u32());
  addUint(n, "avg_bitrate", f.u32());
  if (f.isShort() || size <= f.pos() - configStart) return;
  if (descriptor(f, tag, size) && tag == 0x05) addUint(n, "decoder_specific_info_size", size);
}

void parseBtrt(Fields& f, BoxNode& n, TrackScope&, WalkState&) {
  addUint(n, "buffer_size", f.u32());
  addUint(n, "max_bitrate", f.u32());
  addUint(n, "avg_bitrate", f.u32());
}

void parsePasp(Fields& f, BoxNode& n, TrackScope&, WalkState&) {
  addUint(n, "h_spacing", f.u32());
  addUint(n, "v_spacing", f.u32());
}

void parseFrma(Fields& f, BoxNode& n, TrackScope&, WalkState&) { addCode(n, "data_format", f.code()); }

void parseSchm(Fields& f, BoxNode& n, TrackScope&, WalkState&) {
  uint8_t version = 0;
  uint32_t flags = 0;
  versionAndFlags(f, n, version, flags);
  addCode(n, "scheme_type", f.code());
  addUint(n, "scheme_version", f.u32());
}

void parseMehd(Fields& f, BoxNode& n, TrackScope&, WalkState&) {
  uint8_t version = 0;
  uint32_t flags = 0;
  versionAndFlags(f, n, version, flags);
  addUint(n, "fragment_duration", version == 1 ? f.u64() : f.u32());
}

void parseTrackId(Fields& f, BoxNode& n, TrackScope&, WalkState&) {
  uint8_t version = 0;
  uint32_t flags = 0;
  versionAndFlags(f, n, version, flags);
  addUint(n, "track_id", f.u32());
}

void parseMfhd(Fields& f, BoxNode& n, TrackScope&, WalkState&) {
  uint8_t version = 0;
  uint32_t flags = 0;
  versionAndFlags(f, n, version, flags);
  addUint(n, "sequence_number", f.u32());
}

void parseTfdt(Fields& f, BoxNode& n, TrackScope&, WalkState&) {
  uint8_t version = 0;
  uint32_t flags = 0;
  versionAndFlags(f, n, version, flags);
  addUint(n, "base_media_decode_time", version == 1 ? f.u64() : f.u32());
}

void parseTrun(Fields& f, BoxNode& n, TrackScope&, WalkState&) {
  uint8_t version = 0;
  uint32_t flags = 0;
  versionAndFlags(f, n, version, flags);
  addUint(n, "sample_count", f.u32());
}

// How the walker reads each type it knows. Containers hold boxes from their first payload byte;
// full containers after version and flags; lists after version, flags and an entry count.
enum class Layout { Container, FullContainer, List, Leaf };

struct BoxRule {
  const char* type;
  Layout layout;
  LeafParser parse;     // Leaf only (and the List's count line)
  size_t fieldBytes;    // bytes of the payload the parser may need
};

constexpr BoxRule kRules[] = {
    {"moov", Layout::Container, nullptr, 0},   {"trak", Layout::Container, nullptr, 0},
    {"edts", Layout::Container, nullptr, 0},   {"mdia", Layout::Container, nullptr, 0},
    {"minf", Layout::Container, nullptr, 0},   {"dinf", Layout::Container, nullptr, 0},
    {"stbl", Layout::Container, nullptr, 0},   {"mvex", Layout::Container, nullptr, 0},
    {"moof", Layout::Container, nullptr, 0},   {"traf", Layout::Container, nullptr, 0},
    {"mfra", Layout::Container, nullptr, 0},   {"udta", Layout::Container, nullptr, 0},
    {"tref", Layout::Container, nullptr, 0},   {"sinf", Layout::Container, nullptr, 0},
    {"schi", Layout::Container, nullptr, 0},   {"wave", Layout::Container, nullptr, 0},
    {"gmhd", Layout::Container, nullptr, 0},   {"meta", Layout::FullContainer, nullptr, 0},
    {"stsd", Layout::List, parseCount, 8},     {"dref", Layout::List, parseCount, 8},
    {"ftyp", Layout::Leaf, parseFtyp, 8 + 64 * 4}, {"styp", Layout::Leaf, parseFtyp, 8 + 64 * 4},
    {"mvhd", Layout::Leaf, parseMvhd, 32},     {"mdhd", Layout::Leaf, parseMdhd, 34},
    {"tkhd", Layout::Leaf, parseTkhd, 92},     {"hdlr", Layout::Leaf, parseHdlr, 24 + 256},
    {"stts", Layout::Leaf, parseCount, 8},     {"ctts", Layout::Leaf, parseCtts, 16},
    {"stss", Layout::Leaf, parseCount, 8},     {"stps", Layout::Leaf, parseCount, 8},
    {"stsc", Layout::Leaf, parseCount, 8},     {"stco", Layout::Leaf, parseCount, 8},
    {"co64", Layout::Leaf, parseCount, 8},     {"sdtp", Layout::Leaf, nullptr, 0},
    {"stsz", Layout::Leaf, parseStsz, 12},     {"stz2", Layout::Leaf, parseStz2, 12},
    {"elst", Layout::Leaf, parseElst, 8 + 16 * 20}, {"avcC", Layout::Leaf, parseAvcC, 6},
    {"esds", Layout::Leaf, parseEsds, 64},     {"btrt", Layout::Leaf, parseBtrt, 12},
    {"pasp", Layout::Leaf, parsePasp, 8},      {"frma", Layout::Leaf, parseFrma, 4},
    {"schm", Layout::Leaf, parseSchm, 12},     {"mehd", Layout::Leaf, parseMehd, 12},
    {"trex", Layout::Leaf, parseTrackId, 8},   {"tfhd", Layout::Leaf, parseTrackId, 8},
    {"mfhd", Layout::Leaf, parseMfhd, 8},      {"tfdt", Layout::Leaf, parseTfdt, 12},
    {"trun", Layout::Leaf, parseTrun, 8},
};

const BoxRule* ruleFor(const std::string& type) {
  for (const BoxRule& r : kRules) {
    if (type == r.type) return &r;
  }
  return nullptr;
}

std::string describe(const BoxNode& n) { return "box '" + fourccText(n.type) + "' at offset " + offsetText(n.offset); }

void addProblem(WalkState& state, BoxNode& n, const std::string& text) {
  if (n.problem.empty()) {
    n.problem = text;
  } else {
    n.problem += "; " + text;
  }
  state.tree.problems.push_back(describe(n) + ": " + text);
}

void walkRange(WalkState& state, uint64_t start, uint64_t end, int depth, const BoxNode* parent, TrackScope& scope,
               std::vector<BoxNode>& out, bool sampleEntries);

// The fields of a sample description entry, and where its own boxes begin (0: it has none we read).
uint64_t parseSampleEntry(WalkState& state, BoxNode& n, const TrackScope& scope) {
  const uint64_t payload = n.offset + n.headerSize;
  const uint64_t payloadSize = n.size - n.headerSize;
  Fields f(state.source.read(payload, static_cast<size_t>(payloadSize < 64 ? payloadSize : 64)));
  f.skip(6);
  addUint(n, "data_reference_index", f.u16());
  uint64_t childrenAt = 0;
  if (scope.handler == "vide") {
    f.skip(16);
    addUint(n, "width", f.u16());
    addUint(n, "height", f.u16());
    childrenAt = 78;
  } else if (scope.handler == "soun") {
    const uint16_t version = f.u16();
    addUint(n, "entry_version", version);
    f.skip(6);
    if (version == 2 && state.quickTime) {
      f.skip(16);
      const uint64_t bits = f.u64();
      double rate = 0;
      std::memcpy(&rate, &bits, sizeof rate);
      const uint32_t channels = f.u32();
      addUint(n, "channels", channels);
      if (rate >= 0 && rate < 1e9) addNumber(n, "sample_rate", rate);
      childrenAt = 64;
    } else {
      addUint(n, "channels", f.u16());
      addUint(n, "sample_size", f.u16());
      f.skip(4);
      addUint(n, "sample_rate", f.u32() >> 16);
      childrenAt = version == 1 && state.quickTime ? 44 : 28;
    }
  } else if (n.type == "mp4s") {
    childrenAt = 8;
  }
  if (f.isShort()) addProblem(state, n, "too short for its sample description fields");
  return childrenAt;
}

uint64_t numberField(const BoxNode& n, const char* name) {
  const std::string text = fieldText(n, name);
  return text.empty() ? 0 : std::strtoull(text.c_str(), nullptr, 10);
}

// The bytes of all samples of a size table (ISO/IEC 14496-12 8.7.3), its entries read only once
// their count has been checked against the box.
void sumSampleSizes(WalkState& state, BoxNode& n, uint64_t payload, uint64_t payloadSize) {
  const uint64_t count = numberField(n, "sample_count");
  uint64_t total = 0;
  if (n.type == "stsz" && numberField(n, "sample_size") != 0) {
    total = numberField(n, "sample_size") * count;  // both below 2^32: no overflow
  } else {
    const uint64_t bits = n.type == "stsz" ? 32 : numberField(n, "field_size");
    if (bits != 4 && bits != 8 && bits != 16 && bits != 32) {
      addProblem(state, n, "field size " + std::to_string(bits) + " is not 4, 8, 16 or 32");
      return;
    }
    const uint64_t tableBytes = (count * bits + 7) / 8;
    if (tableBytes > payloadSize - 12) {
      addProblem(state, n, "its " + std::to_string(count) + " entries need " + std::to_string(tableBytes) +
                               " bytes, the box holds " + std::to_string(payloadSize - 12));
      return;
    }
    constexpr size_t kChunk = 1 << 16;
    uint64_t read = 0, entries = 0;
    while (read < tableBytes) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, tableBytes - read));
      const std::vector<uint8_t> b = state.source.read(payload + 12 + read, want);
      if (b.size() != want) return;
      for (size_t i = 0; i < b.size() && entries < count;) {
        if (bits == 4) {
          total += b[i] >> 4;
          if (++entries < count) total += b[i] & 15u;
          ++entries;
          ++i;
        } else {
          const size_t width = static_cast<size_t>(bits / 8);
          uint64_t v = 0;
          for (size_t k = 0; k < width; ++k) v = v << 8 | b[i + k];
          total += v;
          ++entries;
          i += width;
        }
      }
      read += want;
    }
  }
  addUint(n, "total_bytes", total);
}

void walkBox(WalkState& state, BoxNode& n, int depth, TrackScope& scope, const BoxNode* parent, bool sampleEntry) {
  const uint64_t payload = n.offset + n.headerSize;
  const uint64_t payloadSize = n.size - n.headerSize;
  if (sampleEntry) {
    const uint64_t childrenAt = parseSampleEntry(state, n, scope);
    if (childrenAt && childrenAt < payloadSize) {
      if (depth + 1 >= kMaxBoxDepth) {
        addProblem(state, n, "nested deeper than " + std::to_string(kMaxBoxDepth) + " levels; contents not listed");
      } else {
        walkRange(state, payload + childrenAt, payload + payloadSize, depth + 1, &n, scope, n.children, false);
      }
    }
    return;
  }
  const BoxRule* rule = ruleFor(n.type);
  if (!rule) return;
  if (rule->layout == Layout::Leaf || rule->layout == Layout::List) {
    if (rule->parse) {
      const size_t want = rule->fieldBytes;
      Fields f(state.source.read(payload, static_cast<size_t>(payloadSize < want ? payloadSize : want)));
      rule->parse(f, n, scope, state);
      if (f.isShort()) addProblem(state, n, "too short for its fields");
    }
    if ((n.type == "stsz" || n.type == "stz2") && n.problem.empty()) sumSampleSizes(state, n, payload, payloadSize);
    if (n.type == "hdlr" && parent && parent->type == "mdia") {
      scope.handler = fieldText(n, "handler_type");
    }
    if (rule->layout == Layout::Leaf) return;
  }
  uint64_t skip = 0;
  if (rule->layout == Layout::FullContainer) {
    skip = 4;
    // QuickTime's 'meta' is a plain container: its first child header follows at once.
    const std::vector<uint8_t> peek = state.source.read(payload + 4, 4);
    if (peek.size() == 4 && std::memcmp(peek.data(), "hdlr", 4) == 0) skip = 0;
  } else if (rule->layout == Layout::List) {
    skip = 8;
  }
  if (skip >= payloadSize) return;
  if (depth + 1 >= kMaxBoxDepth) {
    addProblem(state, n, "nested deeper than " + std::to_string(kMaxBoxDepth) + " levels; contents not listed");
    return;
  }
  TrackScope trackScope;
  TrackScope& inner = n.type == "trak" ? trackScope : scope;
  walkRange(state, payload + skip, payload + payloadSize, depth + 1, &n, inner, n.children, n.type == "stsd");
}

void walkRange(WalkState& state, uint64_t start, uint64_t end, int depth, const BoxNode* parent, TrackScope& scope,
               std::vector<BoxNode>& out, bool sampleEntries) {
  uint64_t pos = start;
  const std::string where = parent ? "its parent " + describe(*parent) + " ends at " : "the file ends at ";
  while (pos < end && !state.stopped) {
    if (state.tree.count >= kMaxBoxes) {
      state.stopped = true;
      state.tree.problems.push_back("more than " + std::to_string(kMaxBoxes) + " boxes: the listing stops at offset " +
                                    offsetText(pos));
      return;
    }
    ++state.tree.count;
    out.emplace_back();
    BoxNode& n = out.back();
    n.offset = pos;
    const uint64_t room = end - pos;
    const std::vector<uint8_t> h = state.source.read(pos, room < 32 ? static_cast<size_t>(room) : 32);
    if (h.size() < 8) {
      n.size = room;
      const std::string text = std::to_string(room) + " bytes at offset " + offsetText(pos) +
                               " are too few for a box header (" + where + offsetText(end) + ")";
      n.problem = text;
      state.tree.problems.push_back(text);
      return;
    }
    Fields f(h);
    const uint32_t size32 = f.u32();
    n.type = f.code();
    n.headerSize = 8;
    if (size32 == 1) {
      n.declaredSize = f.u64();
      n.headerSize = 16;
    } else if (size32 == 0) {
      n.declaredSize = room;
      n.toEnd = true;
    } else {
      n.declaredSize = size32;
    }
    if (n.type == "uuid") {
      static const char kHex[] = "0123456789abcdef";
      for (int i = 0; i < 16 && f.left() >= static_cast<size_t>(16 - i); ++i) {
        const uint8_t b = f.u8();
        n.userType += kHex[b >> 4];
        n.userType += kHex[b & 15];
      }
      n.headerSize += 16;
    }
    if (f.isShort() || n.headerSize > room) {
      n.size = room;
      n.cut = true;
      addProblem(state, n, "its header runs past the end (" + where + offsetText(end) + ")");
      return;
    }
    if (n.declaredSize < n.headerSize) {
      n.size = room;
      addProblem(state, n, "declares " + std::to_string(n.declaredSize) + " bytes, fewer than its " +
                               std::to_string(n.headerSize) + "-byte header; the rest of " +
                               (parent ? "its parent" : "the file") + " is not listed");
      return;
    }
    if (n.declaredSize > room) {
      n.size = room;
      n.cut = true;
      addProblem(state, n, "declares " + std::to_string(n.declaredSize) + " bytes but " + where + offsetText(end) +
                               " (" + std::to_string(n.declaredSize - room) + " bytes missing); cut there");
    } else {
      n.size = n.declaredSize;
    }
    // A QuickTime movie may begin without a file type box; its sound descriptions have their versions.
    if (depth == 0 && pos == 0 && n.type != "ftyp") state.quickTime = true;
    walkBox(state, n, depth, scope, parent, sampleEntries);
    pos += n.size;
  }
}

}  // namespace

bool walkBoxes(const std::string& path, BoxTree& tree, std::string& error) {
  Source source;
  if (!source.open(path, error)) return false;
  tree = BoxTree{};
  tree.fileSize = source.size();
  WalkState state{source, tree};
  TrackScope scope;
  walkRange(state, 0, source.size(), 0, nullptr, scope, tree.boxes, false);
  return true;
}

const BoxNode* findTopLevel(const BoxTree& tree, const char* type) {
  for (const BoxNode& b : tree.boxes) {
    if (b.type == type) return &b;
  }
  return nullptr;
}

namespace {

const BoxNode* child(const BoxNode* b, const char* type) {
  if (!b) return nullptr;
  for (const BoxNode& c : b->children) {
    if (c.type == type) return &c;
  }
  return nullptr;
}

// The first box of a type below b (depth first), or null.
const BoxNode* descendant(const BoxNode& b, const char* type) {
  for (const BoxNode& c : b.children) {
    if (c.type == type) return &c;
    if (const BoxNode* found = descendant(c, type)) return found;
  }
  return nullptr;
}

}  // namespace

std::map<uint32_t, TrackEntry> trackEntries(const BoxTree& tree) {
  std::map<uint32_t, TrackEntry> out;
  const BoxNode* moov = findTopLevel(tree, "moov");
  if (!moov) return out;
  for (const BoxNode& trak : moov->children) {
    if (trak.type != "trak") continue;
    const BoxNode* tkhd = child(&trak, "tkhd");
    const BoxNode* mdia = child(&trak, "mdia");
    const BoxNode* stsd = child(child(child(mdia, "minf"), "stbl"), "stsd");
    if (!tkhd) continue;
    TrackEntry e;
    if (const BoxNode* hdlr = child(mdia, "hdlr")) e.handler = fieldText(*hdlr, "handler_type");
    if (stsd && !stsd->children.empty()) {
      const BoxNode& entry = stsd->children.front();
      e.format = entry.type;
      // QuickTime puts the descriptor inside a 'wave' box of the entry.
      if (const BoxNode* esds = descendant(entry, "esds")) {
        e.objectType = static_cast<uint8_t>(numberField(*esds, "object_type_indication"));
      }
    }
    const BoxNode* stbl = child(child(mdia, "minf"), "stbl");
    if (const BoxNode* ctts = child(stbl, "ctts")) {
      const std::string first = fieldText(*ctts, "first_offset");
      if (!first.empty()) e.firstCompositionOffset = std::strtoll(first.c_str(), nullptr, 10);
    } else if (const BoxNode* sizes = child(stbl, "stsz") ? child(stbl, "stsz") : child(stbl, "stz2");
               sizes && numberField(*sizes, "sample_count") > 0) {
      e.firstCompositionOffset = 0;  // no composition table: every sample is shown at its decode time
    }
    out[static_cast<uint32_t>(numberField(*tkhd, "track_id"))] = e;
  }
  return out;
}

std::map<uint32_t, uint64_t> sampleBytesByTrack(const BoxTree& tree) {
  std::map<uint32_t, uint64_t> out;
  const BoxNode* moov = findTopLevel(tree, "moov");
  if (!moov) return out;
  for (const BoxNode& trak : moov->children) {
    if (trak.type != "trak") continue;
    const BoxNode* tkhd = child(&trak, "tkhd");
    const BoxNode* stbl = child(child(child(&trak, "mdia"), "minf"), "stbl");
    const BoxNode* sizes = child(stbl, "stsz");
    if (!sizes) sizes = child(stbl, "stz2");
    if (!tkhd || !sizes || fieldText(*sizes, "total_bytes").empty()) continue;
    out[static_cast<uint32_t>(numberField(*tkhd, "track_id"))] = numberField(*sizes, "total_bytes");
  }
  return out;
}

std::string fieldText(const BoxNode& box, const char* name) {
  for (const BoxField& f : box.fields) {
    if (f.name == name) return f.text;
  }
  return std::string();
}

}  // namespace mp4tool
