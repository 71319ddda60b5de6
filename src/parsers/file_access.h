// Platform layer of the file access: UTF-16 names to the UTF-8 the C library takes on POSIX.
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

}  // namespace mp4demux
