// Platform layer of the file access: UTF-16 names to the UTF-8 the C library takes on POSIX, and
// the conversions between the two that stand in for the system code-page functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace mp4demux {

// Number of UTF-16 units before the terminator.
size_t wideLength(const uint16_t* name);

// A NUL-terminated UTF-8 copy of a NUL-terminated UTF-16 name; null when the name holds a lone
// surrogate or memory is short.
std::unique_ptr<char[]> utf16ToUtf8(const uint16_t* name);

enum class TextConversion {
  kOk,
  kInvalid,  // not well-formed UTF-8 / UTF-16
  kTooLong,  // does not fit into the room given
};

// Converts `count` UTF-8 bytes into at most `room` UTF-16 units at `out` (no terminator is
// written); `written` receives the units used. Overlong forms, encoded surrogates, code points
// beyond U+10FFFF and cut sequences are invalid.
TextConversion convertUtf8ToUtf16(const char* in, size_t count, uint16_t* out, size_t room, size_t* written);

// Converts `count` UTF-16 units into at most `room` UTF-8 bytes at `out` (no terminator);
// `written` receives the bytes used. A lone surrogate is invalid.
TextConversion convertUtf16ToUtf8(const uint16_t* in, size_t count, char* out, size_t room, size_t* written);

}  // namespace mp4demux
