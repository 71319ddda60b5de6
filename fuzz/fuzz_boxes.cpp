// Fuzz target: the box tree alone. The input (less its last byte, the control byte) is read from a
// memory ByteStream with a top-level loop like the movie reader's; every movie box is read whole
// and then walked: every reference, every table entry and every configuration byte is read back,
// so that a table shorter than its announced count or a dangling reference shows up under
// AddressSanitizer. Every top-level box that is read without failing must leave the stream at
// its end (or at the end of the data).
//
// Control byte: bits 0-2 -> the stream's read options (keepAvcFrameRate, avcConfigStartCodes,
// sdtpHasCount), bit 3 -> parse the sample entries of every track again as 'vide' and 'soun'.
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "boxes/box.h"
#include "boxes/container_boxes.h"
#include "boxes/header_boxes.h"
#include "boxes/sample_description.h"
#include "boxes/sample_table_boxes.h"
#include "boxes/uuid_box.h"
#include "fuzz_support.h"
#include "io/byte_stream.h"
#include "io/fourcc.h"

namespace mp4demux {
namespace {

using fuzz::touch;

uint32_t walkEntry(const SampleDescriptionEntry& e) {
  return e.format ^ e.entrySize ^ e.channelCount ^ e.sampleSize ^ e.objectTypeIndication ^
         touch(e.compressorName, sizeof(e.compressorName));
}

uint32_t walkDescriptions(const SampleDescriptionBox& stsd) {
  uint32_t sum = touch(stsd.payload().data(), stsd.payload().size());
  sum += touch(stsd.configBytes().data(), stsd.configBytes().size());
  const auto& entries = stsd.entries();
  for (const auto& e : entries) {
    MD_FUZZ_CHECK(e != nullptr, "null sample description entry");
    sum += walkEntry(*e);
  }
  for (uint32_t n = 0; n <= entries.size() + 1; ++n) {
    const SampleDescriptionEntry* e = stsd.entry(n);
    MD_FUZZ_CHECK((e != nullptr) == (n >= 1 && n <= entries.size()),
                  "entry(%u) of %zu entries gives %p", n, entries.size(),
                  static_cast<const void*>(e));
  }
  if (const ESDescriptorBox* esds = stsd.esDescriptor())
    sum += touch(esds->configBytes().data(), esds->configBytes().size());
  if (const H263ConfigBox* d263 = stsd.h263Config())
    sum += touch(d263->configBytes().data(), d263->configBytes().size());
  if (const AMRConfigBox* damr = stsd.amrConfig())
    sum += touch(damr->configBytes().data(), damr->configBytes().size());
  if (const AVCConfigurationBox* avcC = stsd.avcConfig())
    sum += touch(avcC->configBytes().data(), avcC->configBytes().size()) + avcC->frameRateMilli();
  if (const JP2HeaderBox* jp2h = stsd.jp2Header()) {
    if (const ImageHeaderBox* ihdr = jp2h->imageHeader()) sum += ihdr->width() + ihdr->height();
  }
  return sum;
}

uint32_t walkSampleTable(const SampleTableBox& stbl) {
  uint32_t sum = 0;
  if (const SampleDescriptionBox* stsd = stbl.sampleDescription()) sum += walkDescriptions(*stsd);
  if (const TimeToSampleBox* stts = stbl.timeToSample()) {
    for (const auto& e : stts->entries()) sum += e.sampleCount + e.sampleDelta;
  }
  if (const CompositionOffsetBox* ctts = stbl.compositionOffset()) {
    for (const auto& e : ctts->entries()) sum += e.sampleCount + e.sampleOffset;
  }
  if (const SampleToChunkBox* stsc = stbl.sampleToChunk()) {
    MD_FUZZ_CHECK(stsc->runs().size() <= stsc->entryCount(), "stsc holds %zu runs of %u entries",
                  stsc->runs().size(), stsc->entryCount());
    for (const auto& r : stsc->runs()) sum += r.firstChunk + r.samplesPerChunk + r.descriptionIndex + r.firstSample;
  }
  if (const SampleSizeBox* stsz = stbl.sampleSize()) {
    for (uint32_t v : stsz->sizes()) sum += v;
    sum += stsz->sampleSize();
  }
  if (const ChunkOffsetBox* stco = stbl.chunkOffset()) {
    for (uint32_t v : stco->offsets32()) sum += v;
    for (uint64_t v : stco->offsets64()) sum += static_cast<uint32_t>(v);
    // offset() answers 0 outside 1..entryCount; probe both ends and one past them.
    const uint32_t n = stco->entryCount();
    sum += static_cast<uint32_t>(stco->offset(0) + stco->offset(1) + stco->offset(n) + stco->offset(n + 1));
    MD_FUZZ_CHECK(stco->offset(0) == 0, "chunk offset 0 is not 0");
  }
  if (const SyncSampleBox* stss = stbl.syncSample()) {
    for (uint32_t v : stss->entries()) sum += v;
  }
  if (const SampleDependencyTypeBox* sdtp = stbl.sampleDependency()) {
    for (uint8_t v : sdtp->entries()) sum += v;
  }
  return sum;
}

uint32_t walkTrack(const TrackBox& trak) {
  uint32_t sum = 0;
  if (const TrackHeaderBox* tkhd = trak.trackHeader()) sum += tkhd->trackId() + tkhd->width();
  if (const EditBox* edts = trak.edit()) {
    if (const EditListBox* elst = edts->editList()) {
      MD_FUZZ_CHECK(elst->entries().size() <= elst->entryCount(), "elst holds more entries than stored");
      sum += touch(reinterpret_cast<const uint8_t*>(elst->entries().data()),
                   elst->entries().size_bytes());
    }
  }
  if (const TrackReferenceBox* tref = trak.trackReference()) {
    for (const auto& child : tref->children()) {
      MD_FUZZ_CHECK(child != nullptr, "null child of tref");
      if (child->type() == fourcc("mpod") || child->type() == fourcc("sync")) {
        const auto* ids = dynamic_cast<const TrackReferenceTypeBox*>(child.get());
        if (ids != nullptr) {
          for (uint32_t id : ids->trackIds()) sum += id;
        }
      }
    }
  }
  if (const MediaBox* mdia = trak.media()) {
    if (const MediaHeaderBox* mdhd = mdia->mediaHeader()) sum += mdhd->timescale();
    if (const HandlerBox* hdlr = mdia->handler()) {
      sum += hdlr->handlerType();
      if (hdlr->name() != nullptr) sum += static_cast<uint32_t>(std::strlen(hdlr->name()));
    }
    if (const MediaInformationBox* minf = mdia->mediaInformation()) {
      if (const DataInformationBox* dinf = minf->dataInformation()) {
        if (const DataReferenceBox* dref = dinf->dataReference()) {
          for (const auto& url : dref->entries()) {
            MD_FUZZ_CHECK(url != nullptr, "null dref entry");
            if (url->text() != nullptr) sum += static_cast<uint32_t>(std::strlen(url->text()));
          }
        }
      }
      if (const SampleTableBox* stbl = minf->sampleTable()) sum += walkSampleTable(*stbl);
    }
  }
  return sum;
}

uint32_t walkMovie(MovieBox& moov) {
  uint32_t sum = 0;
  if (const MovieHeaderBox* mvhd = moov.header()) sum += mvhd->timescale() + mvhd->nextTrackId();
  if (const ObjectDescriptorBox* iods = moov.objectDescriptor()) sum += iods->audioProfileLevel();
  for (const TrackBox* trak : moov.tracks()) {
    MD_FUZZ_CHECK(trak != nullptr, "null track in the movie's track list");
    sum += walkTrack(*trak);
  }
  // The cursor visits exactly the tracks of the list, in order.
  size_t visited = 0;
  for (const TrackBox* t = moov.firstTrack(); t != nullptr; t = moov.nextTrack()) {
    MD_FUZZ_CHECK(visited < moov.tracks().size() && t == moov.tracks()[visited],
                  "track cursor leaves the track list at %zu", visited);
    ++visited;
  }
  MD_FUZZ_CHECK(visited == moov.tracks().size(), "track cursor visits %zu of %zu tracks", visited,
                moov.tracks().size());
  return sum;
}

// Parses the sample entries again under other media kinds: the entries are appended, and the
// configuration boxes are replaced, which must not leave dangling references.
void reparseEntries(MovieBox& moov) {
  for (TrackBox* trak : moov.tracks()) {
    const MediaBox* mdia = trak->media();
    if (mdia == nullptr || mdia->mediaInformation() == nullptr) continue;
    auto* stbl = const_cast<SampleTableBox*>(mdia->mediaInformation()->sampleTable());
    if (stbl == nullptr) continue;
    (void)stbl->parseSampleEntries(fourcc("vide"));
    (void)stbl->parseSampleEntries(fourcc("soun"));
    (void)stbl->parseSampleEntries(fourcc("odsm"));
    (void)walkSampleTable(*stbl);
  }
}

template <typename T>
Result readAndDrop(ByteStream& s, const BoxHeader& header) {
  std::unique_ptr<T> box(new (std::nothrow) T(header));
  if (!box) return Result::kNoMemory;
  return box->read(s);
}

}  // namespace
}  // namespace mp4demux

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mp4demux;
  const fuzz::Split in(data, size, 1);
  const uint8_t control = in.control[0];

  ByteStream s;
  if (in.payloadSize == 0 || isError(s.openMemory(in.payload, in.payloadSize))) return 0;
  s.setReadOptions(BoxReadOptions{.keepAvcFrameRate = (control & 1) != 0,
                                  .avcConfigStartCodes = (control & 2) != 0,
                                  .sdtpHasCount = (control & 4) != 0});

  volatile uint32_t sink = 0;
  // Every step consumes at least a box header, so the loop ends with the data.
  for (int boxes = 0; boxes < 100000; ++boxes) {
    const uint64_t before = s.position();
    BoxHeader header;
    const Result r = header.read(s);
    if (r != Result::kOk) break;
    MD_FUZZ_CHECK(header.bytesRead >= 8 && s.position() == before + header.bytesRead,
                  "header of %llu bytes moved the stream by %llu",
                  static_cast<unsigned long long>(header.bytesRead),
                  static_cast<unsigned long long>(s.position() - before));
    Result body = Result::kOk;
    switch (header.type) {
      case fourcc("moov"): {
        std::unique_ptr<MovieBox> moov(new (std::nothrow) MovieBox(header));
        if (!moov) return 0;
        body = moov->read(s);
        sink = sink + walkMovie(*moov);
        if (control & 8) reparseEntries(*moov);
        break;
      }
      case fourcc("ftyp"):
        body = readAndDrop<FileTypeBox>(s, header);
        break;
      case fourcc("uuid"):
        body = readAndDrop<UuidBox>(s, header);
        break;
      case fourcc("mdat"):
        body = readAndDrop<MediaDataBox>(s, header);
        break;
      default:
        body = readAndDrop<SkippedBox>(s, header);
        break;
    }
    MD_FUZZ_CHECK(s.position() <= in.payloadSize, "stream position %llu beyond %zu bytes",
                  static_cast<unsigned long long>(s.position()), in.payloadSize);
    if (!isError(body) && header.sizeCoversHeader()) {
      // Read within its size: it ends where it says, or where the data does.
      const uint64_t end = header.size() < in.payloadSize - before ? before + header.size() : in.payloadSize;
      MD_FUZZ_CHECK(s.position() == end, "box of %llu bytes at %llu left the stream at %llu",
                    static_cast<unsigned long long>(header.size()), static_cast<unsigned long long>(before),
                    static_cast<unsigned long long>(s.position()));
    }
    if (body != Result::kOk) break;
  }
  (void)sink;
  return 0;
}
