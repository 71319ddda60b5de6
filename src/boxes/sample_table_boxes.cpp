#include "boxes/sample_table_boxes.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "io/checked.h"
#include "io/fourcc.h"

namespace mp4demux {

// ISO/IEC 14496-12 8.6.1.2.
Result TimeToSampleBox::readPayload(ByteStream& s) { return readCountedTable(s, &entryCount_, table_); }

// ISO/IEC 14496-12 8.6.1.3.
// No table for a count of 0.
Result CompositionOffsetBox::readPayload(ByteStream& s) {
  return readCountedTable(s, &entryCount_, table_, /*tableForZero=*/false);
}

// ISO/IEC 14496-12 8.7.4.
Result SampleToChunkBox::readPayload(ByteStream& s) {
  constexpr uint64_t kWidth = 12;
  Result last = Result::kOk;
  MD_FIELD(last, readVersionAndFlags(s));
  MD_FIELD(last, fieldU32(s, &entryCount_));
  // Checked before any run is read, so that a huge count neither allocates nor loops beyond the
  // box; runs the stream cannot supply are never allocated (the loop stops at the end of the data).
  uint32_t capacity = 0;
  MD_RETURN_IF_ERROR(recordCapacity(s, entryCount_, kWidth, &capacity));
  runs_ = allocateArray<SampleToChunkRun>(capacity);
  if (!runs_) return Result::kNoMemory;
  if (capacity != 0) {
    // All runs the data holds in one read, into the front of the run array (12 file bytes per
    // run, 16 per record); then spread from the last one back, so that no record is overwritten
    // before it has been taken.
    static_assert(sizeof(SampleToChunkRun) >= kWidth);
    uint8_t* raw = reinterpret_cast<uint8_t*>(runs_.get());
    const uint64_t bytes = uint64_t{capacity} * kWidth;
    MD_FIELD(last, s.readBytes(raw, bytes));
    addBytesRead(bytes);
    for (uint32_t i = capacity; i-- > 0;) {
      uint32_t w[3];
      std::memcpy(w, raw + uint64_t{i} * kWidth, sizeof w);
      for (uint32_t& v : w) fromBigEndian(v);
      runs_[i] = SampleToChunkRun{w[0], w[1], w[2], 0};
    }
  }
  for (uint32_t i = 0; i < capacity; ++i) {
    SampleToChunkRun& run = runs_[i];
    if (i == 0) {
      run.firstSample = run.firstChunk;  // first chunk x 1 + 0: 1 for a run starting at chunk 1
    } else {
      // first sample(r+1) = (first chunk(r+1) - first chunk(r)) x samples per chunk(r)
      // + first sample(r), in the 32-bit modular arithmetic of the table's fields: the runs are
      // taken as they are (unordered runs give wrapped values the lookups must bound).
      const SampleToChunkRun& prev = runs_[i - 1];
      const uint64_t chunks = wrapToUint32(uint64_t{run.firstChunk} - prev.firstChunk);
      run.firstSample = wrapToUint32(chunks * prev.samplesPerChunk + prev.firstSample);
    }
  }
  runCount_ = capacity;
  if (capacity < entryCount_) {
    // The data ends inside the next run: its three fields read as the end of the data (they
    // count as read and take the bytes that are left), and the runs read so far stay.
    addBytesRead(kWidth);
    (void)s.skip(s.bytesLeft());
    last = Result::kEndOfData;
  }
  return finishLeaf(s, last);
}

// ISO/IEC 14496-12 8.7.3.2.
Result SampleSizeBox::readPayload(ByteStream& s) {
  Result last = Result::kOk;
  MD_FIELD(last, readVersionAndFlags(s));
  MD_FIELD(last, fieldU32(s, &sampleSize_));
  MD_FIELD(last, fieldU32(s, &sampleCount_));
  // Only a count that is there counts as 0: in a box cut by the end of the data the field is
  // missing, and the read ends with 30 like any other cut box.
  if (sampleCount_ == 0 && last != Result::kEndOfData && !s.readOptions().emptySampleTables)
    return Result::kTooLong;
  if (sampleSize_ == 0) MD_FIELD(last, readTable(s, sampleCount_, table_));
  return finishLeaf(s, last);
}

bool ChunkOffsetBox::is64() const { return type() == fourcc("co64"); }

uint64_t ChunkOffsetBox::offset(uint32_t k1based) const {
  if (k1based == 0 || k1based > entryCount_) return 0;
  if (table64_) return table64_[k1based - 1];
  if (table32_) return table32_[k1based - 1];
  return 0;
}

// ISO/IEC 14496-12 8.7.5.
Result ChunkOffsetBox::readPayload(ByteStream& s) {
  return is64() ? readCountedTable(s, &entryCount_, table64_) : readCountedTable(s, &entryCount_, table32_);
}

// ISO/IEC 14496-12 8.6.2.
Result SyncSampleBox::readPayload(ByteStream& s) { return readCountedTable(s, &entryCount_, table_); }

// ISO/IEC 14496-12 8.6.4.
Result SampleDependencyTypeBox::readPayload(ByteStream& s) {
  Result last = Result::kOk;
  MD_FIELD(last, readVersionAndFlags(s));
  if (s.readOptions().sdtpHasCount) {
    MD_FIELD(last, fieldU32(s, &count_));
  } else {
    // One byte per sample up to the box's end. A box shorter than its header has no table that
    // could be allocated.
    if (bytesRead() > size()) return Result::kNoMemory;
    const auto count = checkedNarrow<uint32_t>(size() - bytesRead());
    if (!count) return Result::kNoMemory;
    count_ = *count;
  }
  MD_FIELD(last, readTable(s, count_, table_));
  return finishLeaf(s, last);
}

}  // namespace mp4demux
