// Host parser slots: creation and release of the parsers that mp4DemuxNewParser hands out, and
// the C++ side of the parser exports (parser_exports.cpp is the thin C layer over these).
#pragma once

#include <cstdint>

namespace mp4demux {

struct DemuxInstance;
struct ParserContext;

inline constexpr int32_t kMaxHostParsers = 64;

// Sets up a host parser on part `part`: reading state, an engine parser in every part, the fifos in
// pull mode and the dummy attachment of every catalogued stream. 0 on success; 1 on failure, after
// the failure was reported and everything made here was released again.
int setUpHostParser(DemuxInstance& instance, ParserContext& parser, const uint8_t* settings,
                    int32_t part);
// Releases what setUpHostParser made (streams, engine parsers, fifos, reading state); the record
// itself stays with the caller.
void releaseHostParser(DemuxInstance& instance, ParserContext& parser);

// Releases every parser of the instance and empties the slots (used when the file is closed).
void releaseAllParsers(DemuxInstance& instance);

// The parser in slot number-1, or null when the number is outside 1..64 or the slot is free.
ParserContext* parserByNumber(DemuxInstance& instance, int32_t number);
// The common checks of the parser exports, after their null-instance check: a file is open, then
// the number names a parser. Null after reporting "A file is not open" / "Invalid parser number".
ParserContext* checkedParser(DemuxInstance& instance, int32_t number);

// mp4DemuxNewParser / mp4DemuxFreeParser behind their null-instance checks.
int32_t newParser(DemuxInstance& instance, const void* settings);
void freeParser(DemuxInstance& instance, int32_t number);

}  // namespace mp4demux
