#include "test_data.h"

#include <gtest/gtest.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>

namespace mp4demux::test {
namespace {

std::string location(const std::string& file, int line) { return file + ":" + std::to_string(line); }

// ffprobe writes N/A for values it does not know.
template <typename T>
std::optional<T> parseInteger(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || p != end) return std::nullopt;
  return value;
}

std::optional<double> parseDouble(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

// A column that may be N/A: nullopt for N/A, failure for anything else that is not a number.
template <typename T>
bool optionalColumn(std::string_view text, std::optional<T>& out) {
  if (text == "N/A") {
    out.reset();
    return true;
  }
  out = parseInteger<T>(text);
  return out.has_value();
}

std::vector<std::string_view> splitCommas(std::string_view line) {
  std::vector<std::string_view> columns;
  size_t start = 0;
  for (;;) {
    const size_t comma = line.find(',', start);
    columns.push_back(line.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return columns;
    start = comma + 1;
  }
}

// One line of ffprobe's hex dump: "00000010: 7e5c 0440 0000 0300 ...  ~\.@....". The hex field is
// the 40 columns after the 10-column offset; the text column after it may itself look like hex.
bool appendHexDumpLine(const std::string& line, std::vector<uint8_t>& out) {
  if (line.size() < 12 || line[8] != ':' || line[9] != ' ') return false;
  const std::string_view hex = std::string_view(line).substr(10, 40);
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else return false;
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  return high < 0;
}

Rational parseRational(const std::string& text) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return {};
  const auto num = parseInteger<int64_t>(std::string_view(text).substr(0, slash));
  const auto den = parseInteger<int64_t>(std::string_view(text).substr(slash + 1));
  if (!num || !den) return {};
  return {*num, *den};
}

int intField(const FfprobeStream& s, const char* key) {
  return parseInteger<int>(s.field(key)).value_or(0);
}

void fillTypedFields(FfprobeStream& s, const std::string& where) {
  const auto index = parseInteger<int>(s.field("index"));
  if (!index) ADD_FAILURE() << where << ": stream section without an index";
  s.index = index.value_or(-1);
  s.codecName = s.field("codec_name");
  s.codecType = s.field("codec_type");
  s.codecTagString = s.field("codec_tag_string");
  s.timeBase = parseRational(s.field("time_base"));
  s.rFrameRate = parseRational(s.field("r_frame_rate"));
  s.avgFrameRate = parseRational(s.field("avg_frame_rate"));
  s.nbFrames = parseInteger<int64_t>(s.field("nb_frames"));
  s.durationTs = parseInteger<int64_t>(s.field("duration_ts"));
  s.duration = parseDouble(s.field("duration"));
  s.startPts = parseInteger<int64_t>(s.field("start_pts"));
  s.width = intField(s, "width");
  s.height = intField(s, "height");
  s.sampleRate = intField(s, "sample_rate");
  s.channels = intField(s, "channels");
  s.bitsPerSample = intField(s, "bits_per_sample");
  const auto extradataSize = parseInteger<size_t>(s.field("extradata_size"));
  if (extradataSize.value_or(0) != s.extradata.size()) {
    ADD_FAILURE() << where << ": stream " << s.index << " dump has " << s.extradata.size()
                  << " extradata bytes, extradata_size says " << s.field("extradata_size");
  }
}

}  // namespace

std::string dataPath(const char* name) { return std::string(MD_TEST_DATA_DIR) + "/" + name; }

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot open " << path;
    return {};
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  return bytes;
}

std::vector<FfprobePacket> readPackets(const char* name) {
  const std::string path = dataPath(name) + ".packets.csv";
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot open " << path;
    return {};
  }
  std::vector<FfprobePacket> packets;
  std::string line;
  int lineNumber = 0;
  while (std::getline(in, line)) {
    ++lineNumber;
    if (line.empty()) continue;
    const auto columns = splitCommas(line);
    FfprobePacket p;
    bool ok = columns.size() == 7;
    if (ok) {
      const auto stream = parseInteger<int>(columns[0]);
      const auto size = parseInteger<uint32_t>(columns[4]);
      ok = stream && size && optionalColumn(columns[1], p.pts) && optionalColumn(columns[2], p.dts) &&
           optionalColumn(columns[3], p.duration) && optionalColumn(columns[5], p.pos) &&
           !columns[6].empty();
      if (ok) {
        p.streamIndex = *stream;
        p.size = *size;
        p.keyframe = columns[6].find('K') != std::string_view::npos;
        p.discard = columns[6].find('D') != std::string_view::npos;
      }
    }
    if (!ok) {
      ADD_FAILURE() << location(path, lineNumber) << ": not a packet line: " << line;
      continue;
    }
    packets.push_back(p);
  }
  if (packets.empty()) ADD_FAILURE() << path << " lists no packets";
  return packets;
}

