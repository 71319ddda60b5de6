// Tools shared by the unit parsers of codec headers: a scanner that finds start-code units in a
// block of memory, and the base of every unit parser.
#pragma once

#include <cstdint>

namespace mp4demux {

// Finds start codes in a block the caller owns. Never reads outside the block.
class StartCodeScanner {
 public:
  enum class Codes : uint8_t {
    kThreeByte,  // 00 00 01 (ISO/IEC 14496-2)
    kAvc,        // 00 00 00 01 or 00 00 01 (ISO/IEC 14496-10 Annex B)
  };

  StartCodeScanner(uint32_t step, uint32_t minimumRemainder, Codes codes = Codes::kThreeByte)
      : minimumRemainder_(minimumRemainder), step_(step), codes_(codes) {}

  void attach(const uint8_t* data, uint32_t length);
  // The first byte of the next start code, or null. A start code that leaves the minimum remainder
  // or fewer bytes up to the end of the block is never returned.
  const uint8_t* nextUnit();
  // Bytes from the search offset to the end of the block: right after nextUnit returned a unit,
  // the bytes from `step` past the unit's first byte to the end.
  uint32_t unitLength() const { return length_ > searchOffset_ ? length_ - searchOffset_ : 0; }

 private:
  bool startsWithCode(const uint8_t* p, uint32_t remainder) const;

  const uint8_t* data_ = nullptr;
  uint32_t length_ = 0;
  uint32_t searchOffset_ = 0;
  uint32_t minimumRemainder_;
  uint32_t step_;
  Codes codes_;
};

// Base of the unit parsers: `parse` recognises one header unit and remembers whether it did.
class HeaderParser {
 public:
  virtual ~HeaderParser() = default;
  void reset() { found_ = false; }
  bool found() const { return found_; }
  // `length` bytes at `unit` may be read; true when the header was recognised.
  virtual bool parse(const uint8_t* unit, uint32_t length) = 0;

 protected:
  bool found_ = false;
};

}  // namespace mp4demux
