#include "boxes/sample_description.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include "esparse/avc_parameter_sets.h"
#include "io/checked.h"
#include "io/stream_constants.h"

namespace mp4demux {

namespace {

constexpr uint32_t kVide = fourcc("vide");
constexpr uint32_t kSoun = fourcc("soun");
constexpr uint32_t kMp4a = fourcc("mp4a");
constexpr uint32_t kAvc1 = fourcc("avc1");

constexpr uint32_t kAvcC = fourcc("avcC");
constexpr uint32_t kChan = fourcc("chan");
constexpr uint32_t kD263 = fourcc("d263");
constexpr uint32_t kDamr = fourcc("damr");
constexpr uint32_t kEsds = fourcc("esds");
constexpr uint32_t kJp2h = fourcc("jp2h");
constexpr uint32_t kPasp = fourcc("pasp");
constexpr uint32_t kIhdr = fourcc("ihdr");

// The child types the scan of a sample entry looks for.
constexpr uint32_t kScanTypes[] = {kAvcC, kChan, kD263, kDamr, kEsds, kJp2h, kPasp};

constexpr bool isScanType(uint32_t window) {
  for (const uint32_t t : kScanTypes) {
    if (t == window) return true;
  }
  return false;
}

// The configuration types a box after a 'pasp' is taken as by its own type.
constexpr bool isConfigurationType(uint32_t type) {
  return type == kAvcC || type == kEsds || type == kD263 || type == kDamr || type == kJp2h;
}

// The child header begins 7 bytes before the last byte of the matched type (its size field
// precedes the type); the offset counter starts there.
constexpr int64_t kScanStartOffset = -7;

// 'avcC' layout, ISO/IEC 14496-15 5.3.3.1: the low byte of the first SPS length is byte 7, the SPS
// follows; then the PPS count, the 16-bit PPS length (low byte at 10 + S) and the PPS.
constexpr uint32_t kSpsLengthLow = 7;
constexpr uint32_t kSpsStart = 8;
constexpr uint32_t kPpsLengthLowAfterSps = 10;
constexpr uint32_t kPpsStartAfterSps = 11;


// Replaces a configuration slot with a new box made from the header.
template <typename T>
Result replaceSlot(std::unique_ptr<T>& slot, const BoxHeader& header) {
  slot.reset();
  slot.reset(new (std::nothrow) T(header));
  return slot ? Result::kOk : Result::kNoMemory;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// 'avcC'

AVCConfigurationBox::AVCConfigurationBox(const BoxHeader& header) : Box(header) {}
AVCConfigurationBox::~AVCConfigurationBox() = default;

Result AVCConfigurationBox::readPayload(ByteStream& s) {
  // The payload must be there as a whole (the box may not run past its entry), and
  // the parameter sets must lie inside it; anything else is refused rather than read beyond it.
  if (bytesRead() > size() || size() - bytesRead() > s.bytesLeft()) return Result::kTooLong;
  const uint64_t payloadLength = size() - bytesRead();
  if (payloadLength <= kSpsLengthLow) return Result::kTooLong;
  if (payloadLength > std::numeric_limits<uint32_t>::max()) return Result::kNoMemory;

  std::unique_ptr<uint8_t[]> payload(new (std::nothrow) uint8_t[payloadLength]);
  if (!payload) return Result::kNoMemory;
  MD_RETURN_IF_ERROR(s.readBytes(payload.get(), payloadLength));
  addBytesRead(payloadLength);

  // Only the first SPS and PPS are used, and of each 16-bit length only its low byte.
  const uint32_t spsLength = payload[kSpsLengthLow];
  if (payloadLength <= kPpsLengthLowAfterSps + spsLength) return Result::kTooLong;
  const uint32_t ppsLength = payload[kPpsLengthLowAfterSps + spsLength];
  if (payloadLength < kPpsStartAfterSps + spsLength + ppsLength) return Result::kTooLong;
  const uint8_t* sps = payload.get() + kSpsStart;
  const uint8_t* pps = payload.get() + kPpsStartAfterSps + spsLength;

  const uint32_t annexBLength = spsLength + ppsLength + 8;
  std::unique_ptr<uint8_t[]> annexB(new (std::nothrow) uint8_t[annexBLength]);
  if (!annexB) return Result::kNoMemory;
  std::memcpy(annexB.get(), kStartCode, 4);
  std::memcpy(annexB.get() + 4, sps, spsLength);
  std::memcpy(annexB.get() + 4 + spsLength, kStartCode, 4);
  std::memcpy(annexB.get() + 8 + spsLength, pps, ppsLength);

  configBytes_.reset();
  configLength_ = 0;
  const BoxReadOptions& options = s.readOptions();
  if (options.avcConfigStartCodes) {
    frameRateMilli_ = analyseParameterSets(annexB.get(), annexBLength, options.keepAvcFrameRate);
    configBytes_ = std::move(annexB);
    configLength_ = annexBLength;
  } else {
    // Each set preceded by its length as a 16-bit big-endian number (ISO/IEC 14496-15 5.3.3.1).
    const uint32_t prefixedLength = spsLength + ppsLength + 4;
    std::unique_ptr<uint8_t[]> prefixed(new (std::nothrow) uint8_t[prefixedLength]);
    if (!prefixed) return Result::kNoMemory;
    prefixed[0] = 0;
    prefixed[1] = static_cast<uint8_t>(spsLength);
    std::memcpy(prefixed.get() + 2, sps, spsLength);
    prefixed[2 + spsLength] = 0;
    prefixed[3 + spsLength] = static_cast<uint8_t>(ppsLength);
    std::memcpy(prefixed.get() + 4 + spsLength, pps, ppsLength);
    frameRateMilli_ = analyseParameterSets(annexB.get(), annexBLength, options.keepAvcFrameRate);
    configBytes_ = std::move(prefixed);
    configLength_ = prefixedLength;
  }
  // ISO/IEC 14496-15 5.3.3.1: lengthSizeMinusOne in the low two bits of the fifth byte.
  nalLengthSize_ = static_cast<uint8_t>((payload[4] & 0x03) + 1);
  record_ = std::move(payload);
  recordLength_ = static_cast<uint32_t>(payloadLength);
  // The whole payload has been read: nothing of the box remains to pass over.
  return Result::kOk;
}

// ---------------------------------------------------------------------------------------------
// 'd263', 'damr'

RawConfigBox::RawConfigBox(const BoxHeader& header) : Box(header) {}
RawConfigBox::~RawConfigBox() = default;

Result RawConfigBox::readPayload(ByteStream& s) {
  configBytes_.reset();
  configLength_ = 0;
  // A size below the header is content longer than declared, as the leaf rule would find.
  if (bytesRead() > size()) return Result::kTooLong;
  const uint64_t payloadLength = size() - bytesRead();
  // A payload running past the data is not allocated: the box keeps no bytes and reports the
  // end of the data, as a field read there would.
  if (payloadLength > s.bytesLeft()) return Result::kEndOfData;
  const Result r = readBlock(s, payloadLength, configBytes_);
  MD_RETURN_IF_ERROR(r);
  configLength_ = static_cast<uint32_t>(payloadLength);  // readBlock refuses more than 32 bits
  return finishLeaf(s, r);
}

// ---------------------------------------------------------------------------------------------
// 'ihdr', 'jp2h'

ImageHeaderBox::ImageHeaderBox(const BoxHeader& header) : Box(header) {}

Result ImageHeaderBox::readPayload(ByteStream& s) {
  // ISO/IEC 15444-1 I.5.3.1: HEIGHT, WIDTH, NC, BPC, C, UnkC, IPR. Only these 14 bytes are read,
  // and only within the declared size: a shorter box leaves the fields beyond its end 0 and reads
  // as one cut short (30), a longer one has the rest passed over. It is not refused either way:
  // nothing is taken from it but its fields.
  MD_RETURN_IF_ERROR(fieldU32(s, &height_));
  MD_RETURN_IF_ERROR(fieldU32(s, &width_));
  MD_RETURN_IF_ERROR(fieldU16(s, &componentCount_));
  MD_RETURN_IF_ERROR(fieldU8(s, &bitsPerComponent_));
  MD_RETURN_IF_ERROR(fieldU8(s, &compressionType_));
  MD_RETURN_IF_ERROR(fieldU8(s, &colourspaceUnknown_));
  return fieldU8(s, &intellectualProperty_);
}

JP2HeaderBox::JP2HeaderBox(const BoxHeader& header) : Box(header) {}
JP2HeaderBox::~JP2HeaderBox() = default;

Result JP2HeaderBox::readPayload(ByteStream& s) {
  if (bytesRead() >= size() || (bytesRead() >> 32) != 0) return Result::kOk;
  Result last = Result::kOk;
  while ((bytesRead() >> 32) == 0 && bytesRead() < size()) {
    BoxHeader child;
    last = child.read(s);
    MD_RETURN_IF_ERROR(last);
    // The box (or the data) ends inside a child header: nothing more can be read from it.
    if (last == Result::kEndOfData) break;
    if (child.type == kIhdr) {
      imageHeader_.reset();
      imageHeader_.reset(new (std::nothrow) ImageHeaderBox(child));
      if (!imageHeader_) return Result::kNoMemory;
      last = imageHeader_->read(s);
      MD_RETURN_IF_ERROR(last);
      // Every header has a size of at least 1, so the loop always advances.
      if (!checkedAdd(bytesRead(), child.size())) return Result::kTooLong;
      addBytesRead(child.size());
    } else {
      // Any other child ends the reading: the rest of the payload is passed over (from the end of
      // that child's header, whatever its length).
      addBytesRead(child.bytesRead);
      const uint64_t rest = remaining();
      last = s.skip(rest);
      MD_RETURN_IF_ERROR(last);
      addBytesRead(rest);
      break;
    }
  }
  return finishLeaf(s, last);
}

// ---------------------------------------------------------------------------------------------
// 'stsd'

SampleDescriptionBox::SampleDescriptionBox(const BoxHeader& header) : FullBox(header) {}
SampleDescriptionBox::~SampleDescriptionBox() = default;

Result SampleDescriptionBox::readPayload(ByteStream& s) {
  // The entries are parsed later, from memory: they keep the options of the stream they came from.
  options_ = s.readOptions();
  MD_RETURN_IF_ERROR(readVersionAndFlags(s));
  // A box shorter than its header has no payload block.
  if (bytesRead() > size()) return Result::kNoMemory;
  const uint64_t length = size() - bytesRead();
  if (length > std::numeric_limits<uint32_t>::max()) return Result::kNoMemory;
  // A payload running past the data is not allocated (it could not be filled): the box keeps no
  // block, which makes a later parseEntries fail.
  if (length > s.bytesLeft()) return Result::kEndOfData;
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[length == 0 ? 1 : length]);
  if (!block) return Result::kNoMemory;
  const Result r = s.readBytes(block.get(), length);
  MD_RETURN_IF_ERROR(r);
  payload_ = std::move(block);
  payloadLength_ = static_cast<uint32_t>(length);
  // Bytes read stays at the header length: the entry parse counts the payload.
  return r;
}

const SampleDescriptionEntry* SampleDescriptionBox::entry(uint32_t n1based) const {
  if (n1based == 0 || n1based > entries_.size()) return nullptr;
  return entries_[n1based - 1].get();
}

namespace {

uint32_t bigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

std::span<const uint8_t> SampleDescriptionBox::firstEntry() const {
  // The payload: entry count, then the first entry's size and type.
  const std::span<const uint8_t> p = payload();
  if (p.size() < 12) return {};
  const uint64_t entrySize = std::min<uint64_t>(bigEndian32(p.data() + 4), p.size() - 4);
  return p.subspan(4, static_cast<size_t>(entrySize));
}

std::span<const uint8_t> SampleDescriptionBox::findInFirstEntry(uint32_t type) const {
  const std::span<const uint8_t> entry = firstEntry();
  // As the configuration is found: by the type of its box anywhere after the entry's header (boxes
  // nested in a 'wave' included), the box taken only when it lies wholly inside the entry.
  for (size_t at = 8; at + 8 <= entry.size(); ++at) {
    if (bigEndian32(entry.data() + at + 4) != type) continue;
    const uint64_t size = bigEndian32(entry.data() + at);
    if (size < 8 || size > entry.size() - at) continue;
    return entry.subspan(at + 8, static_cast<size_t>(size - 8));
  }
  return {};
}

bool SampleDescriptionBox::firstEntryProtection(uint32_t* originalFormat, uint32_t* schemeType) const {
  *originalFormat = 0;
  *schemeType = 0;
  const std::span<const uint8_t> sinf = findInFirstEntry(fourcc("sinf"));
  if (sinf.empty()) return false;
  for (size_t c = 0; c + 8 <= sinf.size();) {
    const uint64_t size = bigEndian32(sinf.data() + c);
    const uint32_t type = bigEndian32(sinf.data() + c + 4);
    if (size < 8 || size > sinf.size() - c) break;
    if (type == fourcc("frma") && size >= 12) *originalFormat = bigEndian32(sinf.data() + c + 8);
    if (type == fourcc("schm") && size >= 16) *schemeType = bigEndian32(sinf.data() + c + 12);
    c += static_cast<size_t>(size);
  }
  return true;
}

std::span<const uint8_t> SampleDescriptionBox::storedConfigBytes() const {
  // Only the AVC configuration is rebuilt; every other one is handed out as stored.
  if (esds_ || d263_ || damr_ || !avcC_) return {};
  return avcC_->record();
}

std::span<const uint8_t> SampleDescriptionBox::configBytes() const {
  if (esds_) return esds_->configBytes();
  if (d263_) return d263_->configBytes();
  if (damr_) return damr_->configBytes();
  if (avcC_) return avcC_->configBytes();
  return {};
}

Result SampleDescriptionBox::parseEntries(uint32_t mediaKind) {
  mediaKind_ = mediaKind;
  if (!payload_) return Result::kNoMemory;
  ByteStream s;
  MD_RETURN_IF_ERROR(s.openMemory(payload_.get(), payloadLength_));
  s.setReadOptions(options_);

  uint32_t count = 0;
  MD_RETURN_IF_ERROR(fieldU32(s, &count));
  entryCount_ = count;

  bool childRanPast = false;
  for (uint32_t i = 0; i < count; ++i) {
    // The count is not trusted: entries end with the payload.
    if (s.bytesLeft() == 0) break;
    std::unique_ptr<SampleDescriptionEntry> e(new (std::nothrow) SampleDescriptionEntry());
    if (!e) return Result::kNoMemory;
    MD_RETURN_IF_ERROR(fieldU32(s, &e->entrySize));
    // An entry is a box: read within its declared size, so that neither its fields nor the scan
    // for its configuration take bytes of the next entry. A size that cannot hold the entry's own
    // header, or that runs past the payload, is not taken as its end: such an entry runs to the
    // end of the payload, and the next entry begins after its configuration box.
    const bool sized = e->entrySize >= 8 && e->entrySize - 4 <= s.bytesLeft();
    std::optional<ByteStream::Window> entryWindow;
    if (sized) entryWindow.emplace(s, e->entrySize - 4);
    MD_RETURN_IF_ERROR(readFixedFields(s, *e));
    ChildOutcome outcome = ChildOutcome::kNone;
    if (s.bytesLeft() != 0) MD_RETURN_IF_ERROR(findAndReadChild(s, *e, &outcome, &childRanPast));
    entries_.push_back(std::move(e));
    if (sized) {
      // Whatever follows the configuration inside the entry ('btrt', 'colr', ...) is passed over:
      // the next entry begins where this one's size says.
      const uint64_t rest = s.bytesLeft();
      MD_RETURN_IF_ERROR(fieldSkip(s, rest));
    } else if (outcome == ChildOutcome::kNone) {
      // Nothing known before the end of the payload: the entries after this one are not parsed.
      addBytesRead(remaining());
      return Result::kOk;
    }
  }

  // Whatever remains is passed over: 30 when a configuration box's declared size ran past the
  // entry (or the payload) it was found in.
  addBytesRead(remaining());
  return childRanPast ? Result::kEndOfData : Result::kOk;
}

Result SampleDescriptionBox::readFixedFields(ByteStream& s, SampleDescriptionEntry& e) {
  // ISO/IEC 14496-12 8.5.2.2 SampleEntry, VisualSampleEntry and AudioSampleEntry, with the
  // QuickTime version-1 sound description extension, from the type on (the size has been read).
  // A field the entry or the payload ends inside stays 0.
  MD_RETURN_IF_ERROR(fieldU32(s, &e.format));
  e.sampleEntryType = e.format;
  MD_RETURN_IF_ERROR(fieldSkip(s, 6));
  MD_RETURN_IF_ERROR(fieldU16(s, &e.dataReferenceIndex));
  if (mediaKind_ == kVide) {
    MD_RETURN_IF_ERROR(fieldU16(s, &e.version));
    MD_RETURN_IF_ERROR(fieldU16(s, &e.revision));
    MD_RETURN_IF_ERROR(fieldU32(s, &e.vendor));
    MD_RETURN_IF_ERROR(fieldU32(s, &e.predefined2));
    MD_RETURN_IF_ERROR(fieldU32(s, &e.predefined3));
    MD_RETURN_IF_ERROR(fieldU16(s, &e.width));
    MD_RETURN_IF_ERROR(fieldU16(s, &e.height));
    MD_RETURN_IF_ERROR(fieldFixed16_16(s, &e.horizontalResolution));
    MD_RETURN_IF_ERROR(fieldFixed16_16(s, &e.verticalResolution));
    MD_RETURN_IF_ERROR(fieldU32(s, &e.dataSize));
    MD_RETURN_IF_ERROR(fieldU16(s, &e.frameCount));
    MD_RETURN_IF_ERROR(s.readBytes(e.compressorName, sizeof e.compressorName));
    addBytesRead(sizeof e.compressorName);
    MD_RETURN_IF_ERROR(fieldU16(s, &e.depth));
    MD_RETURN_IF_ERROR(fieldU16(s, &e.colourTableId));
  } else if (mediaKind_ == kSoun) {
    MD_RETURN_IF_ERROR(fieldU16(s, &e.version));
    MD_RETURN_IF_ERROR(fieldU16(s, &e.revision));
    MD_RETURN_IF_ERROR(fieldU32(s, &e.vendor));
    MD_RETURN_IF_ERROR(fieldU16(s, &e.channelCount));
    MD_RETURN_IF_ERROR(fieldU16(s, &e.sampleSize));
    MD_RETURN_IF_ERROR(fieldU16(s, &e.compressionId));
    MD_RETURN_IF_ERROR(fieldU16(s, &e.packetSize));
    MD_RETURN_IF_ERROR(fieldFixed16_16(s, &e.rate));
    if (e.version == 1) {
      MD_RETURN_IF_ERROR(fieldU32(s, &e.samplesPerPacket));
      MD_RETURN_IF_ERROR(fieldU32(s, &e.bytesPerPacket));
      MD_RETURN_IF_ERROR(fieldU32(s, &e.bytesPerFrame));
      MD_RETURN_IF_ERROR(fieldU32(s, &e.bytesPerSample));
    }
  }
  // Other kinds ('odsm') carry no further fixed field.
  return Result::kOk;
}

Result SampleDescriptionBox::findAndReadChild(ByteStream& s, SampleDescriptionEntry& e,
                                              ChildOutcome* outcome, bool* ranPast) {
  // The scan looks for a known type anywhere in the rest of the entry rather than walking the
  // entry's boxes, so that entries with unexpected extensions before their configuration are read.
  s.saveState();
  uint32_t recent = 0;  // the last four bytes read
  int64_t offset = kScanStartOffset;
  for (;;) {
    uint8_t byte = 0;
    const Result r = s.readU8(&byte);
    MD_RETURN_IF_ERROR(r);
    if (r != Result::kOk) {
      s.restoreState();
      *outcome = ChildOutcome::kNone;
      return Result::kOk;
    }
    recent = (recent << 8) | byte;
    // A match whose header would begin before the scan's start lies inside the entry's own fixed
    // fields and is not a child: the scan goes on.
    if (isScanType(recent) && offset >= 0) break;
    ++offset;
  }
  s.restoreState();
  // These bytes were just read, so the skip cannot fail.
  MD_RETURN_IF_ERROR(fieldSkip(s, static_cast<uint64_t>(offset)));

  BoxHeader header;
  Result r = header.read(s);
  MD_RETURN_IF_ERROR(r);
  if (r != Result::kOk) {
    *outcome = ChildOutcome::kNone;
    return Result::kOk;
  }
  if (header.type == kPasp) {
    // Pixel aspect ratio (ISO/IEC 14496-12 12.1.4): passed over; the box after it is the
    // configuration, taken by its own type when it is a known one and as 'esds' otherwise.
    MD_RETURN_IF_ERROR(addChildSize(header));
    if (!header.sizeCoversHeader()) return Result::kTooLong;
    r = s.skip(header.size() - header.bytesRead);
    MD_RETURN_IF_ERROR(r);
    if (r == Result::kOk) {
      header = BoxHeader{};
      r = header.read(s);
    }
    MD_RETURN_IF_ERROR(r);
    if (r != Result::kOk) {
      // The 'pasp' or the header after it runs past the entry: the entry has no configuration.
      *outcome = ChildOutcome::kNone;
      return Result::kOk;
    }
    if (!isConfigurationType(header.type)) header.type = kEsds;
  }
  *outcome = ChildOutcome::kHandled;
  // A child that claims more than is left where it was found is read within what is there.
  if (header.size() > header.bytesRead + s.bytesLeft()) *ranPast = true;
  return readChild(s, e, header);
}

Result SampleDescriptionBox::addChildSize(const BoxHeader& header) {
  // Child sizes are file values: their sum with bytes read must not wrap.
  if (!checkedAdd(bytesRead(), header.size())) return Result::kTooLong;
  addBytesRead(header.size());
  return Result::kOk;
}

Result SampleDescriptionBox::readChild(ByteStream& s, SampleDescriptionEntry& e, const BoxHeader& header) {
  switch (header.type) {
    case kAvcC:
      MD_RETURN_IF_ERROR(replaceSlot(avcC_, header));
      MD_RETURN_IF_ERROR(avcC_->read(s));
      MD_RETURN_IF_ERROR(addChildSize(header));
      if (avcC_->frameRateMilli() != 0) e.rate = static_cast<float>(avcC_->frameRateMilli());
      if (s.readOptions().avcConfigStartCodes) e.format = kAvc1;
      return Result::kOk;
    case kEsds:
      MD_RETURN_IF_ERROR(replaceSlot(esds_, header));
      MD_RETURN_IF_ERROR(esds_->read(s));
      MD_RETURN_IF_ERROR(addChildSize(header));
      e.objectTypeIndication = esds_->objectTypeIndication();
      if (e.format == kMp4a) {
        e.rate = std::max(e.rate, static_cast<float>(esds_->samplingFrequency()));
        // channelConfiguration is a 4-bit field.
        if (esds_->channelConfiguration() != 0) e.channelCount = static_cast<uint16_t>(esds_->channelConfiguration());
      }
      return Result::kOk;
    case kD263:
      MD_RETURN_IF_ERROR(replaceSlot(d263_, header));
      MD_RETURN_IF_ERROR(d263_->read(s));
      return addChildSize(header);
    case kDamr:
      MD_RETURN_IF_ERROR(replaceSlot(damr_, header));
      MD_RETURN_IF_ERROR(damr_->read(s));
      return addChildSize(header);
    case kJp2h:
      MD_RETURN_IF_ERROR(replaceSlot(jp2h_, header));
      MD_RETURN_IF_ERROR(jp2h_->read(s));
      return addChildSize(header);
    case kChan: {
      // Audio channel layout: passed over.
      MD_RETURN_IF_ERROR(addChildSize(header));
      if (!header.sizeCoversHeader()) return Result::kTooLong;
      // When it runs past its entry the skip leaves the stream where it is, and the rest of the
      // entry is passed over.
      const Result r = s.skip(header.size() - header.bytesRead);
      MD_RETURN_IF_ERROR(r);
      if (r != Result::kOk) static_cast<void>(s.skip(s.bytesLeft()));
      return Result::kOk;
    }
    default:
      return Result::kOk;  // not reached: the scan matches only the types above
  }
}

}  // namespace mp4demux
