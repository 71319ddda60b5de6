// Reading helpers for the box tests: a box built with BoxWriter, read the way its parent would
// (header first, then the typed box made from it).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "boxes/box.h"
#include "io/byte_stream.h"
#include "support/box_writer.h"

namespace mp4demux::test {

template <typename T>
struct Parsed {
  std::unique_ptr<T> box;
  Result result = Result::kOk;
  uint64_t position = 0;   // stream position after the read
  uint64_t bytesLeft = 0;  // stream bytes left after the read
};

// Reads one header from `bytes` and then the box of class T made from it, through a stream with
// `options`. The header read must succeed.
template <typename T>
Parsed<T> parseBox(const std::vector<uint8_t>& bytes, const BoxReadOptions& options = {}) {
  Parsed<T> p;
  ByteStream s;
  EXPECT_EQ(s.openMemory(bytes.data(), bytes.size()), Result::kOk);
  s.setReadOptions(options);
  BoxHeader h;
  EXPECT_EQ(h.read(s), Result::kOk);
  p.box = std::make_unique<T>(h);
  p.result = p.box->read(s);
  p.position = s.position();
  p.bytesLeft = s.bytesLeft();
  return p;
}

template <typename T>
Parsed<T> parseBox(const BoxWriter& w, const BoxReadOptions& options = {}) {
  return parseBox<T>(w.bytes(), options);
}

}  // namespace mp4demux::test
