#include "Framing.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <algorithm>
#include <cstring>
#include <memory>

namespace quilltransport {

namespace {

// A piece after the first vector holds as much as the body holds so far, so that the room
// doubles as with one vector, but at most this much.
constexpr std::size_t kLargestPieceBytes = std::size_t{8} * 1024 * 1024;

}  // namespace

// The vector a decoder keeps for its next long body, shared with the messages that may return
// theirs: the largest returned that fits in mMostBytes.
//
// Owns: the kept vector. Threads: any. Locks: mMutex (a leaf), never while memory is freed.
class KeptBody : public boost::enable_shared_from_this<KeptBody> {
 public:
  KeptBody(std::size_t mostBytes, bool open) : mMostBytes(mostBytes), mOpen(open) {}

  // A body for a frame of `length` bytes, returned here once its last reference goes: the
  // kept vector, sized to `length` (its bytes are yet to be written) when it has room for
  // them (`kept` true), else a new empty one with the first reservation.
  ByteVectorPtr Make(std::size_t length, bool& kept) {
    std::unique_ptr<ByteVector> body = std::make_unique<ByteVector>();
    {
      boost::lock_guard<boost::mutex> lock(mMutex);
      mUsed = true;
      kept = mVector.capacity() >= length;
      if (kept) body->swap(mVector);
      ++mOut;  // from here on the body is returned, also when what follows fails
    }
    const boost::weak_ptr<KeptBody> weak = shared_from_this();
    ByteVectorPtr made(body.release(), [weak](ByteVector* done) {
      if (const boost::shared_ptr<KeptBody> self = weak.lock()) self->Return(*done);
      delete done;
    });
    // A kept body is sized at once, and written in place: only what it grows by is zeroed.
    if (kept) {
      made->resize(length);
    } else {
      made->reserve(kFirstBodyReservation);
    }
    return made;
  }

  bool Holds() {
    boost::lock_guard<boost::mutex> lock(mMutex);
    return mOut > 0 || mVector.capacity() > 0;
  }

  bool Age() {
    ByteVector dropped;
    boost::lock_guard<boost::mutex> lock(mMutex);
    if (!mUsed) dropped.swap(mVector);
    mUsed = false;
    return mOut > 0 || mVector.capacity() > 0;
  }

  // Keeps what is returned from now on (`open`), or drops the kept vector and keeps nothing.
  void SetOpen(bool open) {
    ByteVector dropped;
    boost::lock_guard<boost::mutex> lock(mMutex);
    mOpen = open;
    if (!open) dropped.swap(mVector);
  }

 private:
  // Keeps `body` when it is the largest that fits; what is not kept is freed after the lock.
  void Return(ByteVector& body) {
    ByteVector dropped;
    boost::lock_guard<boost::mutex> lock(mMutex);
    --mOut;
    mUsed = true;
    if (!mOpen || body.capacity() > mMostBytes || body.capacity() <= mVector.capacity()) return;
    dropped.swap(mVector);
    mVector.swap(body);
  }

