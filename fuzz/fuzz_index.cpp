// Fuzz target: the sample index. The input (less its last byte, the control byte) is walked like
// a file's top level; the last movie box read is kept, the media data box's offset and size are
// noted, and then the track accessors are asked of every trak and buildSampleIndex is run with a
// host allocator that caps memory (256 MB live, optionally failing one chosen call).
//
// Checked: the index and its summary agree (entry count, track ids, byte totals), the packed index
// gives back every entry as the build made it (field by field), every index allocation is released through the callbacks, no allocation is larger than the input can justify
// (see TrackingAllocator::limitForInput), and nothing is read outside the tables. Without a failing
// allocation, the index is built a second time through the sample-table lookups alone (no pass in
// order) and must come out the same, field by field, with the same summaries, positions and result;
// the survey must give those summaries, positions and result too.
//
// Control byte: bit 0 -> read option keepAvcFrameRate, bit 1 -> avcConfigStartCodes, bits 2-7:
// the allocation call that fails (0 = none).
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>

#include "boxes/box.h"
#include "boxes/container_boxes.h"
#include "boxes/sample_description.h"
#include "engine/engine_types.h"
#include "engine/index_store.h"
#include "engine/sample_index.h"
#include "engine/track_accessors.h"
#include "fuzz_support.h"
#include "io/byte_stream.h"
#include "io/fourcc.h"

namespace mp4demux {
namespace {

using fuzz::TrackingAllocator;

struct TopLevel {
  std::unique_ptr<MovieBox> movie;
  uint64_t mediaDataOffset = 0;
  uint64_t mediaDataSize = 0;
};

void readTopLevel(ByteStream& s, TopLevel& out) {
  for (int boxes = 0; boxes < 100000; ++boxes) {
    BoxHeader header;
    if (header.read(s) != Result::kOk) return;
    Result r = Result::kOk;
    if (header.type == fourcc("moov")) {
      std::unique_ptr<MovieBox> movie(new (std::nothrow) MovieBox(header));
      if (!movie) return;
      r = movie->read(s);
      out.movie = std::move(movie);  // a later movie box replaces an earlier one
    } else {
      PayloadBox box(header);
      if (header.type == fourcc("mdat")) {
        out.mediaDataOffset = s.position();
        out.mediaDataSize = box.payloadSize();
      }
      r = box.read(s);
    }
    if (r != Result::kOk) return;
  }
}

uint32_t askAccessors(const TrackBox& trak) {
  uint32_t sum = trackHandlerType(trak) + trackIdOf(trak) + trackSampleCount(trak) +
                 trackChunkCount(trak) + trackTimescale(trak) + (trackIsPcm(trak) ? 1u : 0u);
  const std::span<const uint8_t> config = trackDecoderConfig(trak);
  sum += fuzz::touch(config.data(), config.size());
  const SampleTableBox* stbl = trackSampleTable(trak);
  const uint32_t descriptions =
      stbl != nullptr && stbl->sampleDescription() != nullptr
          ? static_cast<uint32_t>(stbl->sampleDescription()->entries().size())
          : 0;
  for (uint32_t n = 0; n <= descriptions + 1; ++n) {
    const SampleDescriptionEntry* e = trackSampleDescription(trak, n);
    MD_FUZZ_CHECK((e != nullptr) == (n >= 1 && n <= descriptions),
                  "sample description %u of %u gives %p", n, descriptions, static_cast<const void*>(e));
    if (e != nullptr) sum += e->format;
  }
  return sum;
}

void checkIndex(const SampleIndex& index, const MovieInfo& info) {
  MD_FUZZ_CHECK(info.totalSamples == index.count, "summary counts %u samples, index holds %u",
                info.totalSamples, index.count);
  MD_FUZZ_CHECK(index.count == 0 || index.blocks != nullptr, "index of %u entries without blocks",
                index.count);
  const uint32_t summaries = info.trackCount < kMaxTracks ? info.trackCount : kMaxTracks;
  uint64_t entryBytes = 0;
  for (uint32_t i = 0; i < index.count; ++i) {
    const SampleEntry e = index[i];
    entryBytes += e.size;
    bool known = false;
    for (uint32_t t = 0; t < summaries && !known; ++t) known = info.summaries[t].trackId == e.trackId;
    MD_FUZZ_CHECK(known, "index entry %u belongs to track %u, which has no summary", i, e.trackId);
    MD_FUZZ_CHECK(e.isSync <= 1, "index entry %u has sync flag %u", i, e.isSync);
  }
  uint64_t summaryBytes = 0;
  for (uint32_t t = 0; t < summaries; ++t) summaryBytes += info.summaries[t].totalBytes;
  MD_FUZZ_CHECK(entryBytes == summaryBytes, "entries hold %llu bytes, the summaries %llu",
                static_cast<unsigned long long>(entryBytes), static_cast<unsigned long long>(summaryBytes));
  for (uint32_t t = summaries; t < kMaxTracks; ++t) {
    MD_FUZZ_CHECK(info.summaries[t].trackId == 0 && info.summaries[t].sampleCount == 0,
                  "summary %u beyond the %u traks is not empty", t, summaries);
  }
}

// A digest of everything a build gives: the result, every field of every entry, the summaries
// and the positions.
class Digest {
 public:
  template <typename T>
  void add(T v) {
    const auto* b = reinterpret_cast<const uint8_t*>(&v);
    for (size_t i = 0; i < sizeof v; ++i) h_ = (h_ ^ b[i]) * 1099511628211ull;
  }
  uint64_t value() const { return h_; }

