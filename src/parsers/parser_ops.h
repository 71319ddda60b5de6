// Operations on host parsers behind the exports (parser_exports.cpp is the thin C layer): the
// streams a parser delivers, the push loop, sleep and wake, size updates, seeking and the pull
// routine of pull mode. Each export's null-instance check is done by its caller; everything else,
// including every message, happens here.
#pragma once

#include <cstdint>

#include "io/checked.h"
#include "mp4demux.h"

namespace mp4demux {

class Sink;
struct DemuxInstance;
struct FileEntry;
struct ParserContext;

// The samples part `part` adds to stream `stream`: as in the catalogue's totals, only a record at
// the same position with the same track id counts. (Counting a record of another track would put
// the sample numbers of every later part out of step with the total they were checked against.)
uint64_t partSampleCount(const FileEntry& part, int32_t stream, uint32_t trackId);
// The samples of stream `stream` in the parts before `part`.
uint64_t samplesBeforePart(const DemuxInstance& instance, int32_t stream, uint32_t trackId, int32_t part);

// Streams (0 / 1).
int addStream(DemuxInstance& instance, int32_t number, const mp4dmux_stream_settings* settings);
int removeStream(DemuxInstance& instance, int32_t number, const mp4dmux_stream_settings* settings);
// Attaches `sink` to the track of catalogued stream `stream` in every part's engine parser; false
// at the first refusal.
bool attachEverywhere(DemuxInstance& instance, const ParserContext& parser, int32_t stream, Sink* sink);
// Puts a stream slot back on the dummy deliverer in every part and destroys its own deliverer.
// Returns whether the slot had one.
bool detachStreamSlot(DemuxInstance& instance, ParserContext& parser, int32_t slot);

// Data flow.
int push(DemuxInstance& instance, int32_t number);  // bytes consumed, 0 or -1
// One feeding step without the export's checks: bytes consumed, 0 at the end or after an error
// mark, -1 on failure. Also run by the pull routine.
int feedParser(ParserContext& parser);
int sleepParser(DemuxInstance& instance, int32_t number);
int wakeParser(DemuxInstance& instance, int32_t number);
int updateFilesize(DemuxInstance& instance, int32_t number, uint64_t size);
int setFirstSplitRead(DemuxInstance& instance, int32_t number, void* context);

// Seeking (0 / 1).
int seekParser(DemuxInstance& instance, seek_info_struct* request);

// Pull mode: the host tables the pull routine serves. The library puts the routine and the parser
// into the host's table and cannot take them out again (the table may be gone by then), so the
// routine serves only a table that is registered, for the parser the table names.
void registerPullTable(ParserContext& parser, bufstream_struct* table);
void unregisterPullTable(ParserContext& parser);  // nothing when not registered

// Pull mode: installed as the info entry of the host's bufstream. Fills `record` (a
// unit_info_struct of sizeof(unit_info_struct) bytes) with the next unit; 0 or -1.
int pullUnit(bufstream_struct* bs, uint32_t offset, uint32_t id, void* record, uint32_t size);

}  // namespace mp4demux
