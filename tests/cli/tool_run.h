// Running the built mp4demux tool from the CLI tests: its exit status, standard output and standard
// error, and a scratch folder for the files it writes.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace mp4demux::test::cli {

struct ToolRun {
  int status = -1;  // exit status; -1 when the tool did not exit normally (a signal: a crash)
  std::string out;
  std::string err;
};

inline std::string scratchDir() {
  static const std::string dir = [] {
    char templ[] = "/tmp/mp4demux-cli-XXXXXX";
    const char* made = mkdtemp(templ);
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}

inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs the tool with the arguments, behind `prefix` (another command, e.g. one that drops
// privileges) when given.
inline ToolRun tool(const std::vector<std::string>& args, const std::string& prefix = "") {
  std::string cmd = prefix.empty() ? quote(MD_TOOL_PATH) : prefix + " " + quote(MD_TOOL_PATH);
  for (const auto& a : args) cmd += " " + quote(a);
  const std::string errPath = scratchDir() + "/stderr.txt";
  cmd += " 2> " + quote(errPath);
  ToolRun r;
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int raw = pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.err = slurp(errPath);
  return r;
}

inline std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// Values of one numeric JSON key, in order of appearance.
inline std::vector<double> jsonNumbers(const std::string& json, const std::string& key) {
  std::vector<double> out;
  const std::regex re("\"" + key + "\": (-?[0-9.]+)");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), re); it != std::sregex_iterator(); ++it) {
    out.push_back(std::stod((*it)[1]));
  }
  return out;
}

// The objects of a JSON array the tool prints one per line (info's streams and skipped tracks,
// packets' rows): the lines that open with {"firstKey":.
inline std::vector<std::string> jsonLines(const std::string& json, const std::string& firstKey) {
  std::vector<std::string> out;
  std::istringstream in(json);
  for (std::string line; std::getline(in, line);) {
    if (line.find("{\"" + firstKey + "\": ") != std::string::npos) out.push_back(line);
  }
  return out;
}

// The value of a key in one such line, as written: a string without its quotes (no escapes
// undone), a number or true/false; "" when the key is missing.
inline std::string jsonValue(const std::string& line, const std::string& key) {
  const std::regex re("\"" + key + "\": (\"([^\"]*)\"|[^,}]+)");
  std::smatch m;
  if (!std::regex_search(line, m, re)) return "";
  return m[2].matched ? m[2].str() : m[1].str();
}

// The lines of a text.
inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace mp4demux::test::cli