 private:
  uint64_t h_ = 1469598103934665603ull;
};

uint64_t digestOf(Result r, const SampleIndex& index, const MovieInfo& info,
                  const TrackPosition (&pos)[kMaxTracks]) {
  Digest d;
  d.add(static_cast<int>(r));
  d.add(index.count);
  for (uint32_t i = 0; i < index.count; ++i) {
    const SampleEntry e = index[i];
    d.add(e.offset), d.add(e.syncOffset), d.add(e.decodeTime), d.add(e.compOffset), d.add(e.duration);
    d.add(e.trackId), d.add(e.decodeIndex), d.add(e.displayIndex), d.add(e.size), d.add(e.isSync);
  }
  d.add(info.totalSamples), d.add(info.duration), d.add(info.dataEnd), d.add(info.trackCount);
  for (uint32_t t = 0; t < info.trackCount && t < kMaxTracks; ++t) {
    const TrackSummary& x = info.summaries[t];
    d.add(x.trackId), d.add(x.sampleCount), d.add(x.totalBytes), d.add(x.timescale);
    d.add(x.durationUnits), d.add(x.initialDelay), d.add(x.sampleEntryType);
    d.add(pos[t].lowestOffset), d.add(pos[t].firstIndex), d.add(pos[t].lastIndex), d.add(pos[t].empty);
  }
  return d.value();
}

}  // namespace
}  // namespace mp4demux

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mp4demux;
  const fuzz::Split in(data, size, 1);
  const uint8_t control = in.control[0];
  if (in.payloadSize == 0) return 0;

  TopLevel top;
  {
    ByteStream s;
    if (isError(s.openMemory(in.payload, in.payloadSize))) return 0;
    s.setReadOptions(
        BoxReadOptions{.keepAvcFrameRate = (control & 1) != 0, .avcConfigStartCodes = (control & 2) != 0});
    readTopLevel(s, top);
  }
  if (top.movie) {
    volatile uint32_t sum = 0;
    for (const TrackBox* trak : top.movie->tracks()) sum = sum + askAccessors(*trak);
    (void)sum;

    TrackingAllocator allocator(control >> 2);
    allocator.setRequestLimit(TrackingAllocator::limitForInput(in.payloadSize));
    HostCallbacks cb;
    cb.userData = &allocator;
    cb.allocate = &TrackingAllocator::allocateThunk;
    cb.free = &TrackingAllocator::releaseThunk;

    SampleIndex index;
    auto info = std::make_unique<MovieInfo>();
    auto positions = std::make_unique<TrackPosition[]>(kMaxTracks);
    TrackPosition(&pos)[kMaxTracks] = *reinterpret_cast<TrackPosition(*)[kMaxTracks]>(positions.get());
    IndexOptions options;
    IndexOptions::Reference made;
    options.reference = &made;
    const Result r = buildSampleIndex(*top.movie, cb, top.mediaDataOffset, top.mediaDataSize, index,
                                      *info, pos, 0, options);
    if (r == Result::kOk) checkIndex(index, *info);
    // The packed index gives back every entry as it was made.
    MD_FUZZ_CHECK(index.count == 0 || index.count == made.count, "index of %u entries, %u made",
                  index.count, made.count);
    for (uint32_t i = 0; i < index.count; ++i) {
      const SampleEntry e = index[i];
      const SampleEntry& m = made.entries[i];
      MD_FUZZ_CHECK(e == m, "entry %u comes back changed from the packed index", i);
    }
    cb.free(cb.userData, made.entries);
    const uint64_t built = digestOf(r, index, *info, pos);
    const uint64_t builtSummaries = digestOf(r, SampleIndex{}, *info, pos);
    releaseSampleIndex(index, cb);
    MD_FUZZ_CHECK(index.count == 0 && index.owned == nullptr, "released index keeps %u entries",
                  index.count);
    allocator.checkNothingLive("after releaseSampleIndex");
    if ((control >> 2) == 0) {
      IndexOptions reference;
      reference.lookupsOnly = true;
      const Result again = buildSampleIndex(*top.movie, cb, top.mediaDataOffset, top.mediaDataSize, index,
                                            *info, pos, 0, reference);
      MD_FUZZ_CHECK(digestOf(again, index, *info, pos) == built,
                    "the lookups alone give another index (result %d, %u entries; first %d)",
                    static_cast<int>(again), index.count, static_cast<int>(r));
      releaseSampleIndex(index, cb);
      allocator.checkNothingLive("after the second build");
    }
    // The survey gives the build's summaries, positions and result, allocating nothing through the
    // callbacks, with the pass in order and without.
    for (const bool lookupsOnly : {false, true}) {
      IndexOptions plain;
      plain.lookupsOnly = lookupsOnly;
      const Result surveyed = surveySampleIndex(*top.movie, top.mediaDataOffset, top.mediaDataSize, *info, pos, 0, plain);
      allocator.checkNothingLive("after the survey");
      // An allocation refused to the build (and nothing else) may end it early.
      if ((control >> 2) == 0 || r != Result::kNoMemory)
        MD_FUZZ_CHECK(digestOf(surveyed, SampleIndex{}, *info, pos) == builtSummaries,
                      "the survey gives other summaries (result %d, %u samples; the build %d)",
                      static_cast<int>(surveyed), info->totalSamples, static_cast<int>(r));
    }
  }
  return 0;
}
