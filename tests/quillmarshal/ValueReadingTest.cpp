/*
 * Checks how members of a message tree are read as integers, text and arrays, and what comes back
 * when a member is absent or of another kind. WithMember builds small messages by hand and Parsed
 * gets them from JSON text, so the same rules are tried on both sorts of tree. An absent member
 * reads as 0 or as empty text, while an absent array raises. A member that is there but of the
 * wrong kind raises boost::bad_any_cast from all three readers.
 */
#include "ValueReading.h"

#include "JSONReader.h"
#include "support/ValueTrees.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <typeinfo>

namespace quillmarshal {
namespace {

using quilltest::Node;

// A message with the single member `key`, or none when `value` is an empty handle.
Variant WithMember(const char* key, const Variant& value) {
  const Variant message = Node(Object());
  // The test is on the handle, not on what it holds: Node(boost::any()) is a non-empty handle to
  // an empty any, so it is added and stands for a JSON null.
  if (value) quillcore::AddToObject(*message, key, value);
  return message;
}

// The end is passed as a pointer, so the parser gets the exact length of the text.
Variant Parsed(const std::u16string& text) {
  return ParseJSON(text.data(), text.data() + text.size());
}

// Text of a plain bad_any_cast; comparing what() with it shows that the readers raise the
// exception without a message of their own.
const std::string kBadAnyCastText = boost::bad_any_cast().what();

TEST(ValueReadingTest, IntegerMemberReadsBothIntegerKinds) {
  // Unsigned values past the signed range keep their bits: 2^64 - 1 has all 64 bits set and reads
  // as -1, and 2^63 has only the top bit set and reads as the smallest int64.
  const struct {
    const char* mName;
    Variant mValue;
    std::int64_t mRead;
  } kCases[] = {
      {"Absent", Variant(), 0},
      {"Unsigned", Node(std::uint64_t(5)), 5},
      {"Signed", Node(std::int64_t(-5)), -5},
      {"UnsignedMaxBitForBit", Node(std::numeric_limits<std::uint64_t>::max()), -1},
      {"UnsignedPastSignedMax", Node(std::uint64_t(9223372036854775808ull)),
       std::numeric_limits<std::int64_t>::min()},
      {"SignedMin", Node(std::numeric_limits<std::int64_t>::min()),
       std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    EXPECT_EQ(GetIntegerMember(WithMember("id", c.mValue), "id"), c.mRead);
  }
}

TEST(ValueReadingTest, IntegerMemberOfAnotherKindRaisesBadAnyCast) {
  // Nothing is converted: 5.0, "5" and true are refused, and so is an int32 holding 5, since only
  // the two 64-bit kinds count as integers.
  const struct {
    const char* mName;
    Variant mValue;
  } kCases[] = {
      {"Real", Node(5.0)},          {"Text", Node(WString(u"5"))},       {"Boolean", Node(true)},
      {"Null", Node(boost::any())}, {"Signed32", Node(std::int32_t(5))}, {"Object", Node(Object())},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    try {
      GetIntegerMember(WithMember("id", c.mValue), "id");
      // Reached only when the call returns; an exception of another type passes the handler below
      // and fails the test too.
      ADD_FAILURE() << "nothing raised";
    } catch (const boost::bad_any_cast& error) {
      EXPECT_EQ(error.what(), kBadAnyCastText);
    }
  }
}

// ReadInteger takes the value itself, so it has no absent case: the empty handle that
// GetIntegerMember reads as 0 raises here.
TEST(ValueReadingTest, ReadIntegerOfAnEmptyHandleRaisesBadAnyCast) {
  EXPECT_THROW(ReadInteger(Variant()), boost::bad_any_cast);
  EXPECT_EQ(ReadInteger(Node(std::uint64_t(7))), 7);
}

// The message itself is null, an array or an empty handle here; none of these has members, so the
// result is that of an absent one.
TEST(ValueReadingTest, IntegerMemberOfANonObjectIsAbsent) {
  EXPECT_EQ(GetIntegerMember(Node(boost::any()), "id"), 0);
  EXPECT_EQ(GetIntegerMember(Node(Array()), "id"), 0);
  EXPECT_EQ(GetIntegerMember(Variant(), "id"), 0);
}

TEST(ValueReadingTest, TextMemberReadsBothStringKinds) {
  // The two string types differ at a zero unit: WString is read whole, a std::u16string only up to
  // its first zero, so the five units "ab\0cd" give "ab". The explicit lengths are needed because
  // a literal passed alone would already end at that zero.
  const struct {
    const char* mName;
    Variant mValue;
    WString mRead;
  } kCases[] = {
      {"Absent", Variant(), WString()},
      {"Text", Node(WString(u"Render.Document")), u"Render.Document"},
      {"TextWithZeroKept", Node(WString(u"a\0b", 3)), WString(u"a\0b", 3)},
      {"StdString", Node(std::u16string(u"Render")), u"Render"},
      {"StdStringToFirstZero", Node(std::u16string(u"ab\0cd", 5)), u"ab"},
      {"StdStringStartingWithZero", Node(std::u16string(u"\0x", 2)), WString()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    EXPECT_EQ(GetTextMember(WithMember("method", c.mValue), "method"), c.mRead);
  }
}

TEST(ValueReadingTest, TextMemberOfAnotherKindRaisesBadAnyCast) {
  const Variant kinds[] = {Node(std::uint64_t(7)), Node(boost::any()), Node(true), Node(Array()),
                           Node(std::string("narrow"))};
  for (const Variant& kind : kinds) {
    // The type name works for the null as well, because an empty boost::any reports the type void.
    SCOPED_TRACE(kind->type().name());
    try {
      GetTextMember(WithMember("method", kind), "method");
      ADD_FAILURE() << "nothing raised";
    } catch (const boost::bad_any_cast& error) {
      EXPECT_EQ(error.what(), kBadAnyCastText);
    }
  }
}

TEST(ValueReadingTest, ArrayMemberIsTheArrayInsideTheTree) {
  const Variant params = Node(Array());
  const Variant message = WithMember("params", params);
  // The reference points into the tree, so `message` and `params` are named variables that outlive
  // it. The address check rules out a copy, and the push_back below shows up through `params`.
  Array& read = GetArrayMember(message, "params");
  EXPECT_TRUE(read.empty());
  EXPECT_EQ(&read, boost::any_cast<Array>(params.get()));
  read.push_back(Node(true));
  EXPECT_EQ(boost::any_cast<const Array&>(*params).size(), 1u);
}

TEST(ValueReadingTest, AbsentArrayMemberRaisesAPlainException) {
  try {
    GetArrayMember(WithMember("params", Variant()), "params");
    ADD_FAILURE() << "nothing raised";
  } catch (const boost::bad_any_cast&) {
    ADD_FAILURE() << "raised bad_any_cast";
  } catch (const std::exception& error) {
    EXPECT_EQ(typeid(error), typeid(std::exception));
  }
  EXPECT_THROW(GetArrayMember(Node(boost::any()), "params"), std::exception);
}

TEST(ValueReadingTest, ArrayMemberOfAnotherKindRaisesBadAnyCast) {
  // The text "[]" is not parsed into an array, and an empty object does not pass for one.
  const Variant kinds[] = {Node(Object()), Node(boost::any()), Node(WString(u"[]")),
                           Node(std::uint64_t(0))};
  for (const Variant& kind : kinds) {
    SCOPED_TRACE(kind->type().name());
    EXPECT_THROW(GetArrayMember(WithMember("params", kind), "params"), boost::bad_any_cast);
  }
}

TEST(ValueReadingTest, RulesReadParsedMessages) {
  EXPECT_EQ(GetIntegerMember(Parsed(u"{\"id\":5}"), "id"), 5);
  EXPECT_EQ(GetIntegerMember(Parsed(u"{\"id\":-5}"), "id"), -5);
  EXPECT_EQ(GetIntegerMember(Parsed(u"{\"id\":18446744073709551615}"), "id"), -1);
  EXPECT_EQ(GetIntegerMember(Parsed(u"{\"method\":\"x\"}"), "id"), 0);
  // The number 5.0 has a whole value, yet the parser stores it as a real, so it is refused like
  // the text, the boolean and the null.
  for (const char16_t* text :
       {u"{\"id\":5.0}", u"{\"id\":\"5\"}", u"{\"id\":true}", u"{\"id\":null}"}) {
    EXPECT_THROW(GetIntegerMember(Parsed(text), "id"), boost::bad_any_cast);
  }
  EXPECT_EQ(GetTextMember(Parsed(u"{\"id\":1}"), "method"), WString());
  EXPECT_EQ(GetTextMember(Parsed(u"{\"method\":\"Render\"}"), "method"), WString(u"Render"));
  EXPECT_THROW(GetTextMember(Parsed(u"{\"method\":7}"), "method"), boost::bad_any_cast);
  EXPECT_THROW(GetArrayMember(Parsed(u"{\"id\":1}"), "params"), std::exception);
  EXPECT_THROW(GetArrayMember(Parsed(u"{\"params\":{}}"), "params"), boost::bad_any_cast);
  // The parsed tree is a temporary that lives to the end of this statement, long enough for
  // empty() to use the reference into it.
  EXPECT_TRUE(GetArrayMember(Parsed(u"{\"params\":[]}"), "params").empty());
  // A text that does not parse reads like a message without members.
  EXPECT_EQ(GetIntegerMember(Parsed(u"not json"), "id"), 0);
  EXPECT_EQ(GetTextMember(Parsed(u"not json"), "method"), WString());
}

}  // namespace
}  // namespace quillmarshal
