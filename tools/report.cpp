#include "report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace mp4tool {
namespace {

// The library reports a file that stops inside its samples with a warning saying so.
constexpr const char* kFileEndsPhrase = "the file ends";

}  // namespace

void Report::error(const std::string& text) {
  ++errors_;
  note(text);
}

void Report::note(const std::string& text) { print(text, false); }

void Report::print(const std::string& text, bool warning) {
  if (holding_) {
    held_.push_back({text, warning});
    return;
  }
  std::fprintf(stderr, "mp4demux: %s: %s\n", file_.c_str(), text.c_str());
}

void Report::release(const std::function<bool(const std::string& warning)>& shown) {
  holding_ = false;
  for (const Line& line : held_) {
    if (!(line.warning && shown && shown(line.text))) print(line.text, false);
  }
  held_.clear();
}

void Report::libraryError(const char* text) { error(text); }

void Report::libraryWarning(const char* text) {
  warnings_.push_back(text);
  if (std::strstr(text, kFileEndsPhrase)) {
    fileEnds_ = true;
    ++errors_;
    print(text, false);
  } else {
    print(text, true);
  }
}

bool checkInput(Report& report) {
  struct stat st {};
  if (stat(report.file().c_str(), &st) != 0) {
    report.error(std::strerror(errno));
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    report.error(std::strerror(EISDIR));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    report.error("not a regular file");
    return false;
  }
  const int fd = open(report.file().c_str(), O_RDONLY);
  if (fd < 0) {
    report.error(std::strerror(errno));
    return false;
  }
  close(fd);
  if (st.st_size == 0) {
    report.error("the file is empty");
    return false;
  }
  return true;
}

}  // namespace mp4tool
