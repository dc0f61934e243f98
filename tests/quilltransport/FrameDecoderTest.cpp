#include "Framing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quilltransport {
namespace {

std::vector<std::uint8_t> Frame(const std::string& body) {
  std::vector<std::uint8_t> bytes(kFrameHeaderBytes);
  EncodeFrameHeader(body.size(), bytes.data());
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

std::vector<std::uint8_t> Header(std::size_t length) {
  std::vector<std::uint8_t> bytes(kFrameHeaderBytes);
  EncodeFrameHeader(length, bytes.data());
  return bytes;
}

std::vector<std::uint8_t> Join(const std::vector<std::vector<std::uint8_t>>& parts) {
  std::vector<std::uint8_t> bytes;
  for (const auto& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
  return bytes;
}

std::vector<std::string> Texts(std::vector<FramedMessage>& messages) {
  std::vector<std::string> texts;
  for (FramedMessage& message : messages) {
    const ByteVectorPtr bytes = message.Join();
    texts.emplace_back(bytes->begin(), bytes->end());
  }
  return texts;
}

// Feeds `stream` in pieces of `pieceBytes` and returns the messages; `intact` is false once a
// Feed failed.
std::vector<std::string> Decode(FrameDecoder& decoder, const std::vector<std::uint8_t>& stream,
                                std::size_t pieceBytes, bool& intact) {
  std::vector<FramedMessage> messages;
  intact = true;
  for (std::size_t at = 0; at < stream.size(); at += pieceBytes) {
    const std::size_t count = std::min(pieceBytes, stream.size() - at);
    intact = decoder.Feed(stream.data() + at, count, messages) && intact;
  }
  return Texts(messages);
}

TEST(FrameDecoderTest, HeaderIsLittleEndianLength) {
  EXPECT_EQ(Header(0x01020304), (std::vector<std::uint8_t>{0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(Header(kLargestFrameBytes), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(FrameDecoderTest, SplitsStreamsFedInPiecesOfAnySize) {
  const std::string big(70000, 'x');  // past the first reservation of a body
  const auto stream = Join({Frame("one"), Frame(""), Frame(big), Frame("two"), Frame("")});
  const std::vector<std::string> expected{"one", "", big, "two", ""};
  for (std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(5),
                            std::size_t(4096), stream.size()}) {
    SCOPED_TRACE(piece);
    FrameDecoder decoder(1 << 20);
    bool intact = false;
    EXPECT_EQ(Decode(decoder, stream, piece, intact), expected);
    EXPECT_TRUE(intact);
    EXPECT_FALSE(decoder.Failed());
    EXPECT_EQ(decoder.HeldCapacity(), 0u);
  }
}

TEST(FrameDecoderTest, KeepsAnIncompleteFrameForTheNextFeed) {
  FrameDecoder decoder(100);
  const auto stream = Frame("hello");
  std::vector<FramedMessage> messages;
  ASSERT_TRUE(decoder.Feed(stream.data(), 6, messages));
  EXPECT_TRUE(messages.empty());
  ASSERT_TRUE(decoder.Feed(stream.data() + 6, stream.size() - 6, messages));
  EXPECT_EQ(Texts(messages), std::vector<std::string>{"hello"});
}

TEST(FrameDecoderTest, LimitIsInclusive) {
  const struct {
    const char* mName;
    std::size_t mLength;
    bool mAccepted;
  } kCases[] = {
      {"AtLimit", 16, true},
      {"OnePast", 17, false},
      {"Largest", kLargestFrameBytes, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    FrameDecoder decoder(16);
    bool intact = false;
    const auto body = c.mAccepted ? std::string(c.mLength, 'a') : std::string();
    const auto texts =
        Decode(decoder, Join({Header(c.mLength), {body.begin(), body.end()}}), 1000, intact);
    EXPECT_EQ(intact, c.mAccepted);
    EXPECT_EQ(texts.size(), c.mAccepted ? 1u : 0u);
    if (!c.mAccepted) {
      EXPECT_EQ(decoder.Error(),
                "frame of " + std::to_string(c.mLength) + " bytes exceeds the limit of 16 bytes");
    }
  }
}

TEST(FrameDecoderTest, OversizedFrameFailsAfterTheMessagesBeforeIt) {
  FrameDecoder decoder(8);
  const auto stream = Join({Frame("first"), Header(9), Frame("after")});
  std::vector<FramedMessage> messages;
  EXPECT_FALSE(decoder.Feed(stream.data(), stream.size(), messages));
  EXPECT_EQ(Texts(messages), std::vector<std::string>{"first"});
  // Failed for good: further bytes are ignored.
  const auto more = Frame("later");
  EXPECT_FALSE(decoder.Feed(more.data(), more.size(), messages));
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_TRUE(decoder.Failed());
}

TEST(FrameDecoderTest, ReservesWhatArrivesNotWhatIsAnnounced) {
  const std::size_t announced = 64u * 1024u * 1024u;
  FrameDecoder decoder(announced);
  auto stream = Header(announced);
  stream.resize(stream.size() + 100, 'z');
  std::vector<FramedMessage> messages;
  ASSERT_TRUE(decoder.Feed(stream.data(), stream.size(), messages));
  EXPECT_TRUE(messages.empty());
  EXPECT_LE(decoder.HeldCapacity(), 64u * 1024u);

  const std::vector<std::uint8_t> chunk(1024 * 1024, 'y');
  ASSERT_TRUE(decoder.Feed(chunk.data(), chunk.size(), messages));
  EXPECT_LE(decoder.HeldCapacity(), 4u * chunk.size());
}

// Past the first megabyte a body grows in pieces; what arrived is not copied again, the room
// stays within twice what arrived, and the message joins to the bytes that were sent.
TEST(FrameDecoderTest, LongFramesGrowInPiecesAndJoinWhole) {
  std::string body(5 * kContiguousBodyBytes + 10, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  const auto stream = Join({Frame(body), Frame("after")});
  FrameDecoder decoder(body.size());
  std::vector<FramedMessage> messages;
  const std::size_t read = 64 * 1024;
  for (std::size_t at = 0; at < stream.size(); at += read) {
    ASSERT_TRUE(decoder.Feed(stream.data() + at, std::min(read, stream.size() - at), messages));
    EXPECT_LE(decoder.HeldCapacity(), 2 * (at + read));
  }
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].Size(), body.size());
  EXPECT_EQ(Texts(messages), (std::vector<std::string>{body, "after"}));
}

TEST(FrameDecoderTest, LimitsPastTheHeaderRangeCountAsTheLargestFrame) {
  FrameDecoder decoder(~std::size_t(0));
  const auto stream = Header(kLargestFrameBytes);
  std::vector<FramedMessage> messages;
  EXPECT_TRUE(decoder.Feed(stream.data(), stream.size(), messages));
  EXPECT_LE(decoder.HeldCapacity(), 64u * 1024u);
}

}  // namespace
}  // namespace quilltransport
