// Sample table boxes (ISO/IEC 14496-12 8.6 and 8.7) except 'stsd' (sample_description.h). They
// hold data only: each table is read with one read, converted to host order in place and owned by
// its box. The lookups with remembered positions live in the engine.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "boxes/box.h"

namespace mp4demux {

// Table entries have the file's layout so a table is read with one read and converted in place.
struct TimeToSampleEntry {
  uint32_t sampleCount;
  uint32_t sampleDelta;
};
static_assert(sizeof(TimeToSampleEntry) == 8);
inline void fromBigEndian(TimeToSampleEntry& e) {
  fromBigEndian(e.sampleCount);
  fromBigEndian(e.sampleDelta);
}

// The offset stays as stored: version 1 offsets are signed, and readers take every offset as a
// signed 32-bit value.
struct CompositionOffsetEntry {
  uint32_t sampleCount;
  uint32_t sampleOffset;
};
static_assert(sizeof(CompositionOffsetEntry) == 8);
inline void fromBigEndian(CompositionOffsetEntry& e) {
  fromBigEndian(e.sampleCount);
  fromBigEndian(e.sampleOffset);
}

// One run of the sample-to-chunk table with the number of its first sample (1-based), computed
// from the runs before it.
struct SampleToChunkRun {
  uint32_t firstChunk = 0;
  uint32_t samplesPerChunk = 0;
  uint32_t descriptionIndex = 0;
  uint32_t firstSample = 0;
};

// 'stts'.
class TimeToSampleBox : public FullBox {
 public:
  using FullBox::FullBox;
  uint32_t entryCount() const { return entryCount_; }
  std::span<const TimeToSampleEntry> entries() const { return {table_.get(), table_ ? entryCount_ : 0}; }

 protected:
  Result readPayload(ByteStream& s) override;

 private:
  uint32_t entryCount_ = 0;
  std::unique_ptr<TimeToSampleEntry[]> table_;
};

// 'ctts'. No table when the count is 0.
class CompositionOffsetBox : public FullBox {
 public:
  using FullBox::FullBox;
  uint32_t entryCount() const { return entryCount_; }
  std::span<const CompositionOffsetEntry> entries() const { return {table_.get(), table_ ? entryCount_ : 0}; }

 protected:
  Result readPayload(ByteStream& s) override;

 private:
  uint32_t entryCount_ = 0;
  std::unique_ptr<CompositionOffsetEntry[]> table_;
};

// 'stsc'. The runs are taken as they are: neither their order nor a first chunk of 1 is required.
class SampleToChunkBox : public FullBox {
 public:
  using FullBox::FullBox;
  uint32_t entryCount() const { return entryCount_; }  // as stored; runs() may hold fewer when cut
  std::span<const SampleToChunkRun> runs() const { return {runs_.get(), runCount_}; }

 protected:
  Result readPayload(ByteStream& s) override;

 private:
  uint32_t entryCount_ = 0;
  uint32_t runCount_ = 0;
  std::unique_ptr<SampleToChunkRun[]> runs_;
};

// 'stsz'. A sample count of 0 is rejected.
class SampleSizeBox : public FullBox {
 public:
  using FullBox::FullBox;
  uint32_t sampleSize() const { return sampleSize_; }  // 0: sizes differ, see sizes()
  uint32_t sampleCount() const { return sampleCount_; }
  std::span<const uint32_t> sizes() const { return {table_.get(), table_ ? sampleCount_ : 0}; }

 protected:
  Result readPayload(ByteStream& s) override;

 private:
  uint32_t sampleSize_ = 0;
  uint32_t sampleCount_ = 0;
  std::unique_ptr<uint32_t[]> table_;
};

// 'stco' and 'co64': the box's type says which of the two tables exists.
class ChunkOffsetBox : public FullBox {
 public:
  using FullBox::FullBox;
  uint32_t entryCount() const { return entryCount_; }
  bool is64() const;
  // Offset of chunk k (1-based); 0 for a k outside 1..entryCount.
  uint64_t offset(uint32_t k1based) const;
  std::span<const uint32_t> offsets32() const { return {table32_.get(), table32_ ? entryCount_ : 0}; }
  std::span<const uint64_t> offsets64() const { return {table64_.get(), table64_ ? entryCount_ : 0}; }

 protected:
  Result readPayload(ByteStream& s) override;

 private:
  uint32_t entryCount_ = 0;
  std::unique_ptr<uint32_t[]> table32_;
  std::unique_ptr<uint64_t[]> table64_;
};

// 'stss': 1-based sample numbers as stored.
class SyncSampleBox : public FullBox {
 public:
  using FullBox::FullBox;
  uint32_t entryCount() const { return entryCount_; }
  std::span<const uint32_t> entries() const { return {table_.get(), table_ ? entryCount_ : 0}; }

 protected:
  Result readPayload(ByteStream& s) override;

 private:
  uint32_t entryCount_ = 0;
  std::unique_ptr<uint32_t[]> table_;
};

// 'sdtp': one byte per sample, as stored. The count is the rest of the box, or, with the read
// option sdtpHasCount, a 32-bit count that precedes the table.
class SampleDependencyTypeBox : public FullBox {
 public:
  using FullBox::FullBox;
  uint32_t count() const { return count_; }
  std::span<const uint8_t> entries() const { return {table_.get(), table_ ? count_ : 0}; }

 protected:
  Result readPayload(ByteStream& s) override;

 private:
  uint32_t count_ = 0;
  std::unique_ptr<uint8_t[]> table_;
};

}  // namespace mp4demux
