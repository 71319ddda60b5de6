// Advice to the operating system about large blocks the library fills once and then reads.
#pragma once

#include <cstddef>

namespace mp4demux {

// Blocks from this size on are advised (see adviseLargeBlock).
inline constexpr size_t kLargeBlockBytes = size_t{32} << 20;

// Asks the kernel to back the whole 2 MiB pages inside [block, block + bytes) with transparent huge
// pages, so that filling a block of tens of megabytes takes a fault per 2 MiB instead of per 4 KiB
// (about a tenth of the time on Linux). Only blocks of kLargeBlockBytes or more are advised: with
// the C library's allocator such a block is a mapping of its own (its threshold for those stays
// below that size), so the advice ends with the block. The contents and the block's ownership are
// untouched; where the advice is unknown or refused nothing happens.
void adviseLargeBlock(void* block, size_t bytes);

}  // namespace mp4demux