  const std::size_t mMostBytes;
  boost::mutex mMutex;
  ByteVector mVector;    // guarded by mMutex
  std::size_t mOut = 0;  // guarded by mMutex: bodies made and not yet returned
  bool mUsed = false;    // guarded by mMutex: a body was made or returned since Age
  bool mOpen;            // guarded by mMutex
};

void EncodeFrameHeader(std::size_t length, std::uint8_t header[kFrameHeaderBytes]) {
  for (std::size_t i = 0; i < kFrameHeaderBytes; ++i) {
    header[i] = static_cast<std::uint8_t>(length >> (8 * i));
  }
}

FramedMessage::FramedMessage(ByteVectorPtr bytes)
    : mFirst(std::move(bytes)), mSize(mFirst->size()) {}

FramedMessage::FramedMessage(ByteVectorPtr first, std::vector<ByteVector>&& pieces,
                             std::size_t size)
    : mFirst(std::move(first)), mPieces(std::move(pieces)), mSize(size) {}

ByteVectorPtr FramedMessage::Join() {
  if (mPieces.empty()) return mFirst;
  mFirst->reserve(mSize);
  for (ByteVector& piece : mPieces) {
    mFirst->insert(mFirst->end(), piece.begin(), piece.end());
    ByteVector().swap(piece);
  }
  mPieces.clear();
  return mFirst;
}

FrameDecoder::FrameDecoder(std::size_t maxMessageBytes, bool keepBodies)
    : mMaxMessageBytes(std::min(maxMessageBytes, kLargestFrameBytes)),
      mHeader(),
      mHeaderBytes(0),
      mKeepBodies(keepBodies),
      mKeeping(false),
      mBodyWasKept(false),
      mBodyReceived(0),
      mBodyLength(0),
      mHeldCapacity(0) {}

bool FrameDecoder::Feed(const std::uint8_t* bytes, std::size_t count,
                        std::vector<FramedMessage>& messages) {
  if (Failed()) return false;
  while (count > 0) {
    if (!mBody) {
      const std::size_t take = std::min<std::size_t>(kFrameHeaderBytes - mHeaderBytes, count);
      std::memcpy(mHeader + mHeaderBytes, bytes, take);
      mHeaderBytes = static_cast<std::uint8_t>(mHeaderBytes + take);
      bytes += take;
      count -= take;
      if (mHeaderBytes < kFrameHeaderBytes) break;
      mHeaderBytes = 0;
      std::size_t length = 0;
      for (std::size_t i = 0; i < kFrameHeaderBytes; ++i) {
        length |= static_cast<std::size_t>(mHeader[i]) << (8 * i);
      }
      if (length > mMaxMessageBytes) {
        mError = "frame of " + std::to_string(length) + " bytes exceeds the limit of " +
                 std::to_string(mMaxMessageBytes) + " bytes";
        return false;
      }
      if (length <= count) {
        messages.emplace_back(boost::make_shared<ByteVector>(bytes, bytes + length));
        bytes += length;
        count -= length;
        continue;
      }
      mBodyLength = length;
      mBodyWasKept = false;
      if (mKeepBodies && length >= kFirstBodyReservation) {
        if (!mKept) mKept = boost::make_shared<KeptBody>(kKeptBodyBytes, mKeeping);
        mBody = mKept->Make(length, mBodyWasKept);
      } else {
        mBody = boost::make_shared<ByteVector>();
        mBody->reserve(std::min(length, kFirstBodyReservation));
      }
      mHeldCapacity = mBodyWasKept ? kFirstBodyReservation : mBody->capacity();
    }
    std::size_t take = std::min(mBodyLength - mBodyReceived, count);
    if (mBodyWasKept) {
      std::memcpy(mBody->data() + mBodyReceived, bytes, take);
      bytes += take;
      count -= take;
      mBodyReceived += take;
    }
    while (!mBodyWasKept && take > 0) {
      ByteVector& room = RoomForBody();
      const std::size_t piece = std::min(take, room.capacity() - room.size());
      room.insert(room.end(), bytes, bytes + piece);
      bytes += piece;
      count -= piece;
      take -= piece;
      mBodyReceived += piece;
    }
    EndBodyBytes(messages);
  }
  return true;
}

std::uint8_t* FrameDecoder::BodyRoom(std::size_t& count) {
  if (!mBodyWasKept || Failed()) return nullptr;
  count = mBodyLength - mBodyReceived;
  return mBody->data() + mBodyReceived;
}

void FrameDecoder::BodyArrived(std::size_t count, std::vector<FramedMessage>& messages) {
  mBodyReceived += count;
  EndBodyBytes(messages);
}

void FrameDecoder::EndBodyBytes(std::vector<FramedMessage>& messages) {
  // A kept body counts as the room it would have grown to.
  if (mBodyWasKept) {
    mHeldCapacity = std::min(mBodyLength, std::max(kFirstBodyReservation, 2 * mBodyReceived));
  }
  if (mBodyReceived < mBodyLength) return;
  messages.emplace_back(std::move(mBody), std::move(mPieces), mBodyLength);
  mBody.reset();
  mPieces.clear();
  mBodyReceived = 0;
  mHeldCapacity = 0;
  mBodyWasKept = false;
}

bool FrameDecoder::KeepsBody() const { return mKept && mKept->Holds(); }

bool FrameDecoder::AgeKeptBody() { return mKept && mKept->Age(); }

void FrameDecoder::SetKeeping(bool keeping) {
  mKeeping = keeping;
  if (mKept) mKept->SetOpen(keeping);
}

ByteVector& FrameDecoder::RoomForBody() {
  ByteVector& last = mPieces.empty() ? *mBody : mPieces.back();
  if (last.size() < last.capacity()) return last;
  const std::size_t left = mBodyLength - mBodyReceived;
  if (mPieces.empty() && last.capacity() < kContiguousBodyBytes) {
    // Doubles, as insert would, but never past the announced length.
    last.reserve(std::min(mBodyLength, std::max(last.size() + 1, 2 * last.capacity())));
  } else {
    mPieces.emplace_back();
    mPieces.back().reserve(std::min(left, std::min(mHeldCapacity, kLargestPieceBytes)));
  }
  ByteVector& room = mPieces.empty() ? *mBody : mPieces.back();
  mHeldCapacity = mBody->capacity();
  for (const ByteVector& piece : mPieces) mHeldCapacity += piece.capacity();
  return room;
}

}  // namespace quilltransport
