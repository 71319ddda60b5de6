// Movie fragment boxes (ISO/IEC 14496-12 8.8): 'mvex' with 'mehd' and 'trex' inside the movie
// box, and the top-level 'moof' with 'mfhd' and its track fragments ('traf': 'tfhd', 'tfdt' and
// the track runs, 'trun'). The boxes hold fields only; what samples they describe is worked out by
// the engine's fragment walker.
//
// A container owns its children; its typed references and lists point into its children list and
// do not own. Everything lives until the container is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "boxes/box.h"
#include "boxes/container_boxes.h"

namespace mp4demux {

// `value` when `flag` is set in `flags`: how the optional fields of the fragment boxes are given.
template <typename T>
std::optional<T> ifFlag(uint32_t flags, uint32_t flag, T value) {
  return (flags & flag) != 0 ? std::optional<T>(value) : std::nullopt;
}

// ---- Leaves

// 'mehd'. Version 0 stores a 32-bit duration, any other version a 64-bit one; either is given here.
class MovieExtendsHeaderBox : public FullBox {
 public:
  using FullBox::FullBox;
  uint64_t fragmentDuration() const { return fragmentDuration_; }

 protected:
  Result readPayload(ByteStream& s) override;

 private:
  uint64_t fragmentDuration_ = 0;
};

// 'trex': the sample defaults of one track's fragments.
class TrackExtendsBox : public FullBox {
 public:
  using FullBox::FullBox;
  uint32_t trackId() const { return trackId_; }
  uint32_t defaultSampleDescriptionIndex() const { return defaultSampleDescriptionIndex_; }
  uint32_t defaultSampleDuration() const { return defaultSampleDuration_; }
  uint32_t defaultSampleSize() const { return defaultSampleSize_; }
  uint32_t defaultSampleFlags() const { return defaultSampleFlags_; }

 protected:
  Result readPayload(ByteStream& s) override;

 private:
  uint32_t trackId_ = 0;
  uint32_t defaultSampleDescriptionIndex_ = 0;
  uint32_t defaultSampleDuration_ = 0;
  uint32_t defaultSampleSize_ = 0;
  uint32_t defaultSampleFlags_ = 0;
};

// 'mfhd'.
class MovieFragmentHeaderBox : public FullBox {
 public:
  using FullBox::FullBox;
  uint32_t sequenceNumber() const { return sequenceNumber_; }

 protected:
  Result readPayload(ByteStream& s) override;

 private:
  uint32_t sequenceNumber_ = 0;
};

// 'tfhd'. Each optional field is there when its flag is set; a getter gives nullopt otherwise.
class TrackFragmentHeaderBox : public FullBox {
 public:
  static constexpr uint32_t kBaseDataOffsetPresent = 0x000001;
  static constexpr uint32_t kSampleDescriptionIndexPresent = 0x000002;
  static constexpr uint32_t kDefaultSampleDurationPresent = 0x000008;
  static constexpr uint32_t kDefaultSampleSizePresent = 0x000010;
  static constexpr uint32_t kDefaultSampleFlagsPresent = 0x000020;
  static constexpr uint32_t kDurationIsEmpty = 0x010000;
  static constexpr uint32_t kDefaultBaseIsMoof = 0x020000;

  using FullBox::FullBox;
  uint32_t trackId() const { return trackId_; }
  std::optional<uint64_t> baseDataOffset() const;
  std::optional<uint32_t> sampleDescriptionIndex() const;
  std::optional<uint32_t> defaultSampleDuration() const;
  std::optional<uint32_t> defaultSampleSize() const;
  std::optional<uint32_t> defaultSampleFlags() const;
  bool durationIsEmpty() const { return (flags() & kDurationIsEmpty) != 0; }
  bool defaultBaseIsMoof() const { return (flags() & kDefaultBaseIsMoof) != 0; }

 protected:
  Result readPayload(ByteStream& s) override;

 private:
  uint32_t trackId_ = 0;
  uint64_t baseDataOffset_ = 0;
  uint32_t sampleDescriptionIndex_ = 0;
  uint32_t defaultSampleDuration_ = 0;
  uint32_t defaultSampleSize_ = 0;
  uint32_t defaultSampleFlags_ = 0;
};

// 'tfdt'. Version 0 stores a 32-bit time, any other version a 64-bit one; either is given here.
class TrackFragmentDecodeTimeBox : public FullBox {
 public:
  using FullBox::FullBox;
  uint64_t baseMediaDecodeTime() const { return baseMediaDecodeTime_; }

 protected:
  Result readPayload(ByteStream& s) override;

