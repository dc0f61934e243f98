#pragma once

#include <quilltransport/Listeners.h>

#include <boost/shared_ptr.hpp>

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
// First reservation for a body; it then grows as its bytes arrive. A body this long or
// longer is a long one, whose vector a keeping decoder may keep.
constexpr std::size_t kFirstBodyReservation = std::size_t{64} * 1024;
// The largest vector of a body that a keeping decoder keeps for the next frame.
constexpr std::size_t kKeptBodyBytes = std::size_t{4} * 1024 * 1024;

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

class KeptBody;

// Splits a byte stream, fed in pieces of any size, into the messages of its frames.
//
// A header announcing more than the limit fails the stream before anything is allocated for
// its body; memory for a body grows with the bytes that actually arrive, so a peer cannot
// make the decoder reserve what it announces without sending it. A body grows in one vector
// up to kContiguousBodyBytes and in further pieces after that: what has arrived is never
// copied again while the rest arrives, however long the frame.
//
// Keeping (keepBodies, and while SetKeeping allows it): the vector of a long body (64 KiB or
// more) that held at most kKeptBodyBytes is kept when its message is done with (its last
// reference went, on whatever thread), and the next long frame that fits in it is received into
// it in one piece, so that a stream of large messages does not have the system fault in and free
// fresh pages for every one. Only one vector is kept, the largest; HeldCapacity counts of it what
// the frame under way would have grown to without it, so that charging it stays bounded by what
// arrived; what is kept between frames is for the owner to bound (SetKeeping). AgeKeptBody and
// SetKeeping(false) let it go.
//
// Owns: the bytes of the frame being assembled, shares the kept vector with the messages that
//   may return theirs. Threads: one at a time (not locked), but messages return their vector
//   from any thread.
class FrameDecoder {
 public:
  explicit FrameDecoder(std::size_t maxMessageBytes, bool keepBodies = false);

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

  // While a body under way is received into a kept vector: where its remaining bytes go and
  // (in `count`) how many remain, so that they may be read there directly instead of being
  // fed; null otherwise. BodyArrived then tells how many were written there.
  std::uint8_t* BodyRoom(std::size_t& count);
  // `count` bytes (at most what BodyRoom allowed) were written at BodyRoom; appends the
  // message to `messages` when they completed it.
  void BodyArrived(std::size_t count, std::vector<FramedMessage>& messages);

  // True while a vector is kept, or a message whose vector may be kept is still around.
  bool KeepsBody() const;
  // Drops the kept vector unless a frame took or returned one since the last call; true while
  // KeepsBody still holds.
  bool AgeKeptBody();
  // Whether bodies returned from now on are kept (off at first); off drops the kept vector.
  void SetKeeping(bool keeping);

 private:
  // The vector with room for the next bytes of the body, growing the first one or adding a
  // piece; the body has bytes still to come.
  ByteVector& RoomForBody();
  // Counts what the body holds and appends its message once it is complete.
  void EndBodyBytes(std::vector<FramedMessage>& messages);

  const std::size_t mMaxMessageBytes;
  boost::shared_ptr<KeptBody> mKept;  // made with the first long body when keeping
  std::uint8_t mHeader[kFrameHeaderBytes];
  std::uint8_t mHeaderBytes;  // received of the current header; 0 while a body is read
  const bool mKeepBodies;
  bool mKeeping;        // SetKeeping's last word
  bool mBodyWasKept;    // mBody is a kept vector, sized in full
  ByteVectorPtr mBody;  // the first bytes of the body being received; empty between frames
  std::vector<ByteVector> mPieces;  // the bytes after those of mBody
  std::size_t mBodyReceived;        // bytes of the body in mBody and mPieces
  std::size_t mBodyLength;          // announced length of the body
  std::size_t mHeldCapacity;        // of mBody and mPieces
  std::string mError;
};

}  // namespace quilltransport
