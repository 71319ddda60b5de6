#include "naming.h"

#include <sys/stat.h>

namespace mp4tool {

std::string stemOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || dot <= base) return path;
  return path.substr(0, dot);
}

bool isFolder(const std::string& path) {
  if (!path.empty() && path.back() == '/') return true;
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string stemInFolder(const std::string& folder, const std::string& input) {
  const std::string stem = stemOf(input);
  const size_t slash = stem.find_last_of('/');
  const std::string base = slash == std::string::npos ? stem : stem.substr(slash + 1);
  return folder.back() == '/' ? folder + base : folder + "/" + base;
}

std::string streamExtension(const char* codecExtension, bool rawDiffers, bool raw) {
  std::string ext = codecExtension;
  if (raw && rawDiffers) ext += ".raw";
  return ext;
}

std::string streamFileName(const std::string& stem, int stream, const std::string& extension, bool numbered) {
  return numbered ? stem + "." + std::to_string(stream) + "." + extension : stem + "." + extension;
}

}  // namespace mp4tool