 private:
  uint64_t baseMediaDecodeTime_ = 0;
};

// The per-sample fields of one sample of a 'trun'; a field its run does not carry is 0.
struct TrackRunSample {
  uint32_t duration = 0;
  uint32_t size = 0;
  uint32_t flags = 0;
  uint32_t compositionOffset = 0;  // as stored: signed in a version 1 run (compositionOffsetsSigned)
};

// 'trun'. The per-sample records are one table of 32-bit words, one word per field the flags
// announce, read only once sample count x record width has been checked against the box.
class TrackRunBox : public FullBox {
 public:
  static constexpr uint32_t kDataOffsetPresent = 0x000001;
  static constexpr uint32_t kFirstSampleFlagsPresent = 0x000004;
  static constexpr uint32_t kSampleDurationPresent = 0x000100;
  static constexpr uint32_t kSampleSizePresent = 0x000200;
  static constexpr uint32_t kSampleFlagsPresent = 0x000400;
  static constexpr uint32_t kSampleCompositionOffsetPresent = 0x000800;

  using FullBox::FullBox;
  uint32_t sampleCount() const { return sampleCount_; }
  std::optional<int32_t> dataOffset() const;
  std::optional<uint32_t> firstSampleFlags() const;
  bool hasSampleDurations() const { return (flags() & kSampleDurationPresent) != 0; }
  bool hasSampleSizes() const { return (flags() & kSampleSizePresent) != 0; }
  bool hasSampleFlags() const { return (flags() & kSampleFlagsPresent) != 0; }
  bool hasCompositionOffsets() const { return (flags() & kSampleCompositionOffsetPresent) != 0; }
  // Version 0 offsets are unsigned, every later version's signed.
  bool compositionOffsetsSigned() const { return version() != 0; }
  // 32-bit words per sample record: 0 to 4.
  uint32_t recordWidth() const { return recordWidthOf(flags()); }
  // The same for a run with `flags`.
  static uint32_t recordWidthOf(uint32_t flags) {
    return ((flags & kSampleDurationPresent) ? 1u : 0u) + ((flags & kSampleSizePresent) ? 1u : 0u) +
           ((flags & kSampleFlagsPresent) ? 1u : 0u) + ((flags & kSampleCompositionOffsetPresent) ? 1u : 0u);
  }
  // False when the run has records that the data did not hold (the box was cut inside them).
  bool hasRecords() const { return recordWidth() == 0 || sampleCount_ == 0 || records_ != nullptr; }
  // Sample i's record; all zero for an i outside the run or a run without records.
  TrackRunSample sample(uint32_t i) const;
  // The records as stored, recordWidth() words per sample in the order duration, size, flags,
  // composition offset (each where present); null without records.
  const uint32_t* records() const { return records_.get(); }
  // Hands the records over (records() stays where they are, until the new owner frees them).
  std::unique_ptr<uint32_t[]> releaseRecords() { return std::move(records_); }

 protected:
  Result readPayload(ByteStream& s) override;

 private:
  uint32_t sampleCount_ = 0;
  uint32_t dataOffset_ = 0;
  uint32_t firstSampleFlags_ = 0;
  std::unique_ptr<uint32_t[]> records_;
};

// ---- Containers

// 'mvex': 'mehd' (one) and every 'trex' in file order.
class MovieExtendsBox : public ContainerBox {
 public:
  explicit MovieExtendsBox(const BoxHeader& header) : ContainerBox(header) {}

  const MovieExtendsHeaderBox* header() const;
  const std::vector<const TrackExtendsBox*>& trackExtends() const { return trackExtends_; }
  // The last 'trex' of the track; null when it has none.
  const TrackExtendsBox* forTrack(uint32_t trackId) const;

 protected:
  std::span<const ChildRule> rules() const override;
  void addListed(Box* child) override;

 private:
  std::vector<const TrackExtendsBox*> trackExtends_;  // non-owning
};

class TrackFragmentBox;

// 'moof': 'mfhd' (one) and every 'traf' in file order. A 'moof' inside it is passed over.
class MovieFragmentBox : public ContainerBox {
 public:
  explicit MovieFragmentBox(const BoxHeader& header) : ContainerBox(header) {}

  const MovieFragmentHeaderBox* header() const;
  const std::vector<const TrackFragmentBox*>& trackFragments() const { return trackFragments_; }
  // Hands the records of every 'trun' over to `into`, so that a reader can keep them (and what
  // points into them) without the box tree.
  void releaseRunRecords(std::vector<std::unique_ptr<uint32_t[]>>& into);

 protected:
  std::span<const ChildRule> rules() const override;
  void addListed(Box* child) override;

 private:
  std::vector<const TrackFragmentBox*> trackFragments_;  // non-owning
};

// 'traf': 'tfhd' and 'tfdt' (one each) and every 'trun' in file order. 'senc', 'saiz', 'saio',
// 'sbgp', 'sgpd' and every other type are passed over.
class TrackFragmentBox : public ContainerBox {
 public:
  explicit TrackFragmentBox(const BoxHeader& header) : ContainerBox(header) {}

  const TrackFragmentHeaderBox* header() const;
  const TrackFragmentDecodeTimeBox* decodeTime() const;
  const std::vector<const TrackRunBox*>& runs() const { return runs_; }

 protected:
  std::span<const ChildRule> rules() const override;
  void addListed(Box* child) override;

 private:
  std::vector<const TrackRunBox*> runs_;  // non-owning
};

}  // namespace mp4demux
