// What a track's configuration record gives the engine for the codecs of the extensions: the
// stream details (picture size, sample rate, channels, bits, profile, level), the NAL unit length
// size, and the bytes a conversion puts into the stream (HEVC parameter sets in start-code form, AV1
// configuration OBUs, a FLAC stream header).
#pragma once

#include <span>

#include "esparse/codec_table.h"
#include "io/result.h"

namespace mp4demux {

class TrackContext;

// Reads `record` (the stored configuration box payload of `row`'s codec) into `track`. A record that
// does not parse leaves the details as the sample entry gave them and inserts nothing. kNoMemory
// when the inserted bytes cannot be kept; kOk otherwise.
Result applyCodecConfig(const CodecRow& row, std::span<const uint8_t> record, TrackContext& track);

}  // namespace mp4demux
