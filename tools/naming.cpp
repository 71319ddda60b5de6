#include "naming.h"

namespace mp4tool {

std::string stemOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || dot <= base) return path;
  return path.substr(0, dot);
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
