#include "boxes/container_boxes.h"

#include <algorithm>

#include "boxes/fragment_boxes.h"
#include "boxes/header_boxes.h"
#include "boxes/sample_description.h"
#include "boxes/sample_table_boxes.h"
#include "boxes/uuid_box.h"
#include "io/fourcc.h"

namespace mp4demux {

// ---- The acceptance tables: {child type, how it is made, which reference it fills}. Every type
// not listed ('udta', 'meta', 'hmhd', 'stz2', ...) is passed over. Containers only accept
// containers of a deeper level, so the nesting a file can drive is bounded by these tables.

namespace {

// 'mvex' only with the fragments read option (MovieBox::addChild).
enum MovieRef { kMovieHeader, kMovieIods, kMovieUuid, kMovieExtends };
constexpr ChildRule kMovieRules[] = {
    {fourcc("mvhd"), &makeChild<MovieHeaderBox>, kMovieHeader},
    {fourcc("iods"), &makeChild<ObjectDescriptorBox>, kMovieIods},
    {fourcc("trak"), &makeChild<TrackBox>, ChildRule::kTrackList},
    {fourcc("uuid"), &makeChild<UuidBox>, kMovieUuid},
    {fourcc("mvex"), &makeChild<MovieExtendsBox>, kMovieExtends},
};

enum TrackRef { kTrackHeader, kTrackEdit, kTrackReference, kTrackMedia, kTrackUuid };
constexpr ChildRule kTrackRules[] = {
    {fourcc("tkhd"), &makeChild<TrackHeaderBox>, kTrackHeader},
    {fourcc("edts"), &makeChild<EditBox>, kTrackEdit},
    {fourcc("tref"), &makeChild<TrackReferenceBox>, kTrackReference},
    {fourcc("mdia"), &makeChild<MediaBox>, kTrackMedia},
    {fourcc("uuid"), &makeChild<UuidBox>, kTrackUuid},
};

enum EditRef { kEditList };
constexpr ChildRule kEditRules[] = {
    {fourcc("elst"), &makeChild<EditListBox>, kEditList},
};

constexpr ChildRule kTrackReferenceRules[] = {
    {fourcc("mpod"), &makeChild<TrackReferenceTypeBox>, ChildRule::kChildrenOnly},
    {fourcc("sync"), &makeChild<TrackReferenceTypeBox>, ChildRule::kChildrenOnly},
};

enum MediaRef { kMediaHeader, kMediaHandler, kMediaInformation };
constexpr ChildRule kMediaRules[] = {
    {fourcc("mdhd"), &makeChild<MediaHeaderBox>, kMediaHeader},
    {fourcc("hdlr"), &makeChild<HandlerBox>, kMediaHandler},
    {fourcc("minf"), &makeChild<MediaInformationBox>, kMediaInformation},
};

// The three media header types share one reference.
enum MediaInformationRef { kMinfMediaHeader, kMinfDataInformation, kMinfSampleTable };
constexpr ChildRule kMediaInformationRules[] = {
    {fourcc("vmhd"), &makeChild<MediaTypeHeaderBox>, kMinfMediaHeader},
    {fourcc("smhd"), &makeChild<MediaTypeHeaderBox>, kMinfMediaHeader},
    {fourcc("nmhd"), &makeChild<MediaTypeHeaderBox>, kMinfMediaHeader},
    // QuickTime's generic media header (text tracks) and the subtitle media header (ISO/IEC
    // 14496-12 12.6.2): tracks of kinds whose entries have no fields beyond SampleEntry.
    {fourcc("gmhd"), &makeChild<MediaTypeHeaderBox>, kMinfMediaHeader},
    {fourcc("sthd"), &makeChild<MediaTypeHeaderBox>, kMinfMediaHeader},
    {fourcc("dinf"), &makeChild<DataInformationBox>, kMinfDataInformation},
    {fourcc("stbl"), &makeChild<SampleTableBox>, kMinfSampleTable},
};

enum DataInformationRef { kDataReference };
constexpr ChildRule kDataInformationRules[] = {
    {fourcc("dref"), &makeChild<DataReferenceBox>, kDataReference},
};

// 'stco' and 'co64' share one reference.
enum SampleTableRef {
  kStsd, kStts, kStss, kStsc, kStsz, kCtts, kSdtp, kChunkOffset
};
constexpr ChildRule kSampleTableRules[] = {
    {fourcc("stsd"), &makeChild<SampleDescriptionBox>, kStsd},
    {fourcc("stts"), &makeChild<TimeToSampleBox>, kStts},
    {fourcc("stss"), &makeChild<SyncSampleBox>, kStss},
    {fourcc("stsc"), &makeChild<SampleToChunkBox>, kStsc},
    {fourcc("stsz"), &makeChild<SampleSizeBox>, kStsz},
    {fourcc("ctts"), &makeChild<CompositionOffsetBox>, kCtts},
    {fourcc("sdtp"), &makeChild<SampleDependencyTypeBox>, kSdtp},
    {fourcc("stco"), &makeChild<ChunkOffsetBox>, kChunkOffset},
    {fourcc("co64"), &makeChild<ChunkOffsetBox>, kChunkOffset},
};
static_assert(kChunkOffset < ContainerBox::kMaxReferences);

template <typename T>
const T* as(Box* b) {
  return static_cast<const T*>(b);
}

}  // namespace

// ---- ContainerBox

Result ContainerBox::readPayload(ByteStream& s) {
  stream_ = &s;
  Result result = Result::kOk;
  while (bytesRead() < size() && !isError(result)) {
    // Fewer bytes left than a header takes cannot hold a child: reading one would leave the box.
    if (remaining() < 8) return Result::kMalformed;
    const uint64_t childStart = s.position();
    BoxHeader header;
    const Result r = header.read(s);
    // A 64-bit size or an extended type that runs into this container's end: the header itself
    // leaves the box (the data goes on, so the end it met is the container's).
    if (r == Result::kEndOfData && s.windowEndsBeforeData()) return Result::kMalformed;
    if (r != Result::kOk) return r;
    // A child that cannot hold its own header, or that claims more than is left of this box,
    // leaves the loop no sound way to continue: moving on by its size would go backwards against
    // the stream or past this box's end. Both end the read as a malformed header.
    if (!header.sizeCoversHeader() || header.size() > remaining()) return Result::kMalformed;
    pending_ = &header;
    result = addChild(header.type);
    if (result == Result::kNotAccepted) result = skipChild();
    pending_ = nullptr;
    // Children are read back to back; the container moves on by the declared size.
    addBytesRead(header.size());
    // Every child read leaves the stream at its end (Box::read) unless the data ended inside it:
    // then no sibling can follow, and the read ends with 30 rather than taking bytes of the cut
    // child for the next header.
    if (!isError(result) && s.position() != childStart + header.size()) return Result::kEndOfData;
  }
  return result;
}

void ContainerBox::replaceReferenced(int index) {
  Box*& ref = references_[static_cast<size_t>(index)];
  if (ref == nullptr) return;
  const auto it = std::find_if(children_.begin(), children_.end(),
                               [&](const std::unique_ptr<Box>& c) { return c.get() == ref; });
  if (it != children_.end()) children_.erase(it);
  ref = nullptr;
}

Result ContainerBox::addChild(uint32_t type) {
  const std::span<const ChildRule> table = rules();
  const auto rule = std::find_if(table.begin(), table.end(), [&](const ChildRule& r) { return r.type == type; });
  if (rule == table.end() || pending_ == nullptr) return Result::kNotAccepted;

  // The last of several children of one type is the one that counts.
  if (rule->reference >= 0) replaceReferenced(rule->reference);
  std::unique_ptr<Box> child = rule->make(*pending_);
  if (!child) return Result::kNoMemory;
  const Result r = child->read(*stream_);
  if (isError(r)) return r;  // the child is destroyed, the reference stays empty

  Box* raw = child.get();
  // Most containers hold a handful of children: one allocation instead of three doublings.
  if (children_.capacity() == 0) children_.reserve(4);
  children_.push_back(std::move(child));
  if (rule->reference >= 0) {
    references_[static_cast<size_t>(rule->reference)] = raw;
  } else if (rule->reference == ChildRule::kTrackList) {
    addTrack(raw);
  } else if (rule->reference == ChildRule::kList) {
    addListed(raw);
  }
  return r;
}

Result ContainerBox::skipChild() {
  if (pending_ == nullptr) return Result::kInvalidArgument;
  SkippedBox skipped(*pending_);
  return skipped.read(*stream_);
}

// ---- MovieBox

std::span<const ChildRule> MovieBox::rules() const { return kMovieRules; }
const MovieHeaderBox* MovieBox::header() const { return as<MovieHeaderBox>(reference(kMovieHeader)); }
const ObjectDescriptorBox* MovieBox::objectDescriptor() const {
  return as<ObjectDescriptorBox>(reference(kMovieIods));
}
const UuidBox* MovieBox::uuid() const { return as<UuidBox>(reference(kMovieUuid)); }
const MovieExtendsBox* MovieBox::movieExtends() const {
  return as<MovieExtendsBox>(reference(kMovieExtends));
}

Result MovieBox::readPayload(ByteStream& s) {
  fragments_ = s.readOptions().fragments;
  return ContainerBox::readPayload(s);
}

Result MovieBox::addChild(uint32_t type) {
  // Without fragments the movie reads as if 'mvex' were not in its table, so that a file's
  // fragment defaults can never change how its 'moov' samples open.
  if (type == fourcc("mvex") && !fragments_) return Result::kNotAccepted;
  return ContainerBox::addChild(type);
}

void MovieBox::addTrack(Box* track) {
  tracks_.push_back(static_cast<TrackBox*>(track));
  if (tracks_.size() == 1) cursor_ = 0;
}

const TrackBox* MovieBox::firstTrack() {
  cursor_ = 0;
  return tracks_.empty() ? nullptr : tracks_[0];
}

const TrackBox* MovieBox::nextTrack() {
  if (cursor_ < tracks_.size()) ++cursor_;
  return cursor_ < tracks_.size() ? tracks_[cursor_] : nullptr;
}

// ---- TrackBox, EditBox, TrackReferenceBox, MediaBox, DataInformationBox

std::span<const ChildRule> TrackBox::rules() const { return kTrackRules; }
const TrackHeaderBox* TrackBox::trackHeader() const { return as<TrackHeaderBox>(reference(kTrackHeader)); }
const EditBox* TrackBox::edit() const { return as<EditBox>(reference(kTrackEdit)); }
const TrackReferenceBox* TrackBox::trackReference() const {
  return as<TrackReferenceBox>(reference(kTrackReference));
}
const MediaBox* TrackBox::media() const { return as<MediaBox>(reference(kTrackMedia)); }
const UuidBox* TrackBox::uuid() const { return as<UuidBox>(reference(kTrackUuid)); }

std::span<const ChildRule> EditBox::rules() const { return kEditRules; }
const EditListBox* EditBox::editList() const { return as<EditListBox>(reference(kEditList)); }

std::span<const ChildRule> TrackReferenceBox::rules() const { return kTrackReferenceRules; }

std::span<const ChildRule> MediaBox::rules() const { return kMediaRules; }
const MediaHeaderBox* MediaBox::mediaHeader() const { return as<MediaHeaderBox>(reference(kMediaHeader)); }
const HandlerBox* MediaBox::handler() const { return as<HandlerBox>(reference(kMediaHandler)); }
const MediaInformationBox* MediaBox::mediaInformation() const {
  return as<MediaInformationBox>(reference(kMediaInformation));
}

std::span<const ChildRule> DataInformationBox::rules() const { return kDataInformationRules; }
const DataReferenceBox* DataInformationBox::dataReference() const {
  return as<DataReferenceBox>(reference(kDataReference));
}

// ---- MediaInformationBox

std::span<const ChildRule> MediaInformationBox::rules() const { return kMediaInformationRules; }
const MediaTypeHeaderBox* MediaInformationBox::mediaTypeHeader() const {
  return as<MediaTypeHeaderBox>(reference(kMinfMediaHeader));
}
const DataInformationBox* MediaInformationBox::dataInformation() const {
  return as<DataInformationBox>(reference(kMinfDataInformation));
}
const SampleTableBox* MediaInformationBox::sampleTable() const {
  return as<SampleTableBox>(reference(kMinfSampleTable));
}

uint32_t MediaInformationBox::mediaKindOf(uint32_t mediaHeaderType) {
  if (mediaHeaderType == fourcc("vmhd")) return fourcc("vide");
  if (mediaHeaderType == fourcc("smhd")) return fourcc("soun");
  if (mediaHeaderType == fourcc("nmhd") || mediaHeaderType == fourcc("gmhd") ||
      mediaHeaderType == fourcc("sthd"))
    return fourcc("odsm");
  return 0;
}

Result MediaInformationBox::addChild(uint32_t type) {
  const Result r = ContainerBox::addChild(type);
  if (isError(r) || r == Result::kNotAccepted) return r;
  // The sample entries can be parsed once both the media kind and the sample table are known:
  // when the second of the two arrives, or a replacement of either.
  const bool trigger = type == fourcc("stbl") || mediaKindOf(type) != 0;
  Box* header = reference(kMinfMediaHeader);
  Box* table = reference(kMinfSampleTable);
  if (!trigger || header == nullptr || table == nullptr) return r;
  return static_cast<SampleTableBox*>(table)->parseSampleEntries(mediaKindOf(header->type()));
}

// ---- SampleTableBox

std::span<const ChildRule> SampleTableBox::rules() const { return kSampleTableRules; }
const SampleDescriptionBox* SampleTableBox::sampleDescription() const {
  return as<SampleDescriptionBox>(reference(kStsd));
}
const TimeToSampleBox* SampleTableBox::timeToSample() const { return as<TimeToSampleBox>(reference(kStts)); }
const SyncSampleBox* SampleTableBox::syncSample() const { return as<SyncSampleBox>(reference(kStss)); }
const SampleToChunkBox* SampleTableBox::sampleToChunk() const { return as<SampleToChunkBox>(reference(kStsc)); }
const SampleSizeBox* SampleTableBox::sampleSize() const { return as<SampleSizeBox>(reference(kStsz)); }
const CompositionOffsetBox* SampleTableBox::compositionOffset() const {
  return as<CompositionOffsetBox>(reference(kCtts));
}
const SampleDependencyTypeBox* SampleTableBox::sampleDependency() const {
  return as<SampleDependencyTypeBox>(reference(kSdtp));
}
const ChunkOffsetBox* SampleTableBox::chunkOffset() const { return as<ChunkOffsetBox>(reference(kChunkOffset)); }

Result SampleTableBox::parseSampleEntries(uint32_t mediaKind) {
  Box* stsd = reference(kStsd);
  if (stsd == nullptr) return Result::kNoMemory;  // a required part is missing
  return static_cast<SampleDescriptionBox*>(stsd)->parseEntries(mediaKind);
}

}  // namespace mp4demux
