/*
 * Checks how a stream of bytes is split into messages, each preceded by its length in a four-byte
 * header. Feed takes pieces of any size, appends the messages that became complete and holds the
 * rest for the next call; a length over the limit ends the decoder for good. Several tests watch
 * HeldCapacity, which must follow the bytes that arrived and not the length announced. With
 * keeping switched on, the vector of a finished body returns to the decoder for a later frame,
 * whose remaining bytes can then be written into it directly through BodyRoom and BodyArrived.
 */
#include "Framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace quilltransport {
namespace {

std::vector<std::uint8_t> Frame(const std::string& body) {
  std::vector<std::uint8_t> bytes(kFrameHeaderBytes);
  EncodeFrameHeader(body.size(), bytes.data());
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

// A header without a body lets a test announce a length that it never sends.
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

// Takes the messages as non-const because Join is called on each; a body received in pieces is put
// together there.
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
    // Feed stands before the && so that it is called for the remaining pieces even after a
    // failure, while `intact` stays false once it was.
    intact = decoder.Feed(stream.data() + at, count, messages) && intact;
  }
  return Texts(messages);
}

TEST(FrameDecoderTest, HeaderIsLittleEndianLength) {
  // The lowest byte goes first. The largest length fills all four bytes, which makes it 2^32 - 1.
  EXPECT_EQ(Header(0x01020304), (std::vector<std::uint8_t>{0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(Header(kLargestFrameBytes), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(FrameDecoderTest, SplitsStreamsFedInPiecesOfAnySize) {
  const std::string big(70000, 'x');  // past the first reservation of a body
  // Empty frames stand in the middle and at the end: they are complete with their header alone, so
  // no further byte may be needed to deliver the last one.
  const auto stream = Join({Frame("one"), Frame(""), Frame(big), Frame("two"), Frame("")});
  const std::vector<std::string> expected{"one", "", big, "two", ""};
  // Pieces of 1, 2 and 3 bytes cut through the four-byte header, and the last size hands over all
  // five frames in one call.
  for (std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(5),
                            std::size_t(4096), stream.size()}) {
    SCOPED_TRACE(piece);
    FrameDecoder decoder(1 << 20);
    bool intact = false;
    EXPECT_EQ(Decode(decoder, stream, piece, intact), expected);
    EXPECT_TRUE(intact);
    EXPECT_FALSE(decoder.Failed());
    // After a whole number of frames no buffer may be left behind.
    EXPECT_EQ(decoder.HeldCapacity(), 0u);
  }
}

TEST(FrameDecoderTest, KeepsAnIncompleteFrameForTheNextFeed) {
  FrameDecoder decoder(100);
  const auto stream = Frame("hello");
  std::vector<FramedMessage> messages;
  // Six bytes are the header and "he"; the second call brings "llo".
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
    // Refused lengths come without a body, so the failure has to follow from the header alone.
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

// The first message is complete before the bad header is read, so it is still delivered although
// the same call returns false. "after" is a valid frame, yet it must not come out.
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
  // The header announces 64 MiB but only 100 bytes follow, so a peer cannot make the decoder
  // reserve much by a header alone: at most 64 KiB may be held.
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
  // Room may grow ahead of the data, but only by a small factor: about 1 MiB has arrived and at
  // most 4 MiB may be held.
  EXPECT_LE(decoder.HeldCapacity(), 4u * chunk.size());
}

// Past the first megabyte a body grows in pieces; what arrived is not copied again, the room
// stays within twice what arrived, and the message joins to the bytes that were sent.
TEST(FrameDecoderTest, LongFramesGrowInPiecesAndJoinWhole) {
  std::string body(5 * kContiguousBodyBytes + 10, '\0');
  // The pattern repeats every 23 bytes, which divides no power of two, so a piece joined at a
  // place shifted by such a size would not match.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  const auto stream = Join({Frame(body), Frame("after")});
  FrameDecoder decoder(body.size());
  std::vector<FramedMessage> messages;
  const std::size_t read = 64 * 1024;
  for (std::size_t at = 0; at < stream.size(); at += read) {
    ASSERT_TRUE(decoder.Feed(stream.data() + at, std::min(read, stream.size() - at), messages));
    // `at + read` is the number of bytes fed so far, or a little more in the last round.
    EXPECT_LE(decoder.HeldCapacity(), 2 * (at + read));
  }
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].Size(), body.size());
  EXPECT_EQ(Texts(messages), (std::vector<std::string>{body, "after"}));
}

TEST(FrameDecoderTest, LimitsPastTheHeaderRangeCountAsTheLargestFrame) {
  // This limit is larger than a four-byte length can be on platforms with a 64-bit size_t; the
  // largest header must still be accepted, and without reserving its 4 GiB.
  FrameDecoder decoder(~std::size_t(0));
  const auto stream = Header(kLargestFrameBytes);
  std::vector<FramedMessage> messages;
  EXPECT_TRUE(decoder.Feed(stream.data(), stream.size(), messages));
  EXPECT_LE(decoder.HeldCapacity(), 64u * 1024u);
}

// A body's vector comes back when its message is done with (here on another thread) and the
// next long frame that fits is received into it in place: no new vector, no pieces, and the
// charge still follows what arrived. A larger one replaces it; it goes after two looks without
// use, and SetKeeping(false) keeps nothing more; nothing is kept before SetKeeping(true).
TEST(FrameDecoderTest, KeptBodiesAreReusedInPlaceUntilLetGo) {
  FrameDecoder decoder(1024 * 1024, true);
  bool intact = true;
  // Sends one frame in pieces of 4096 and returns its body. The caller decides by dropping the
  // pointer when the vector may go back to the decoder.
  const auto receive = [&](const std::string& body) {
    std::vector<FramedMessage> messages;
    const auto stream = Frame(body);
    for (std::size_t at = 0; at < stream.size(); at += 4096) {
      const std::size_t count = std::min<std::size_t>(4096, stream.size() - at);
      if (!decoder.Feed(stream.data() + at, count, messages)) intact = false;
      const std::size_t bound = std::max<std::size_t>(64 * 1024, 2 * (at + count));
      // The bound is checked only inside a frame, the time for which room is tied to what has
      // arrived.
      if (decoder.InFrame()) {
        EXPECT_LE(decoder.HeldCapacity(), bound);
      }
    }
    EXPECT_EQ(messages.size(), 1u);
    return messages.empty() ? ByteVectorPtr() : messages[0].Join();
  };
  // The result is dropped at once, but keeping is not yet on, so the vector must not be kept.
  receive(std::string(200000, 'z'));
  EXPECT_FALSE(decoder.KeepsBody());
  decoder.SetKeeping(true);
  ByteVectorPtr first = receive(std::string(200000, 'a'));
  const std::uint8_t* const kept = first->data();
  // The move leaves no reference in the test, so the reset on the other thread is the last one and
  // returns the vector. The join makes sure this has happened before KeepsBody is asked.
  std::thread([done = std::move(first)]() mutable { done.reset(); }).join();
  EXPECT_TRUE(decoder.KeepsBody());

  ByteVectorPtr second = receive(std::string(150000, 'b'));
  // 150000 bytes fit into the vector of 200000, so the address stays the same.
  EXPECT_EQ(second->data(), kept);
  EXPECT_EQ(*second, ByteVector(150000, 'b'));
  // 300000 bytes are more than the first vector was made for, so this body needs another one.
  ByteVectorPtr larger = receive(std::string(300000, 'c'));
  EXPECT_NE(larger->data(), kept);
  const std::uint8_t* const largest = larger->data();
  // Both vectors come back, the larger one last, and it takes the place of the smaller. The next
  // body of 250000 bytes would not fit into the first, so finding `largest` shows which was kept.
  second.reset();
  larger.reset();
  EXPECT_EQ(receive(std::string(250000, 'd'))->data(), largest);

  EXPECT_TRUE(decoder.AgeKeptBody());  // used since the last look
  // No frame has used the vector since the look above, so this one lets it go.
  EXPECT_FALSE(decoder.AgeKeptBody());
  EXPECT_FALSE(decoder.KeepsBody());
  // Dropped while keeping is still on, so its vector can come back; after SetKeeping(false) none
  // may be left.
  receive(std::string(100000, 'e'));
  decoder.SetKeeping(false);
  EXPECT_FALSE(decoder.KeepsBody());
  EXPECT_TRUE(intact);
}

// The rest of a body that goes to a kept vector may be written there directly.
TEST(FrameDecoderTest, RestOfAKeptBodyIsWrittenInPlace) {
  FrameDecoder decoder(1024 * 1024, true);
  decoder.SetKeeping(true);
  // The second body is shorter than the first, so it fits into the vector the first one leaves
  // behind.
  const auto stream = Join({Frame(std::string(100000, 'x')), Frame(std::string(90000, 'y'))});
  const std::size_t second = kFrameHeaderBytes + 100000;  // where the second frame starts
  std::size_t room = 0;
  std::vector<FramedMessage> messages;
  ASSERT_TRUE(decoder.Feed(stream.data(), 50000, messages));
  EXPECT_EQ(decoder.BodyRoom(room), nullptr);  // nothing kept yet: the body grows as it arrives
  ASSERT_TRUE(decoder.Feed(stream.data() + 50000, second - 50000, messages));
  ASSERT_EQ(Texts(messages), (std::vector<std::string>{std::string(100000, 'x')}));
  messages.clear();  // its vector is kept

  // Feeds the second header and 1000 bytes of its body, which leaves 90000 - 1000 = 89000 to be
  // written directly.
  std::size_t at = second + kFrameHeaderBytes + 1000;
  ASSERT_TRUE(decoder.Feed(stream.data() + second, at - second, messages));
  std::uint8_t* into = decoder.BodyRoom(room);
  ASSERT_NE(into, nullptr);
  ASSERT_EQ(room, 89000u);
  std::memcpy(into, stream.data() + at, 88000);
  // BodyArrived must be told how many bytes were written, since the decoder does not see the copy.
  // With 1000 still missing, no message comes out.
  decoder.BodyArrived(88000, messages);
  at += 88000;
  EXPECT_TRUE(messages.empty());
  // Asked again, because the place to write has moved on with the bytes that arrived.
  into = decoder.BodyRoom(room);
  ASSERT_EQ(room, 1000u);
  std::memcpy(into, stream.data() + at, room);
  // The last bytes complete the frame, so the message is delivered from here without another Feed.
  decoder.BodyArrived(room, messages);
  EXPECT_FALSE(decoder.InFrame());
  // Between frames there is no body to write into, even though a vector may be kept.
  EXPECT_EQ(decoder.BodyRoom(room), nullptr);
  EXPECT_EQ(Texts(messages), (std::vector<std::string>{std::string(90000, 'y')}));
}

}  // namespace
}  // namespace quilltransport
