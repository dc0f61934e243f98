#pragma once

#include <quilltransport/Listeners.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quilltransport {

// The framing of messages on stream sockets, both ways: every message travels as a frame, a
// header holding its length, then its bytes. EncodeFrameHeader writes the header of an
// outgoing frame; a FrameDecoder splits the incoming stream into messages.

// Bytes of the header before every frame: the message length, little-endian.
constexpr std::size_t kFrameHeaderBytes = 4;
// The largest length a header can announce.
constexpr std::size_t kLargestFrameBytes = 0xFFFFFFFFu;
// A body grows in one vector up to this many bytes, then in pieces.
constexpr std::size_t kContiguousBodyBytes = std::size_t{1024} * 1024;

// Writes the header of a frame holding `length` bytes (at most kLargestFrameBytes).
void EncodeFrameHeader(std::size_t length, std::uint8_t header[kFrameHeaderBytes]);

// A message as the decoder completed it: one vector, or for a long frame the vector its first
// bytes went to and the pieces that followed it, so that receiving it never copied what had
// arrived. Join makes it one vector; a session calls it where the message is delivered (for a
// long message that is a worker thread, not the I/O thread that read it).
//
// Owns: the message's bytes. Threads: one at a time (not locked).
class FramedMessage {
 public:
  FramedMessage() : mSize(0) {}  // holds nothing; Join returns an empty pointer
  explicit FramedMessage(ByteVectorPtr bytes);
  FramedMessage(ByteVectorPtr first, std::vector<ByteVector>&& pieces, std::size_t size);

  // Bytes of the message.
  std::size_t Size() const { return mSize; }
  // The whole message in one vector, freeing each piece as it is copied. Later calls return
  // the same vector.
  ByteVectorPtr Join();

 private:
  ByteVectorPtr mFirst;
  std::vector<ByteVector> mPieces;
  std::size_t mSize;
};

// Splits a byte stream, fed in pieces of any size, into the messages of its frames.
//
// A header announcing more than the limit fails the stream before anything is allocated for
// its body; memory for a body grows with the bytes that actually arrive, so a peer cannot
// make the decoder reserve what it announces without sending it. A body grows in one vector
// up to kContiguousBodyBytes and in further pieces after that: what has arrived is never
// copied again while the rest arrives, however long the frame.
//
// Owns: the bytes of the frame being assembled. Threads: one at a time (not locked).
class FrameDecoder {
 public:
  explicit FrameDecoder(std::size_t maxMessageBytes);

  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  // Appends every message completed by `bytes` to `messages`, in stream order. Returns false
  // when a header passes the limit: the messages completed before that frame are still
  // appended, Error() says why, and the decoder ignores everything it is fed from then on.
  bool Feed(const std::uint8_t* bytes, std::size_t count, std::vector<FramedMessage>& messages);

  bool Failed() const { return !mError.empty(); }
  // True while part of a frame (some of its header, or of its body) has arrived.
  bool InFrame() const { return mHeaderBytes > 0 || mBody != nullptr; }
  // Empty until Feed fails, e.g. "frame of 4294967295 bytes exceeds the limit of 1024 bytes".
  const std::string& Error() const { return mError; }
  // Bytes reserved for the frame being assembled; bounded by what has arrived of it (or a
  // small first reservation), never by the length its header announces.
  std::size_t HeldCapacity() const { return mHeldCapacity; }
  // True while a body is under way whose bytes are all reserved: the rest of the frame
  // arrives without allocating.
  bool BodyReserved() const { return mBody && mHeldCapacity >= mBodyLength; }

 private:
  // The vector with room for the next bytes of the body, growing the first one or adding a
  // piece; the body has bytes still to come.
  ByteVector& RoomForBody();

  const std::size_t mMaxMessageBytes;
  std::uint8_t mHeader[kFrameHeaderBytes];
  std::size_t mHeaderBytes;  // received of the current header; 0 while a body is read
  ByteVectorPtr mBody;       // the first bytes of the body being received; empty between frames
  std::vector<ByteVector> mPieces;  // the bytes after those of mBody
  std::size_t mBodyReceived;        // bytes of the body in mBody and mPieces
  std::size_t mBodyLength;          // announced length of the body
  std::size_t mHeldCapacity;        // of mBody and mPieces
  std::string mError;
};

}  // namespace quilltransport
