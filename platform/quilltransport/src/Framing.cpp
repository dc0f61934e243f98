#include "Framing.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstring>

namespace quilltransport {

namespace {

// First reservation for a body; it then grows as its bytes arrive.
constexpr std::size_t kFirstBodyReservation = std::size_t{64} * 1024;
// A piece after the first vector holds as much as the body holds so far, so that the room
// doubles as with one vector, but at most this much.
constexpr std::size_t kLargestPieceBytes = std::size_t{8} * 1024 * 1024;

}  // namespace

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

FrameDecoder::FrameDecoder(std::size_t maxMessageBytes)
    : mMaxMessageBytes(std::min(maxMessageBytes, kLargestFrameBytes)),
      mHeader(),
      mHeaderBytes(0),
      mBodyReceived(0),
      mBodyLength(0),
      mHeldCapacity(0) {}

bool FrameDecoder::Feed(const std::uint8_t* bytes, std::size_t count,
                        std::vector<FramedMessage>& messages) {
  if (Failed()) return false;
  while (count > 0) {
    if (!mBody) {
      const std::size_t take = std::min(kFrameHeaderBytes - mHeaderBytes, count);
      std::memcpy(mHeader + mHeaderBytes, bytes, take);
      mHeaderBytes += take;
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
      mBody = boost::make_shared<ByteVector>();
      mBody->reserve(std::min(length, kFirstBodyReservation));
      mHeldCapacity = mBody->capacity();
      mBodyLength = length;
    }
    std::size_t take = std::min(mBodyLength - mBodyReceived, count);
    while (take > 0) {
      ByteVector& room = RoomForBody();
      const std::size_t piece = std::min(take, room.capacity() - room.size());
      room.insert(room.end(), bytes, bytes + piece);
      bytes += piece;
      count -= piece;
      take -= piece;
      mBodyReceived += piece;
    }
    if (mBodyReceived == mBodyLength) {
      messages.emplace_back(std::move(mBody), std::move(mPieces), mBodyLength);
      mBody.reset();
      mPieces.clear();
      mBodyReceived = 0;
      mHeldCapacity = 0;
    }
  }
  return true;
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
