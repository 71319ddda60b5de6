// How the tool tells a user what went wrong with a file: every line on stderr names the file,
// "mp4demux: FILE: reason", whether the reason comes from the system, from the library's messages or
// from the tool's own checks.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace mp4tool {

class Report {
 public:
  explicit Report(std::string file) : file_(std::move(file)) {}

  const std::string& file() const { return file_; }

  // A failure or damage the tool found; counted as an error.
  void error(const std::string& text);
  // A remark that is not a failure.
  void note(const std::string& text);
  // The library's messages, as it gives them.
  void libraryError(const char* text);
  void libraryWarning(const char* text);

  int errors() const { return errors_; }
  // The library's warnings so far, as it gave them.
  const std::vector<std::string>& warnings() const { return warnings_; }

  // From now on lines are kept instead of printed, in order, until release().
  void hold() { holding_ = true; }
  // Prints the kept lines, except the library warnings `shown` says the caller shows itself.
  void release(const std::function<bool(const std::string& warning)>& shown = {});
  // The library said the file ends before its samples do.
  bool fileEnds() const { return fileEnds_; }

 private:
  struct Line {
    std::string text;
    bool warning;
  };
  void print(const std::string& text, bool warning);

  std::string file_;
  int errors_ = 0;
  bool holding_ = false;
  std::vector<Line> held_;
  std::vector<std::string> warnings_;
  bool fileEnds_ = false;
};

// Checks what the system can tell about the path before the library sees it: missing, not
// readable, a directory or not a plain file, empty. Reports the reason and returns false.
bool checkInput(Report& report);

}  // namespace mp4tool
