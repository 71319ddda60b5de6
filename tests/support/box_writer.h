// Test-only builder of box bytes: nested boxes, full-box headers, big-endian fields, tables and
// deliberately wrong sizes. Each test shows the bytes it is about:
//
//   BoxWriter w;
//   w.open("moov");
//     w.openFull("mvhd", /*version*/ 0, /*flags*/ 0).u32(0).u32(0).u32(600).u32(1200).close();
//   w.close();
//   ByteStream s; s.openMemory(w.data(), w.size());
//
// open() writes a 32-bit header whose size close() fills in; open64() writes the 64-bit form
// (size field 1), openUuid() a 'uuid' header with its extended type. close(size) writes the given
// size instead of the real one (for boxes that lie about their size).
#pragma once

#include <cassert>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace mp4demux::test {

class BoxWriter {
 public:
  BoxWriter& u8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  BoxWriter& u16(uint16_t v) { return be(v, 2); }
  BoxWriter& u24(uint32_t v) { return be(v, 3); }
  BoxWriter& u32(uint32_t v) { return be(v, 4); }
  BoxWriter& u64(uint64_t v) { return be(v, 8); }
  // Four characters of a type code (any further characters are ignored).
  BoxWriter& type(const char* t) { return raw(t, 4); }
  BoxWriter& zeros(size_t n) {
    bytes_.insert(bytes_.end(), n, 0);
    return *this;
  }
  BoxWriter& raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
    return *this;
  }
  BoxWriter& bytes(std::initializer_list<uint8_t> list) {
    bytes_.insert(bytes_.end(), list.begin(), list.end());
    return *this;
  }
  // A table of 32-bit words (pairs and triples are simply listed in order).
  BoxWriter& table32(std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) u32(w);
    return *this;
  }
  BoxWriter& table64(std::initializer_list<uint64_t> words) {
    for (uint64_t w : words) u64(w);
    return *this;
  }

  // Box headers. Every open must be matched by a close.
  BoxWriter& open(const char* t) {
    open_.push_back({bytes_.size(), false});
    u32(0);
    return type(t);
  }
  BoxWriter& open64(const char* t) {
    open_.push_back({bytes_.size(), true});
    u32(1).type(t);
    return u64(0);
  }
  BoxWriter& openUuid(const uint8_t (&userType)[16], bool largeSize = false) {
    if (largeSize) {
      open64("uuid");
    } else {
      open("uuid");
    }
    return raw(userType, 16);
  }
  BoxWriter& openFull(const char* t, uint8_t version, uint32_t flags) {
    open(t);
    u8(version);
    return u24(flags);
  }
  // Patches the innermost open box's size with its real length.
  BoxWriter& close() {
    assert(!open_.empty());
    const Open o = open_.back();
    return closeWithSize(bytes_.size() - o.start);
  }
  // Patches it with `declared` instead (deliberately wrong sizes). A 32-bit header takes the low
  // 32 bits.
  BoxWriter& closeWithSize(uint64_t declared) {
    assert(!open_.empty());
    const Open o = open_.back();
    open_.pop_back();
    if (o.large) {
      patch(o.start + 8, declared, 8);
    } else {
      patch(o.start, declared, 4);
    }
    return *this;
  }

  // A whole header written as given: size field, type (and, for size field 1, the 64-bit size).
  BoxWriter& header(uint32_t size32, const char* t) { return u32(size32).type(t); }

  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  // Drops the last n bytes (a file cut short).
  BoxWriter& truncate(size_t n) {
    bytes_.resize(n <= bytes_.size() ? bytes_.size() - n : 0);
    return *this;
  }

 private:
  struct Open {
    size_t start;
    bool large;
  };

  BoxWriter& be(uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  void patch(size_t at, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes_[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
  }

  std::vector<uint8_t> bytes_;
  std::vector<Open> open_;
};

}  // namespace mp4demux::test
