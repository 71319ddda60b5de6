#include "boxes/es_descriptor_box.h"

#include <new>

#include "esparse/descriptors.h"
#include "esparse/visual_config.h"
#include "io/stream_constants.h"

namespace mp4demux {

namespace {

// objectTypeIndication values, ISO/IEC 14496-1 Table 5.
constexpr uint8_t kMpeg4Visual = 0x20;
constexpr uint8_t kMpeg4Audio = 0x40;
constexpr uint8_t kMpeg2AacMain = 0x66;
constexpr uint8_t kMpeg2AacLc = 0x67;
constexpr uint8_t kMpeg2AacSsr = 0x68;
constexpr uint8_t kMpeg2VisualMain = 0x61;

// The smallest ES_Descriptor body the fixed path below reads through.
constexpr uint32_t kMinEsDescriptorLength = 20;

}  // namespace

ESDescriptorBox::ESDescriptorBox(const BoxHeader& header) : FullBox(header) {}

ESDescriptorBox::~ESDescriptorBox() = default;

Result ESDescriptorBox::readLength(ByteStream& s, uint32_t* length) {
  uint64_t used = 0;
  Result last = Result::kOk;
  *length = readDescriptorLength(s, used, &last);
  addBytesRead(used);
  return last;
}

Result ESDescriptorBox::readPayload(ByteStream& s) {
  MD_RETURN_IF_ERROR(readVersionAndFlags(s));

  // ES_Descriptor, ISO/IEC 14496-1 7.2.6.5. The fields are taken along one fixed path; a field the
  // data ends inside keeps its value and reading goes on.
  uint8_t tag = 0;
  MD_RETURN_IF_ERROR(fieldU8(s, &tag));
  if (tag == kEsDescrTag) {
    uint32_t length = 0;
    MD_RETURN_IF_ERROR(readLength(s, &length));
    if (length < kMinEsDescriptorLength) return Result::kTooLong;
    MD_RETURN_IF_ERROR(fieldU16(s, &esId_));
    uint32_t streamDependence = 0;
    uint32_t urlFlag = 0;
    uint32_t ocrStream = 0;
    MD_RETURN_IF_ERROR(s.readBits(1, &streamDependence));
    MD_RETURN_IF_ERROR(s.readBits(1, &urlFlag));
    MD_RETURN_IF_ERROR(s.readBits(1, &ocrStream));
    MD_RETURN_IF_ERROR(s.readBits(5, &streamPriority_));
    addBytesRead(1);
    if (streamDependence != 0) MD_RETURN_IF_ERROR(fieldU16(s, &dependsOnEsId_));
    // A URL (URL_Flag) is neither read nor passed over: the descriptors that follow are taken
    // from where the flags end.
    if (ocrStream != 0) MD_RETURN_IF_ERROR(fieldU16(s, &ocrEsId_));
  } else {
    MD_RETURN_IF_ERROR(fieldSkip(s, 2));
  }

  // DecoderConfigDescriptor, ISO/IEC 14496-1 7.2.6.6; its tag and size are not checked.
  uint8_t configTag = 0;
  MD_RETURN_IF_ERROR(fieldU8(s, &configTag));
  uint32_t configLength = 0;
  MD_RETURN_IF_ERROR(readLength(s, &configLength));
  MD_RETURN_IF_ERROR(fieldU8(s, &objectTypeIndication_));
  uint32_t reserved = 0;
  MD_RETURN_IF_ERROR(s.readBits(6, &streamType_));
  MD_RETURN_IF_ERROR(s.readBits(1, &upStream_));
  MD_RETURN_IF_ERROR(s.readBits(1, &reserved));
  addBytesRead(1);
  MD_RETURN_IF_ERROR(fieldU24(s, &bufferSizeDB_));
  MD_RETURN_IF_ERROR(fieldU32(s, &maxBitrate_));
  MD_RETURN_IF_ERROR(fieldU32(s, &avgBitrate_));

  MD_RETURN_IF_ERROR(readDecoderSpecificInfo(s));

  // The SLConfigDescriptor and anything after it are passed over unread. When the fields above
  // already ran past the declared size there is nothing to pass over and the result is 30, as for
  // any box that runs past its data.
  Result passed = Result::kEndOfData;
  if (bytesRead() <= size()) {
    const uint64_t rest = size() - bytesRead();
    passed = s.skip(rest);
    MD_RETURN_IF_ERROR(passed);
    addBytesRead(rest);
  }
  return analyse(passed);
}

Result ESDescriptorBox::readDecoderSpecificInfo(ByteStream& s) {
  uint8_t tag = 0;
  MD_RETURN_IF_ERROR(fieldU8(s, &tag));
  // Only a DecSpecificInfo (tag 5) is taken. Writers omit it for streams that need none (MPEG-2
  // video, MPEG-1/2 audio), and the descriptor in its place is then usually the SLConfigDescriptor:
  // such an entry has no configuration bytes.
  if (tag != kDecSpecificInfoTag) return Result::kOk;
  uint32_t length = 0;
  MD_RETURN_IF_ERROR(readLength(s, &length));
  // The block must lie inside both the box and the data: a length beyond either is a descriptor
  // that runs past its container and is refused before anything is allocated.
  if (length > remaining() || length > s.bytesLeft()) return Result::kTooLong;
  configBytes_.reset();
  configLength_ = 0;
  const Result r = readBlock(s, length, configBytes_);
  MD_RETURN_IF_ERROR(r);
  configLength_ = length;
  return r;
}

Result ESDescriptorBox::analyse(Result passed) {
  switch (objectTypeIndication_) {
    case kMpeg4Visual: {
      // A configuration that starts with a four-byte start-code prefix is taken as it is.
      if (configLength_ >= 4 && configBytes_[0] == kStartCode[0] && configBytes_[1] == kStartCode[1] &&
          configBytes_[2] == kStartCode[2] && configBytes_[3] == kStartCode[3]) {
        return Result::kOk;
      }
      static constexpr uint8_t kNothing[1] = {0};
      return analyseVisualConfig(configBytes_ ? configBytes_.get() : kNothing, configLength_);
    }
    case kMpeg4Audio:
    case kMpeg2AacMain:
    case kMpeg2AacLc:
    case kMpeg2AacSsr:
      if (configLength_ > 1) {
        const AudioSpecificConfigInfo info = analyseAudioSpecificConfig(configBytes_.get(), configLength_);
        samplingFrequency_ = info.samplingFrequency;
        channelConfiguration_ = info.channelConfiguration;
      }
      return Result::kOk;
    case kMpeg2VisualMain:
      return Result::kOk;
    default:
      return passed;
  }
}

}  // namespace mp4demux
