// Container boxes (ISO/IEC 14496-12 8.1 to 8.7): the child loop, the acceptance table of each
// container, and the references through which the engine reaches movie -> tracks -> media ->
// media information -> sample table -> the sample table boxes.
//
// A container owns its children (children()); every typed reference and the track list point into
// that list and do not own. Everything lives until the container is destroyed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "boxes/box.h"

namespace mp4demux {

class MovieHeaderBox;
class ObjectDescriptorBox;
class UuidBox;
class TrackHeaderBox;
class EditListBox;
class MediaHeaderBox;
class HandlerBox;
class MediaTypeHeaderBox;
class DataReferenceBox;
class SampleDescriptionBox;
class TimeToSampleBox;
class SyncSampleBox;
class SampleToChunkBox;
class SampleSizeBox;
class CompositionOffsetBox;
class SampleDependencyTypeBox;
class ChunkOffsetBox;
class MovieExtendsBox;

using MakeChildFn = std::unique_ptr<Box> (*)(const BoxHeader& header);

// One line of a container's acceptance table: a child type, how its object is made, and which
// reference it fills (an index into the container's references, or one of the two markers).
struct ChildRule {
  static constexpr int kChildrenOnly = -1;  // kept in the children list, no reference
  static constexpr int kTrackList = -2;     // appended to the movie's track list
  static constexpr int kList = -3;          // appended to the container's own list (addListed)

  uint32_t type;
  MakeChildFn make;
  int reference;
};

// Allocation that reports failure as a null result instead of throwing.
template <typename T>
std::unique_ptr<Box> makeChild(const BoxHeader& header) {
  return std::unique_ptr<Box>(new (std::nothrow) T(header));
}

class ContainerBox : public Box {
 public:
  static constexpr size_t kMaxReferences = 8;

  // The acceptance step for the pending header: makes, reads and stores an accepted child
  // (replacing an earlier child of the same reference); -26 and nothing done for any other type.
  virtual Result addChild(uint32_t type);
  // Passes over the child whose header is pending.
  Result skipChild();

  const std::vector<std::unique_ptr<Box>>& children() const { return children_; }

 protected:
  explicit ContainerBox(const BoxHeader& header) : Box(header) {}

  // Reads the children back to back until the declared size is reached. 0, the last child's 30,
  // or the first negative code. A child header that does not fit in what is left of this
  // container, whose size cannot hold the header itself, or that claims more than is left, ends
  // the read with -28: the loop could not move on by it without going backwards or leaving its
  // own box.
  Result readPayload(ByteStream& s) override;

  virtual std::span<const ChildRule> rules() const = 0;
  // Called for each child accepted under ChildRule::kTrackList.
  virtual void addTrack(Box* /*track*/) {}
  // Called for each child accepted under ChildRule::kList.
  virtual void addListed(Box* /*child*/) {}

  Box* reference(int index) const { return references_[static_cast<size_t>(index)]; }

 private:
  // Destroys the child a reference points to and empties the reference.
  void replaceReferenced(int index);

  ByteStream* stream_ = nullptr;            // the stream being read; not owned
  const BoxHeader* pending_ = nullptr;      // header of the child being handled, inside read() only
  std::vector<std::unique_ptr<Box>> children_;
  std::array<Box*, kMaxReferences> references_{};
};

class TrackBox;

// 'moov'. 'mvex' is read only when the stream's read options ask for fragments; otherwise it is
// passed over like any type the table does not list.
class MovieBox : public ContainerBox {
 public:
  explicit MovieBox(const BoxHeader& header) : ContainerBox(header) {}

  Result addChild(uint32_t type) override;

  const MovieHeaderBox* header() const;
  const ObjectDescriptorBox* objectDescriptor() const;
  const UuidBox* uuid() const;
  const MovieExtendsBox* movieExtends() const;
  // Every 'trak' in file order.
  const std::vector<TrackBox*>& tracks() const { return tracks_; }

