#include "boxes/fragment_boxes.h"

#include "io/checked.h"
#include "io/fourcc.h"

namespace mp4demux {

// ---- The acceptance tables: {child type, how it is made, which reference it fills}. None of
// them accepts a container, so a 'moof' nested in a 'moof' (or a 'traf' in a 'traf') is passed
// over and the nesting a file can drive stays bounded.

namespace {

enum MovieExtendsRef { kMovieExtendsHeader };
constexpr ChildRule kMovieExtendsRules[] = {
    {fourcc("mehd"), &makeChild<MovieExtendsHeaderBox>, kMovieExtendsHeader},
    {fourcc("trex"), &makeChild<TrackExtendsBox>, ChildRule::kList},
};

enum MovieFragmentRef { kMovieFragmentHeader };
constexpr ChildRule kMovieFragmentRules[] = {
    {fourcc("mfhd"), &makeChild<MovieFragmentHeaderBox>, kMovieFragmentHeader},
    {fourcc("traf"), &makeChild<TrackFragmentBox>, ChildRule::kList},
};

enum TrackFragmentRef { kTrackFragmentHeader, kTrackFragmentDecodeTime };
constexpr ChildRule kTrackFragmentRules[] = {
    {fourcc("tfhd"), &makeChild<TrackFragmentHeaderBox>, kTrackFragmentHeader},
    {fourcc("tfdt"), &makeChild<TrackFragmentDecodeTimeBox>, kTrackFragmentDecodeTime},
    {fourcc("trun"), &makeChild<TrackRunBox>, ChildRule::kList},
};

template <typename T>
const T* as(Box* b) {
  return static_cast<const T*>(b);
}

}  // namespace

// ---- Leaves

// ISO/IEC 14496-12 8.8.2.
Result MovieExtendsHeaderBox::readPayload(ByteStream& s) {
  Result last = Result::kOk;
  MD_FIELD(last, readVersionAndFlags(s));
  MD_FIELD(last, fieldVersionedU64(s, &fragmentDuration_));
  return finishLeaf(s, last);
}

// ISO/IEC 14496-12 8.8.3.
Result TrackExtendsBox::readPayload(ByteStream& s) {
  Result last = Result::kOk;
  MD_FIELD(last, readVersionAndFlags(s));
  MD_FIELD(last, fieldU32(s, &trackId_));
  MD_FIELD(last, fieldU32(s, &defaultSampleDescriptionIndex_));
  MD_FIELD(last, fieldU32(s, &defaultSampleDuration_));
  MD_FIELD(last, fieldU32(s, &defaultSampleSize_));
  MD_FIELD(last, fieldU32(s, &defaultSampleFlags_));
  return finishLeaf(s, last);
}

// ISO/IEC 14496-12 8.8.5.
Result MovieFragmentHeaderBox::readPayload(ByteStream& s) {
  Result last = Result::kOk;
  MD_FIELD(last, readVersionAndFlags(s));
  MD_FIELD(last, fieldU32(s, &sequenceNumber_));
  return finishLeaf(s, last);
}

// ISO/IEC 14496-12 8.8.7. The fields the flags announce follow the track id in this order; a box
// too small for them reads past its size and fails by the leaf rule.
Result TrackFragmentHeaderBox::readPayload(ByteStream& s) {
  Result last = Result::kOk;
  MD_FIELD(last, readVersionAndFlags(s));
  MD_FIELD(last, fieldU32(s, &trackId_));
  const uint32_t f = flags();
  if (f & kBaseDataOffsetPresent) MD_FIELD(last, fieldU64(s, &baseDataOffset_));
  if (f & kSampleDescriptionIndexPresent) MD_FIELD(last, fieldU32(s, &sampleDescriptionIndex_));
  if (f & kDefaultSampleDurationPresent) MD_FIELD(last, fieldU32(s, &defaultSampleDuration_));
  if (f & kDefaultSampleSizePresent) MD_FIELD(last, fieldU32(s, &defaultSampleSize_));
  if (f & kDefaultSampleFlagsPresent) MD_FIELD(last, fieldU32(s, &defaultSampleFlags_));
  return finishLeaf(s, last);
}

std::optional<uint64_t> TrackFragmentHeaderBox::baseDataOffset() const {
  return ifFlag(flags(), kBaseDataOffsetPresent, baseDataOffset_);
}
std::optional<uint32_t> TrackFragmentHeaderBox::sampleDescriptionIndex() const {
  return ifFlag(flags(), kSampleDescriptionIndexPresent, sampleDescriptionIndex_);
}
std::optional<uint32_t> TrackFragmentHeaderBox::defaultSampleDuration() const {
  return ifFlag(flags(), kDefaultSampleDurationPresent, defaultSampleDuration_);
}
std::optional<uint32_t> TrackFragmentHeaderBox::defaultSampleSize() const {
  return ifFlag(flags(), kDefaultSampleSizePresent, defaultSampleSize_);
}
std::optional<uint32_t> TrackFragmentHeaderBox::defaultSampleFlags() const {
  return ifFlag(flags(), kDefaultSampleFlagsPresent, defaultSampleFlags_);
}

// ISO/IEC 14496-12 8.8.12.
Result TrackFragmentDecodeTimeBox::readPayload(ByteStream& s) {
  Result last = Result::kOk;
  MD_FIELD(last, readVersionAndFlags(s));
  MD_FIELD(last, fieldVersionedU64(s, &baseMediaDecodeTime_));
  return finishLeaf(s, last);
}

std::optional<int32_t> TrackRunBox::dataOffset() const {
  return ifFlag(flags(), kDataOffsetPresent, static_cast<int32_t>(dataOffset_));
}
std::optional<uint32_t> TrackRunBox::firstSampleFlags() const {
  return ifFlag(flags(), kFirstSampleFlagsPresent, firstSampleFlags_);
}

TrackRunSample TrackRunBox::sample(uint32_t i) const {
  TrackRunSample r;
  const uint32_t width = recordWidth();
  if (i >= sampleCount_ || width == 0 || records_ == nullptr) return r;
  const uint32_t* w = records_.get() + uint64_t{i} * width;
  if (hasSampleDurations()) r.duration = *w++;
  if (hasSampleSizes()) r.size = *w++;
  if (hasSampleFlags()) r.flags = *w++;
  if (hasCompositionOffsets()) r.compositionOffset = *w;
  return r;
}

// ISO/IEC 14496-12 8.8.8.
Result TrackRunBox::readPayload(ByteStream& s) {
  Result last = Result::kOk;
  MD_FIELD(last, readVersionAndFlags(s));
  MD_FIELD(last, fieldU32(s, &sampleCount_));
  if (flags() & kDataOffsetPresent) MD_FIELD(last, fieldU32(s, &dataOffset_));
  if (flags() & kFirstSampleFlagsPresent) MD_FIELD(last, fieldU32(s, &firstSampleFlags_));
  const uint32_t width = recordWidth();
  if (width != 0 && sampleCount_ != 0) {
    // count x width words: checked against what is left of the box before the table allocator
    // sees a count (it takes 32-bit counts, and this product may need 34 bits).
    const uint64_t bytes = uint64_t{sampleCount_} * width * 4;
    if (bytes > remaining()) return Result::kTooLong;
    const std::optional<uint32_t> words = checkedNarrow<uint32_t>(uint64_t{sampleCount_} * width);
    if (!words) return Result::kNoMemory;
    MD_FIELD(last, readTable(s, *words, records_));
  }
  return finishLeaf(s, last);
}

// ---- Containers

std::span<const ChildRule> MovieExtendsBox::rules() const { return kMovieExtendsRules; }
const MovieExtendsHeaderBox* MovieExtendsBox::header() const {
  return as<MovieExtendsHeaderBox>(reference(kMovieExtendsHeader));
}
void MovieFragmentBox::releaseRunRecords(std::vector<std::unique_ptr<uint32_t[]>>& into) {
  // The lists hold the children as the readers see them; this box owns them.
  for (const TrackFragmentBox* traf : trackFragments_)
    for (const TrackRunBox* run : traf->runs())
      if (run->records() != nullptr) into.push_back(const_cast<TrackRunBox*>(run)->releaseRecords());
}

void MovieExtendsBox::addListed(Box* child) { trackExtends_.push_back(static_cast<const TrackExtendsBox*>(child)); }

const TrackExtendsBox* MovieExtendsBox::forTrack(uint32_t trackId) const {
  const TrackExtendsBox* found = nullptr;
  for (const TrackExtendsBox* trex : trackExtends_) {
    if (trex->trackId() == trackId) found = trex;
  }
  return found;
}

std::span<const ChildRule> MovieFragmentBox::rules() const { return kMovieFragmentRules; }
const MovieFragmentHeaderBox* MovieFragmentBox::header() const {
  return as<MovieFragmentHeaderBox>(reference(kMovieFragmentHeader));
}
void MovieFragmentBox::addListed(Box* child) {
  trackFragments_.push_back(static_cast<const TrackFragmentBox*>(child));
}

std::span<const ChildRule> TrackFragmentBox::rules() const { return kTrackFragmentRules; }
const TrackFragmentHeaderBox* TrackFragmentBox::header() const {
  return as<TrackFragmentHeaderBox>(reference(kTrackFragmentHeader));
}
const TrackFragmentDecodeTimeBox* TrackFragmentBox::decodeTime() const {
  return as<TrackFragmentDecodeTimeBox>(reference(kTrackFragmentDecodeTime));
}
void TrackFragmentBox::addListed(Box* child) { runs_.push_back(static_cast<const TrackRunBox*>(child)); }

}  // namespace mp4demux
