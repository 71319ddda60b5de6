// Advice to the operating system about large blocks the library fills once and then reads.
#pragma once

#include <cstddef>

namespace mp4demux {

// Blocks from this size on are advised (see adviseLargeBlock).
inline constexpr size_t kLargeBlockBytes = size_t{4} << 20;

// Asks the kernel to back the whole 2 MiB pages inside [block, block + bytes) with transparent huge
// pages, so that filling a block of megabytes takes a fault per 2 MiB instead of per 4 KiB (about a
// tenth of the time on Linux). Only blocks of kLargeBlockBytes or more are advised, where there are
// whole huge pages to gain. A block the C library's allocator serves from its heap rather than as a
// mapping of its own (it does so for blocks below 32 MiB once it has freed one of their size) leaves
// the advice on that part of the heap after it is freed: what is later allocated there may be
// backed by huge pages too, which changes no byte of it. The contents and the block's ownership are
// untouched; where the advice is unknown or refused nothing happens.
void adviseLargeBlock(void* block, size_t bytes);

}  // namespace mp4demux
