// A box walker of the tool's own, for listing a file's structure and finding its top-level layout.
// It trusts nothing in the file: it reads only inside the file and inside each box, never follows a
// size past the box's parent (such a box is listed, cut to the parent's end and marked), stops
// nesting at kMaxBoxDepth and listing at kMaxBoxes, and records every such damage in words.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mp4tool {

constexpr int kMaxBoxDepth = 32;
constexpr size_t kMaxBoxes = 100000;

struct BoxField {
  std::string name;
  std::string json;  // the value as JSON
  std::string text;  // the value as the text listing shows it
};

struct BoxNode {
  std::string type;           // the type's four bytes as they are; empty for bytes too few for a box
  std::string userType;       // 'uuid' boxes: the extended type in hex
  uint64_t offset = 0;
  uint64_t size = 0;          // bytes the box takes here (cut to its parent when it claims more)
  uint64_t declaredSize = 0;  // what its header says
  uint32_t headerSize = 0;
  bool toEnd = false;         // size field 0: the box runs to the end of its parent
  bool cut = false;           // declared past its parent and cut there
  std::string problem;        // damage found at this box, in words
  std::vector<BoxField> fields;
  std::vector<BoxNode> children;
};

struct BoxTree {
  uint64_t fileSize = 0;
  std::vector<BoxNode> boxes;         // the top level
  std::vector<std::string> problems;  // every damage, in words, in file order
  size_t count = 0;                   // boxes listed
};

// Walks the whole file. False (with the reason in `error`) only when the file cannot be read.
bool walkBoxes(const std::string& path, BoxTree& tree, std::string& error);

// The first top-level box of a type, or null.
const BoxNode* findTopLevel(const BoxTree& tree, const char* type);
// What the walk read of a track's first sample entry.
struct TrackEntry {
  std::string handler;     // the media's handler type ("vide", "soun", ...)
  std::string format;      // the entry's type
  uint8_t objectType = 0;  // the objectTypeIndication of its 'esds' (0 without one)
  // The composition offset of the track's first sample in its tables (0 without a composition
  // table; nothing when the walk could not tell, e.g. the samples are in fragments).
  std::optional<int64_t> firstCompositionOffset;
};
// The first sample entry of every track, by track id.
std::map<uint32_t, TrackEntry> trackEntries(const BoxTree& tree);
// The bytes of all samples of each track (by track id), from the size tables the walk could read.
std::map<uint32_t, uint64_t> sampleBytesByTrack(const BoxTree& tree);
// The value text of a field, or "" when the box has none of that name.
std::string fieldText(const BoxNode& box, const char* name);

}  // namespace mp4tool
