// Split-file lists: a text file ending in .mzl or .MZL whose first line begins with "XMP4" and
// whose further lines name the consecutive parts of one recording, each ended by ';'. The list is
// 8-bit text (UTF-8 on POSIX) or UTF-16LE without a byte-order mark. buildSplitList (declared in
// instance.h) turns it into the instance's file list.
//
// The UTF-8 / UTF-16 conversions that stand in for the system code-page functions when a part
// name has to change encoding to match the list file's own name are the file access layer's
// (parsers/file_access.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "parsers/file_access.h"

namespace mp4demux {

// Room of one list line, its line end included. A longer line refuses the list.
inline constexpr size_t kListLineRoom = 32767;

}  // namespace mp4demux
