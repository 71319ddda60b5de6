// Helpers of the configuration-record tests: the committed records of tests/data/configs/, and a
// copy of a block in memory of exactly its size, so that AddressSanitizer reports any read past it.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "support/test_data.h"

namespace mp4demux::test {

// A record of tests/data/configs/ (made by tests/data/configs/make-configs.sh).
inline std::vector<uint8_t> configRecord(const std::string& name) {
  return readFile(dataPath(("configs/" + name).c_str()));
}

class ExactBlock {
 public:
  explicit ExactBlock(std::span<const uint8_t> bytes)
      : bytes_(new uint8_t[bytes.size()]), size_(bytes.size()) {
    if (size_ != 0) std::memcpy(bytes_.get(), bytes.data(), size_);
  }
  std::span<const uint8_t> span() const { return {bytes_.get(), size_}; }
  // Whether a span lies inside this block.
  bool holds(std::span<const uint8_t> s) const {
    return s.empty() || (s.data() >= bytes_.get() && s.data() + s.size() <= bytes_.get() + size_);
  }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_;
};

// Bytes from hex text; spaces are ignored.
inline std::vector<uint8_t> hexBytes(const std::string& text) {
  std::string hex;
  for (char c : text)
    if (c != ' ') hex += c;
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace mp4demux::test
