// Four-character codes as 32-bit values, first character in the most significant byte.
#pragma once

#include <cstdint>

namespace mp4demux {

constexpr uint32_t fourcc(const char (&s)[5]) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(s[0])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[3]));
}

// The code as text for messages: its four characters, each one outside printable ASCII as '?'.
struct FourccText {
  char text[5];
};
constexpr FourccText fourccText(uint32_t code) {
  FourccText t{};
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
    t.text[i] = (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  t.text[4] = 0;
  return t;
}

}  // namespace mp4demux
