// Each stream's codec as the library's codec table describes it: the one place its name, its file
// suffix and its stream-form conversion come from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "box_walker.h"
#include "esparse/codec_table.h"
#include "mp4demux.h"

namespace mp4tool {

class OpenFile;

using mp4demux::CodecRow;
using mp4demux::ConversionKind;

// The row of a stream: the exact one for its sample entry (under its track's handler, with the
// entry's object type where it has a descriptor), else the first of its stream type; null when the
// table has none.
const CodecRow* codecRowOf(const stream_info_struct& s, const TrackEntry* entry);
// The rows of every stream of an open file, in stream order.
std::vector<const CodecRow*> codecRows(const OpenFile& f);

const char* codecName(const CodecRow* row);
// The suffix of an extracted stream in its delivered form, without the dot.
std::string codecSuffix(const CodecRow* row);
// Whether the default form differs from the samples as stored (a conversion applies).
bool convertsByDefault(const CodecRow* row);

// The sample entry type as text ("avc1"), or "" when unknown.
std::string fourccOf(uint32_t code);

// ADTS profiles are object types 1 to 4; HE-AAC (SBR 5, PS 29, signalled first) goes out with its
// core's header.
constexpr bool adtsCarries(uint8_t audioObjectType) {
  return (audioObjectType >= 1 && audioObjectType <= 4) || audioObjectType == 5 || audioObjectType == 29;
}
constexpr uint8_t kXheAacObjectType = 42;  // USAC (ISO/IEC 23003-3)

}  // namespace mp4tool
