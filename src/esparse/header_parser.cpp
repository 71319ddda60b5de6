#include "esparse/header_parser.h"

namespace mp4demux {

void StartCodeScanner::attach(const uint8_t* data, uint32_t length) {
  data_ = data;
  length_ = data ? length : 0;
  searchOffset_ = 0;
}

bool StartCodeScanner::startsWithCode(const uint8_t* p, uint32_t remainder) const {
  const bool three = remainder >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1;
  if (codes_ == Codes::kThreeByte) return three;
  const bool four = remainder >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1;
  return four || three;
}

const uint8_t* StartCodeScanner::nextUnit() {
  uint32_t remainder = unitLength();
  if (remainder < 4) return nullptr;
  const uint8_t* p = data_ + searchOffset_;
  while (remainder > minimumRemainder_ && !startsWithCode(p, remainder)) {
    ++p;
    --remainder;
  }
  if (remainder <= minimumRemainder_) {
    searchOffset_ = length_ - remainder;
    return nullptr;
  }
  const uint64_t next = static_cast<uint64_t>(p - data_) + step_;
  searchOffset_ = next > length_ ? length_ : static_cast<uint32_t>(next);
  return p;
}

}  // namespace mp4demux