std::vector<FfprobePacket> packetsOfStream(const std::vector<FfprobePacket>& packets, int streamIndex) {
  std::vector<FfprobePacket> out;
  for (const FfprobePacket& p : packets) {
    if (p.streamIndex == streamIndex) out.push_back(p);
  }
  return out;
}

std::string FfprobeStream::field(const std::string& key) const {
  const auto it = fields.find(key);
  return it == fields.end() ? std::string() : it->second;
}

FfprobeStreams readStreams(const char* name) {
  const std::string path = dataPath(name) + ".streams.txt";
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot open " << path;
    return {};
  }
  enum class Section { kNone, kStream, kFormat };
  FfprobeStreams result;
  Section section = Section::kNone;
  FfprobeStream stream;
  std::string subsection;    // e.g. "side_data" inside [SIDE_DATA] of a stream; its keys get it as prefix
  bool inExtradata = false;  // between "extradata=" and the blank line that ends its dump
  std::string line;
  int lineNumber = 0;
  while (std::getline(in, line)) {
    ++lineNumber;
    const std::string where = location(path, lineNumber);
    if (inExtradata) {
      if (line.empty()) {
        inExtradata = false;
      } else if (!appendHexDumpLine(line, stream.extradata)) {
        ADD_FAILURE() << where << ": not a hex dump line: " << line;
      }
      continue;
    }
    if (line == "[STREAM]" || line == "[FORMAT]") {
      if (section != Section::kNone) ADD_FAILURE() << where << ": section opened inside another";
      section = line == "[STREAM]" ? Section::kStream : Section::kFormat;
      stream = FfprobeStream();
      continue;
    }
    if (line == "[/STREAM]" || line == "[/FORMAT]") {
      if (!subsection.empty()) {
        ADD_FAILURE() << where << ": [" << subsection << "] not closed";
        subsection.clear();
      }
      if (section == Section::kStream && line == "[/STREAM]") {
        fillTypedFields(stream, where);
        if (stream.index != static_cast<int>(result.streams.size())) {
          ADD_FAILURE() << where << ": stream " << stream.index << " out of order";
        }
        result.streams.push_back(std::move(stream));
      } else if (section != Section::kFormat || line != "[/FORMAT]") {
        ADD_FAILURE() << where << ": " << line << " closes no open section";
      }
      section = Section::kNone;
      continue;
    }
    // Sections nested in a stream, such as [SIDE_DATA] ... [/SIDE_DATA].
    if (section == Section::kStream && line.size() > 2 && line.front() == '[' && line.back() == ']') {
      const bool closing = line[1] == '/';
      std::string name = line.substr(closing ? 2 : 1, line.size() - (closing ? 3 : 2));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (closing != !subsection.empty() || (closing && name != subsection)) {
        ADD_FAILURE() << where << ": unbalanced " << line;
      }
      subsection = closing ? std::string() : name;
      continue;
    }
    const size_t equals = line.find('=');
    if (section == Section::kNone || equals == std::string::npos) {
      ADD_FAILURE() << where << ": unexpected line: " << line;
      continue;
    }
    std::string key = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    if (section == Section::kFormat) {
      result.format[key] = value;
    } else if (key == "extradata" && value.empty()) {
      inExtradata = true;
    } else {
      stream.fields[subsection.empty() ? key : subsection + "." + key] = value;
    }
  }
  if (section != Section::kNone) ADD_FAILURE() << path << ": last section not closed";
  if (result.streams.empty()) ADD_FAILURE() << path << " lists no streams";
  return result;
}

std::vector<std::vector<uint8_t>> annexBUnits(std::span<const uint8_t> stream) {
  // Position just after the start code that begins at or after from; stream.size() when none.
  const auto nextUnit = [&](size_t from, size_t& codeStart) {
    for (size_t i = from; i + 3 <= stream.size(); ++i) {
      if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
        codeStart = i;
        return i + 3;
      }
    }
    codeStart = stream.size();
    return stream.size();
  };
  std::vector<std::vector<uint8_t>> units;
  size_t codeStart = 0;
  size_t begin = nextUnit(0, codeStart);
  while (begin < stream.size()) {
    size_t nextCode = 0;
    const size_t nextBegin = nextUnit(begin, nextCode);
    size_t end = nextCode;
    while (end > begin && stream[end - 1] == 0) --end;  // zero bytes before a start code
    units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(begin),
                       stream.begin() + static_cast<std::ptrdiff_t>(end));
    begin = nextBegin;
  }
  return units;
}

}  // namespace mp4demux::test
