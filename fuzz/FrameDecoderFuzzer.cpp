// The socket framing on arbitrary byte streams. The first four bytes of an input choose the
// decoder's limit (0 to 4294967295 bytes, little-endian: reaching past the first
// reservation of a body, so that the memory bound below can fail) and the fifth seeds the
// sizes of the pieces in which the rest, the stream, is fed.
//
// Checks: the decoder yields exactly the frames, and fails exactly where, a plain reading of
// the stream says; how the stream is cut into pieces changes nothing; the memory held for
// a frame in progress never exceeds what has arrived of it by more than the first
// reservation allows.

#include "Framing.h"
#include "FuzzSupport.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using quilltest::Require;
using quilltransport::ByteVector;
using quilltransport::ByteVectorPtr;
using quilltransport::FrameDecoder;
using quilltransport::FramedMessage;
using quilltransport::kFrameHeaderBytes;

// The first reservation of a body may exceed what arrived of it; beyond that the held
// memory grows with the bytes, at most doubling.
constexpr std::size_t kFirstReservationBound = 64 * 1024;

struct Reading {
  std::vector<ByteVector> mFrames;
  bool mFailed = false;
};

// The frames of `stream` read the plain way: header, body, until the stream ends or a header
// passes `limit`.
Reading ReadPlainly(const std::uint8_t* stream, std::size_t size, std::size_t limit) {
  Reading reading;
  std::size_t at = 0;
  while (size - at >= kFrameHeaderBytes) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < kFrameHeaderBytes; ++i) {
      length |= static_cast<std::size_t>(stream[at + i]) << (8 * i);
    }
    if (length > limit) {
      reading.mFailed = true;
      break;
    }
    if (size - at - kFrameHeaderBytes < length) break;
    const std::uint8_t* body = stream + at + kFrameHeaderBytes;
    reading.mFrames.emplace_back(body, body + length);
    at += kFrameHeaderBytes + length;
  }
  return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kLimitBytes = 4;
  if (size < kLimitBytes + 1) return 0;
  std::size_t limit = 0;
  for (std::size_t i = 0; i < kLimitBytes; ++i) {
    limit |= static_cast<std::size_t>(data[i]) << (8 * i);
  }
  std::uint32_t pieceSeed = data[kLimitBytes] | 1u;
  const std::uint8_t* stream = data + kLimitBytes + 1;
  const std::size_t streamSize = size - kLimitBytes - 1;

  const Reading expected = ReadPlainly(stream, streamSize, limit);

  FrameDecoder decoder(limit);
  std::vector<FramedMessage> messages;
  bool intact = true;
  std::size_t fed = 0;
  while (fed < streamSize) {
    pieceSeed = pieceSeed * 1103515245u + 12345u;
    const std::size_t piece = std::min<std::size_t>(1 + (pieceSeed >> 16) % 64, streamSize - fed);
    intact = decoder.Feed(stream + fed, piece, messages) && intact;
    fed += piece;
    Require(decoder.HeldCapacity() <= std::max(kFirstReservationBound, 2 * fed),
            "the decoder holds more than what has arrived");
  }

  Require(intact != expected.mFailed && decoder.Failed() == expected.mFailed,
          "the decoder fails where a plain reading does not, or the other way round");
  Require(!decoder.Failed() || !decoder.Error().empty(), "a failed decoder gives no reason");
  Require(messages.size() == expected.mFrames.size(), "the decoder yields a different count");
  for (std::size_t i = 0; i < messages.size(); ++i) {
    Require(*messages[i].Join() == expected.mFrames[i], "the decoder yields a different frame");
  }

  // Fed whole, the stream gives the same frames.
  FrameDecoder whole(limit);
  std::vector<FramedMessage> wholeMessages;
  whole.Feed(stream, streamSize, wholeMessages);
  Require(wholeMessages.size() == messages.size() && whole.Failed() == decoder.Failed(),
          "feeding in one piece gives a different result");
  return 0;
}
