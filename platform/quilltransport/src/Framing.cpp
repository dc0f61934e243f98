#include "Framing.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstring>

namespace quilltransport {

namespace {

// First reservation for a body; it then grows as its bytes arrive.
constexpr std::size_t kFirstBodyReservation = std::size_t{64} * 1024;

}  // namespace

void EncodeFrameHeader(std::size_t length, std::uint8_t header[kFrameHeaderBytes]) {
  for (std::size_t i = 0; i < kFrameHeaderBytes; ++i) {
    header[i] = static_cast<std::uint8_t>(length >> (8 * i));
  }
}

FrameDecoder::FrameDecoder(std::size_t maxMessageBytes)
    : mMaxMessageBytes(std::min(maxMessageBytes, kLargestFrameBytes)),
      mHeader(),
      mHeaderBytes(0),
      mBodyLength(0) {}

bool FrameDecoder::Feed(const std::uint8_t* bytes, std::size_t count,
                        std::vector<ByteVectorPtr>& messages) {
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
        messages.push_back(boost::make_shared<ByteVector>(bytes, bytes + length));
        bytes += length;
        count -= length;
        continue;
      }
      mBody = boost::make_shared<ByteVector>();
      mBody->reserve(std::min(length, kFirstBodyReservation));
      mBodyLength = length;
    }
    const std::size_t take = std::min(mBodyLength - mBody->size(), count);
    const std::size_t needed = mBody->size() + take;
    if (needed > mBody->capacity()) {
      // Doubles, as insert would, but never past the announced length.
      mBody->reserve(std::min(mBodyLength, std::max(needed, 2 * mBody->capacity())));
    }
    mBody->insert(mBody->end(), bytes, bytes + take);
    bytes += take;
    count -= take;
    if (mBody->size() == mBodyLength) {
      messages.push_back(mBody);
      mBody.reset();
    }
  }
  return true;
}

std::size_t FrameDecoder::HeldCapacity() const { return mBody ? mBody->capacity() : 0; }

}  // namespace quilltransport