  // The track cursor: set to the first track when it arrives; first/next step through the list
  // and give null past its end.
  const TrackBox* firstTrack();
  const TrackBox* nextTrack();
  size_t trackCursor() const { return cursor_; }

 protected:
  Result readPayload(ByteStream& s) override;
  std::span<const ChildRule> rules() const override;
  void addTrack(Box* track) override;

 private:
  std::vector<TrackBox*> tracks_;  // non-owning
  size_t cursor_ = 0;
  bool fragments_ = false;  // the read options of the stream being read ask for 'mvex'
};

class EditBox;
class TrackReferenceBox;
class MediaBox;

// 'trak'.
class TrackBox : public ContainerBox {
 public:
  explicit TrackBox(const BoxHeader& header) : ContainerBox(header) {}

  const TrackHeaderBox* trackHeader() const;
  const EditBox* edit() const;
  const TrackReferenceBox* trackReference() const;
  const MediaBox* media() const;
  const UuidBox* uuid() const;

 protected:
  std::span<const ChildRule> rules() const override;
};

// 'edts'.
class EditBox : public ContainerBox {
 public:
  explicit EditBox(const BoxHeader& header) : ContainerBox(header) {}
  const EditListBox* editList() const;

 protected:
  std::span<const ChildRule> rules() const override;
};

// 'tref': 'mpod' and 'sync' children, any number, kept only in the children list.
class TrackReferenceBox : public ContainerBox {
 public:
  explicit TrackReferenceBox(const BoxHeader& header) : ContainerBox(header) {}

 protected:
  std::span<const ChildRule> rules() const override;
};

class MediaInformationBox;

// 'mdia'.
class MediaBox : public ContainerBox {
 public:
  explicit MediaBox(const BoxHeader& header) : ContainerBox(header) {}

  const MediaHeaderBox* mediaHeader() const;
  const HandlerBox* handler() const;
  const MediaInformationBox* mediaInformation() const;

 protected:
  std::span<const ChildRule> rules() const override;
};

class DataInformationBox;
class SampleTableBox;

// 'minf'. When both the media header ('vmhd', 'smhd' or 'nmhd') and the 'stbl' are present, the
// arrival of the second (or of a replacement of either) parses the sample entries with the media
// kind of the header; that parse's result becomes the result of the step.
class MediaInformationBox : public ContainerBox {
 public:
  explicit MediaInformationBox(const BoxHeader& header) : ContainerBox(header) {}

  Result addChild(uint32_t type) override;

  const MediaTypeHeaderBox* mediaTypeHeader() const;
  const DataInformationBox* dataInformation() const;
  const SampleTableBox* sampleTable() const;

  // 'vide', 'soun' or 'odsm' for the three media header types; 0 for any other type.
  static uint32_t mediaKindOf(uint32_t mediaHeaderType);

 protected:
  std::span<const ChildRule> rules() const override;
};

// 'dinf'.
class DataInformationBox : public ContainerBox {
 public:
  explicit DataInformationBox(const BoxHeader& header) : ContainerBox(header) {}
  const DataReferenceBox* dataReference() const;

 protected:
  std::span<const ChildRule> rules() const override;
};

// 'stbl'. 'stco' and 'co64' share the chunk offset reference.
class SampleTableBox : public ContainerBox {
 public:
  explicit SampleTableBox(const BoxHeader& header) : ContainerBox(header) {}

  const SampleDescriptionBox* sampleDescription() const;
  const TimeToSampleBox* timeToSample() const;
  const SyncSampleBox* syncSample() const;
  const SampleToChunkBox* sampleToChunk() const;
  const SampleSizeBox* sampleSize() const;
  const CompositionOffsetBox* compositionOffset() const;
  const SampleDependencyTypeBox* sampleDependency() const;
  const ChunkOffsetBox* chunkOffset() const;

  // The 'stsd' child's parseEntries(mediaKind); -29 without an 'stsd' child.
  Result parseSampleEntries(uint32_t mediaKind);

 protected:
  std::span<const ChildRule> rules() const override;
};

}  // namespace mp4demux
