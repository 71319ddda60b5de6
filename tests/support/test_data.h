// Access to the committed media files under tests/data (made by scripts/make-test-data.sh) and to the
// ffprobe listings written next to each of them: "<file>.packets.csv" and "<file>.streams.txt".
// tests/support/README.md describes every file and what each reference pins.
//
// Every reader reports a missing file or a malformed line as a GoogleTest failure naming the file
// (and line) and returns what it could read, so a broken fixture never lets a comparison pass silently.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mp4demux::test {

// Absolute path of a file in tests/data.
std::string dataPath(const char* name);

// The whole file. Empty, with a test failure, when it cannot be read.
std::vector<uint8_t> readFile(const std::string& path);

// One row of "<file>.packets.csv": ffprobe's packet list in demuxing order, edit lists ignored.
// Columns: stream_index, pts, dts, duration, size, pos, flags. Times are in the stream's time base.
struct FfprobePacket {
  int streamIndex = 0;
  std::optional<int64_t> pts;  // nullopt where ffprobe wrote N/A
  std::optional<int64_t> dts;
  std::optional<int64_t> duration;
  uint32_t size = 0;
  std::optional<uint64_t> pos;  // file offset of the first byte
  bool keyframe = false;        // 'K' in the flags column
  bool discard = false;         // 'D' in the flags column
};

// The packets of the named data file, from "<name>.packets.csv".
std::vector<FfprobePacket> readPackets(const char* name);

// The packets of one stream, in the order they were listed.
std::vector<FfprobePacket> packetsOfStream(const std::vector<FfprobePacket>& packets, int streamIndex);

// A ratio as ffprobe writes it ("1/12800", "30000/1001", "0/0").
struct Rational {
  int64_t num = 0;
  int64_t den = 0;
  bool operator==(const Rational&) const = default;
  double value() const { return den == 0 ? 0.0 : static_cast<double>(num) / static_cast<double>(den); }
};

// One [STREAM] section of "<file>.streams.txt" (ffprobe -show_streams -show_data, edit lists
// ignored). Fields ffprobe gave as N/A or did not write are nullopt or 0.
struct FfprobeStream {
  int index = 0;
  std::string codecName;       // codec_name, e.g. "h264"
  std::string codecType;       // codec_type: "video" or "audio"
  std::string codecTagString;  // codec_tag_string: the sample entry's four-character code
  Rational timeBase;           // time_base: 1 / the media timescale
  Rational rFrameRate;         // r_frame_rate
  Rational avgFrameRate;       // avg_frame_rate
  std::optional<int64_t> nbFrames;    // nb_frames: the number of samples
  std::optional<int64_t> durationTs;  // duration_ts, in the time base
  std::optional<double> duration;     // duration, seconds
  std::optional<int64_t> startPts;    // start_pts
  int width = 0;
  int height = 0;
  int sampleRate = 0;
  int channels = 0;
  int bitsPerSample = 0;
  std::vector<uint8_t> extradata;  // the decoder configuration as ffmpeg holds it (see README.md)
  std::map<std::string, std::string> fields;  // every key=value line of the section, as written

  // The value written for key, or "" when there is none.
  std::string field(const std::string& key) const;
};

// All of "<file>.streams.txt": the streams in index order and the [FORMAT] section's key=value lines.
struct FfprobeStreams {
  std::vector<FfprobeStream> streams;
  std::map<std::string, std::string> format;  // e.g. "format_name", "duration", "size", "nb_streams"
};

// The stream facts of the named data file, from "<name>.streams.txt".
FfprobeStreams readStreams(const char* name);

// The NAL units of an Annex B byte stream, without their start codes (3- or 4-byte). The zero bytes
// in front of a start code belong to no unit (ISO/IEC 14496-10 B.2: leading and trailing zero bytes),
// so a stream with 4-byte start codes and one with 3-byte start codes give the same units.
std::vector<std::vector<uint8_t>> annexBUnits(std::span<const uint8_t> stream);

}  // namespace mp4demux::test
