// Split-file lists: a text file ending in .mzl or .MZL whose first line begins with "XMP4" and
// whose further lines name the consecutive parts of one recording, each ended by ';'. The list is
// 8-bit text (UTF-8 on POSIX) or UTF-16LE without a byte-order mark. buildSplitList (declared in
// instance.h) turns it into the instance's file list.
//
// Also here: the UTF-8 / UTF-16 conversions that stand in for the system code-page functions when a
// part name has to change encoding to match the list file's own name.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mp4demux {

// Room of one list line, its line end included. A longer line refuses the list.
inline constexpr size_t kListLineRoom = 32767;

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
