#include "codecs.h"

#include "host.h"

namespace mp4tool {

namespace {

uint32_t codeOf(const std::string& text) {
  if (text.size() != 4) return 0;
  uint32_t v = 0;
  for (unsigned char c : text) v = v << 8 | c;
  return v;
}

}  // namespace

std::string fourccOf(uint32_t code) {
  if (code == 0) return std::string();
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((code >> shift) & 0xFF);
  return s;
}

const CodecRow* codecRowOf(const stream_info_struct& s, const TrackEntry* entry) {
  uint32_t format = s.codec_fourcc;
  if (format == 0 && entry) format = codeOf(entry->format);
  const uint32_t handler = entry ? codeOf(entry->handler) : 0;
  const uint8_t objectType = entry ? entry->objectType : 0;
  if (format != 0) {
    const CodecRow* row = mp4demux::findCodec(format, objectType, true, handler);
    if (row && row->streamType == s.stream_type) return row;
    // The walk may not have seen the entry the library read (an encrypted entry's original format):
    // the entry's first row of the stream's type.
    for (const CodecRow& r : mp4demux::kCodecTable) {
      if (r.format == format && r.streamType == s.stream_type) return &r;
    }
  }
  return mp4demux::findCodecByStreamType(s.stream_type);
}

std::vector<const CodecRow*> codecRows(const OpenFile& f) {
  std::map<uint32_t, TrackEntry> entries;
  if (!isSplitList(f.path())) {
    BoxTree tree;
    std::string error;
    if (walkBoxes(f.path(), tree, error)) entries = trackEntries(tree);
  }
  std::vector<const CodecRow*> rows;
  for (const stream_info_struct& s : f.streams()) {
    const auto it = entries.find(s.track_id);
    rows.push_back(codecRowOf(s, it == entries.end() ? nullptr : &it->second));
  }
  return rows;
}

const char* codecName(const CodecRow* row) { return row ? row->name : "unknown"; }

std::string codecSuffix(const CodecRow* row) {
  if (!row || !row->suffix || row->suffix[0] != '.') return "bin";
  return row->suffix + 1;
}

bool convertsByDefault(const CodecRow* row) { return row && row->conversion != ConversionKind::kNone; }

}  // namespace mp4tool
