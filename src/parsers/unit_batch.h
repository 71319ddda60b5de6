// Batch reading: a push-mode parser fed until a caller's array of unit records and its buffer hold
// whole units of every added stream, in file order (mp4DemuxReadUnits). The deliverer hands its
// pieces here instead of to the streams' bufstreams while a batch read runs.
//
// Ownership: a parser's UnitBatch is made at its first batch read and released with the parser
// (releaseHostParser); its blocks come from the C library allocator, as the pull fifos' do.
#pragma once

#include <cstdint>

#include "io/result.h"
#include "mp4demux.h"

namespace mp4demux {

struct DemuxInstance;
struct ParserContext;

// mp4DemuxReadUnits behind its null-instance check: records written, 0 at the end, -1 (reported).
int32_t readUnits(DemuxInstance& instance, int32_t number, mp4dmux_unit_record* records, uint32_t maxRecords,
                  uint8_t* buffer, uint32_t bufferSize);

// True while a batch read feeds the parser: its deliverers hand their pieces to takeBatchPiece.
bool batchReading(const ParserContext& parser);
// One delivered piece of stream `stream`, described as the deliverer describes it to a bufstream.
// kRefused after reporting when the batch cannot hold it.
Result takeBatchPiece(ParserContext& parser, int32_t stream, const unit_info_struct& unit, const uint8_t* data,
                      uint32_t size);

// Drops every unit kept and the one being put together (a reposition).
void discardBatchUnits(ParserContext& parser);
// Releases the parser's batch (null is ignored) and clears its pointer.
void releaseUnitBatch(ParserContext& parser);

}  // namespace mp4demux
