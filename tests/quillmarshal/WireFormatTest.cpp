/*
 * Checks how a text becomes the bytes of one transport message and how such bytes are read back.
 * TransmitText sends through a test session that records the messages and counts the disconnects,
 * so both the bytes and the handling of a refused send can be seen. ReceivedText and MessageText
 * read the bytes up to the first zero unit or the end, the latter without copying them. A round
 * trip ties the two directions together.
 */
#include "WireFormat.h"

#include "support/TestTransport.h"

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quillmarshal {
namespace {

using quilltransport::ByteVector;

TEST(WireFormatTest, SendsUTF16LittleEndianUnitsAndOneZeroUnit) {
  auto session = boost::make_shared<quilltest::TestSession>();
  // Ten units and the closing zero unit make 11 * 2 = 22 bytes. The unit 4E2D goes out as 2D 4E,
  // which shows the byte order in a way that plain ASCII with its zero high bytes hardly would.
  const WString text = u"{\"a\":\"\u00e9\u4e2d\"}";
  ASSERT_EQ(text.size(), 10u);

  EXPECT_TRUE(TransmitText(session, text));

  ASSERT_EQ(session->SentCount(), 1u);
  const ByteVector sent = session->SentMessages().at(0);
  ASSERT_EQ(sent.size(), 22u);
  for (std::size_t i = 0; i < text.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[2 * i], text[i] & 0xff);
    EXPECT_EQ(sent[2 * i + 1], text[i] >> 8);
  }
  EXPECT_EQ(sent[20], 0);
  EXPECT_EQ(sent[21], 0);
  EXPECT_EQ(session->DisconnectCount(), 0);
}

TEST(WireFormatTest, EmptyTextIsOneZeroUnit) {
  auto session = boost::make_shared<quilltest::TestSession>();
  EXPECT_TRUE(TransmitText(session, WString()));
  EXPECT_EQ(session->SentMessages().at(0), (ByteVector{0, 0}));
}

// A null session pointer gives false, the same result as a refused send.
TEST(WireFormatTest, EmptySessionFails) {
  EXPECT_FALSE(TransmitText(boost::shared_ptr<quilltransport::Session>(), u"{}"));
}

TEST(WireFormatTest, RefusedSendDisconnectsOnceAndIsNotRetried) {
  auto session = boost::make_shared<quilltest::TestSession>();
  // Set before the call so that the first send is refused. The session still counts that attempt,
  // so a SentCount of 1 means there was no second one.
  session->SetSendResult(quilltransport::kTransportErrorBacklogFull);

  EXPECT_FALSE(TransmitText(session, u"{}"));

  EXPECT_EQ(session->SentCount(), 1u);
  EXPECT_EQ(session->DisconnectCount(), 1);
  EXPECT_TRUE(session->IsDisconnected());
}

TEST(WireFormatTest, ReceivedTextStopsAtZeroUnitAndEndOfBytes) {
  // Only a whole zero unit ends the text: 00 4E is the unit 4E00 and is kept although its first
  // byte is zero. A last byte without a partner is dropped.
  const struct {
    const char* mName;
    ByteVector mBytes;
    WString mText;
  } kCases[] = {
      {"Empty", {}, u""},
      {"Terminated", {'{', 0, '}', 0, 0, 0}, u"{}"},
      {"StopsAtFirstZeroUnit", {'a', 0, 0, 0, 'b', 0}, u"a"},
      {"NoZeroUnit", {'a', 0, 'b', 0}, u"ab"},
      {"TrailingOddByteIgnored", {'a', 0, 'b'}, u"a"},
      {"LittleEndianUnits", {0x2d, 0x4e, 0xe9, 0x00, 0, 0}, u"\u4e2d\u00e9"},
      {"ZeroLowByteIsNoTerminator", {0x00, 0x4e, 0, 0}, u"\u4e00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    EXPECT_EQ(ReceivedText(c.mBytes), c.mText);
  }
}

// Every length and place of the zero unit, across the blocks of 32 units and the four-unit
// steps of the scan, with units whose low or high byte is zero (no terminator) and an odd zero
// byte after the last unit (which pairs with the byte before it only when read misaligned).
// MessageText reads the same text as ReceivedText, in place.
TEST(WireFormatTest, ReceivedTextFindsTheFirstZeroUnitWherever) {
  // Seven shares no factor with 4 or 32, so a unit falls on different places of a step or block as
  // the length grows. Neighbours 0001 and 0100 give the bytes 01 00 00 01, whose two zeros belong
  // to different units and must not end the text.
  const char16_t kUnits[] = {0x0041, 0x4e00, 0x8000, 0xffff, 0x0001, 0x0100, 0x7fff};
  // Seventy units make two blocks of 32, one step of four and two single units, so each stage of
  // the scan gets work.
  for (std::size_t length = 0; length <= 70; ++length) {
    for (std::size_t zeroAt = 0; zeroAt <= length; ++zeroAt) {  // length: no zero unit
      for (const bool oddByte : {false, true}) {
        SCOPED_TRACE(std::to_string(length) + " units, zero at " + std::to_string(zeroAt) +
                     (oddByte ? ", odd byte" : ""));
        ByteVector bytes;
        WString expected;
        for (std::size_t i = 0; i < length; ++i) {
          const char16_t unit = i == zeroAt ? u'\0' : kUnits[i % 7];
          // Units after the zero are still written to the bytes but not expected, so reading past
          // the terminator would show.
          if (i < zeroAt) expected.push_back(unit);
          bytes.push_back(static_cast<std::uint8_t>(unit & 0xff));
          bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
        }
        if (oddByte) bytes.push_back(0);
        EXPECT_EQ(ReceivedText(bytes), expected);
        const MessageText text = MessageText::Of(boost::make_shared<ByteVector>(bytes));
        EXPECT_EQ(text.ToWString(), expected);
      }
    }
  }
}

TEST(WireFormatTest, ReceivedTextReadsWhatTransmitTextSent) {
  auto session = boost::make_shared<quilltest::TestSession>();
  // The character past U+FFFF takes two units, D83D and DE00; the second has a zero low byte.
  const WString text = u"{\"method\":\"\U0001F600\"}";
  ASSERT_TRUE(TransmitText(session, text));
  EXPECT_EQ(ReceivedText(session->SentMessages().at(0)), text);
}

// A received text points into the message's bytes and keeps them; a text of its own is a copy.
TEST(WireFormatTest, MessageTextSharesTheBytesItWasReadFrom) {
  auto bytes = boost::make_shared<ByteVector>(ByteVector{'{', 0, '}', 0, 0, 0, 'x', 0});
  const std::uint8_t* const at = bytes->data();
  // A weak pointer tells whether the bytes are still held without holding them itself.
  const boost::weak_ptr<ByteVector> weak = bytes;
  MessageText text = MessageText::Of(bytes);
  // Gives up the test's own reference, so from here only `text` keeps the bytes alive.
  bytes.reset();
  ASSERT_FALSE(weak.expired());
  EXPECT_EQ(static_cast<const void*>(text.begin()), static_cast<const void*>(at));
  EXPECT_EQ(text.size(), 2u);
  const boost::shared_ptr<const char16_t> shared = text.Share();
  // Replacing `text` leaves the shared pointer as the last holder. It carries no length, hence the
  // explicit 2 below.
  text = MessageText();
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(WString(shared.get(), 2), u"{}");

  // A null byte pointer reads as an empty text.
  EXPECT_TRUE(MessageText::Of(quilltransport::ByteVectorPtr()).empty());
  WString own = u"[1]";
  const MessageText copy(own);
  own[1] = u'2';
  EXPECT_EQ(copy.ToWString(), u"[1]");
}

}  // namespace
}  // namespace quillmarshal
