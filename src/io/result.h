// Result codes shared by the engine, the byte stream, the box library and the header parsers.
// Every layer passes a code it receives on unchanged unless it documents otherwise.
#pragma once

#include <cstdint>

namespace mp4demux {

enum class [[nodiscard]] Result : int32_t {
  kEndOfData = 30,        // a sequential read wanted more bytes than are left; not an error
  kRefused = 10,          // the host's bufstream took fewer bytes than it was handed
  kOk = 0,
  kNoMovie = -25,         // no movie box, no traks, or no samples in the indexed traks
  kNotAccepted = -26,     // a container does not take this child type (box library only)
  kNotFound = -27,        // sample not found / no seek point / no sample-to-chunk result
  kMalformed = -28,       // malformed box header; a write without write buffer
  kNoMemory = -29,        // an object, table or buffer cannot be had; a required part is missing
  kInvalidArgument = -30, // null pointer, number out of range, unsupported first description
  kTooLong = -60,         // content runs past its declared size; descriptor too short or missing
  kReadFailed = -90,      // a read from the source failed or delivered fewer bytes
};

constexpr bool isError(Result r) { return static_cast<int32_t>(r) < 0; }

// What a code means, for messages.
constexpr const char* resultName(Result r) {
  switch (r) {
    case Result::kEndOfData: return "the data ends early";
    case Result::kRefused: return "a delivery was refused";
    case Result::kOk: return "no error";
    case Result::kNoMovie: return "no movie";
    case Result::kNotAccepted: return "a box where it does not belong";
    case Result::kNotFound: return "a sample that cannot be found";
    case Result::kMalformed: return "a malformed box header";
    case Result::kNoMemory: return "out of memory, or a required box is missing";
    case Result::kInvalidArgument: return "an unsupported or invalid value";
    case Result::kTooLong: return "a box whose content runs past its size";
    case Result::kReadFailed: return "a read from the file failed";
  }
  return "an unknown error";
}
constexpr bool isOk(Result r) { return r == Result::kOk; }
constexpr int32_t toInt(Result r) { return static_cast<int32_t>(r); }

}  // namespace mp4demux

// Early return of an error code (negative); 0 and the positive codes fall through.
#define MD_RETURN_IF_ERROR(expr)                            \
  do {                                                      \
    const ::mp4demux::Result md_r_ = (expr);                \
    if (::mp4demux::isError(md_r_)) return md_r_;           \
  } while (0)
