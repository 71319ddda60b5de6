// How the tool tells a user what went wrong with a file: every line on stderr names the file,
// "mp4demux: FILE: reason", whether the reason comes from the system, from the library's messages or
// from the tool's own checks.
#pragma once

#include <string>
#include <utility>

namespace mp4tool {

class Report {
 public:
  explicit Report(std::string file) : file_(std::move(file)) {}

  const std::string& file() const { return file_; }

  // A failure or damage the tool found; counted as an error.
  void error(const std::string& text);
  // A remark that is not a failure.
  void note(const std::string& text) const;
  // The library's messages, as it gives them.
  void libraryError(const char* text);
  void libraryWarning(const char* text);

  int errors() const { return errors_; }
  // The library said the file ends before its samples do.
  bool fileEnds() const { return fileEnds_; }

 private:
  std::string file_;
  int errors_ = 0;
  bool fileEnds_ = false;
};

// Checks what the system can tell about the path before the library sees it: missing, not
// readable, a directory or not a plain file, empty. Reports the reason and returns false.
bool checkInput(Report& report);

}  // namespace mp4tool
