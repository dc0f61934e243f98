#pragma once

// The bytes a raw peer writes to a socket transport: frames (a 4-byte little-endian length,
// then the body) and the message bodies inside them (UTF-16LE units).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quilltest {

typedef std::vector<std::uint8_t> Bytes;

// The header of a frame of `length` bytes.
inline Bytes FrameHeader(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
}

// One frame holding `body`.
inline Bytes Frame(const Bytes& body) {
  // Sized at once: inserting behind the header trips a false overflow warning of g++ 12 at -O3.
  const Bytes header = FrameHeader(static_cast<std::uint32_t>(body.size()));
  Bytes frame(header.size() + body.size());
  std::copy(header.begin(), header.end(), frame.begin());
  std::copy(body.begin(), body.end(), frame.begin() + static_cast<std::ptrdiff_t>(header.size()));
  return frame;
}

// One frame holding the bytes of `body` as they are.
inline Bytes TextFrame(const std::string& body) { return Frame(Bytes(body.begin(), body.end())); }

// The parts one after another.
inline Bytes Join(const std::vector<Bytes>& parts) {
  Bytes joined;
  for (const Bytes& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

// The message bytes of ASCII `text`: UTF-16LE units, then a zero unit when `terminated`.
inline Bytes Units(const std::string& text, bool terminated = true) {
  Bytes bytes;
  bytes.reserve(2 * text.size() + 2);
  for (const char c : text) {
    bytes.push_back(static_cast<std::uint8_t>(c));
    bytes.push_back(0);
  }
  if (terminated) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

}  // namespace quilltest
