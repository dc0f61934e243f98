/*
 * Compares the text from GetJSONString, unit for unit, with what is expected for scalars, strings,
 * containers and values that have no JSON form. Table cases run through ExpectWritten, and those
 * that must fail run through Raised, which turns the exception into a string. The larger tests
 * build a tree and its expected text side by side in one loop, so a change to one side needs the
 * same change to the other. Further tests cover shared subtrees, cycles, the nesting limit and
 * calls that follow a failed or very long one.
 */
#include "support/ValueTrees.h"

#include <quillcore/Contract.h>
#include <quillcore/Serialization.h>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quillcore {
namespace {

using quilltest::Arr;
using quilltest::Node;
using quilltest::ObjectNode;
using quilltest::UnitText;

// One row of a table test: mNode is the input and mText the complete output, quotes and brackets
// included. mName labels the row in a failure message.
struct WriteCase {
  const char* mName;
  Variant mNode;
  WString mText;
};

// EXPECT_EQ does not stop the loop, so one run reports each failing row, and SCOPED_TRACE tells
// which one it was.
void ExpectWritten(const std::vector<WriteCase>& cases) {
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.mName);
    EXPECT_EQ(GetJSONString(c.mNode), c.mText);
  }
}

// An empty handle and a node that holds an empty any both give null. The integer rows sit at the
// ends of their ranges: 18446744073709551615 does not fit a signed 64-bit integer, and
// -9223372036854775808 has no positive counterpart in its type, so it cannot be negated before
// printing.
TEST(JSONWriterTest, WritesScalars) {
  ExpectWritten({
      {"EmptyHandle", Variant(), u"null"},
      {"Null", Node(boost::any()), u"null"},
      {"True", Node(true), u"true"},
      {"False", Node(false), u"false"},
      {"UnsignedZero", Node(std::uint64_t(0)), u"0"},
      {"UnsignedMax", Node(std::numeric_limits<std::uint64_t>::max()), u"18446744073709551615"},
      {"SignedMin", Node(std::numeric_limits<std::int64_t>::min()), u"-9223372036854775808"},
      {"SignedMax", Node(std::numeric_limits<std::int64_t>::max()), u"9223372036854775807"},
      {"SignedMinusOne", Node(std::int64_t(-1)), u"-1"},
      {"SignedTen", Node(std::int64_t(10)), u"10"},
      {"Signed32", Node(std::int32_t(-10001)), u"-10001"},
      {"Unsigned32", Node(std::uint32_t(4294967295u)), u"4294967295"},
      {"String", Node(WString(u"Render")), u"\"Render\""},
      {"EmptyString", Node(WString()), u"\"\""},
  });
}

// The digits are the fewest that read back as the same double: 0.1 is enough for the second row,
// while 0.1 + 0.2 needs 0.30000000000000004 to stay apart from 0.3. A whole number keeps ".0"
// unless it has an exponent, so that it does not turn into an integer. JSON has no NaN or
// infinity: NaN becomes null, and infinity becomes 1e999, a valid number beyond the range of a
// double.
TEST(JSONWriterTest, WritesDoublesInShortestFormThatStaysReal) {
  ExpectWritten({
      {"One", Node(1.0), u"1.0"},
      {"Tenth", Node(0.1), u"0.1"},
      {"Hundred", Node(100.0), u"100.0"},
      {"Large", Node(1e300), u"1e+300"},
      {"NegativeZero", Node(-0.0), u"-0.0"},
      {"Zero", Node(0.0), u"0.0"},
      {"SmallestSubnormal", Node(5e-324), u"5e-324"},
      {"SmallestNormal", Node(2.2250738585072014e-308), u"2.2250738585072014e-308"},
      {"Largest", Node(1.7976931348623157e308), u"1.7976931348623157e+308"},
      {"NotExact", Node(0.1 + 0.2), u"0.30000000000000004"},
      {"Fraction", Node(-123456.789), u"-123456.789"},
      {"TwoToThe53", Node(9007199254740992.0), u"9007199254740992.0"},
      {"ExponentForm", Node(1e22), u"1e+22"},
      {"NaN", Node(std::numeric_limits<double>::quiet_NaN()), u"null"},
      {"NegativeNaN", Node(-std::numeric_limits<double>::quiet_NaN()), u"null"},
      {"Infinity", Node(std::numeric_limits<double>::infinity()), u"1e999"},
      {"MinusInfinity", Node(-std::numeric_limits<double>::infinity()), u"-1e999"},
      {"InfinityInArray", Arr({Node(-HUGE_VAL), Node(HUGE_VAL)}), u"[-1e999,1e999]"},
  });
}

TEST(JSONWriterTest, EscapesEveryUnitBelow0x20) {
  // Five of these units have a two-character escape; the others take the general form with four
  // hex digits.
  for (char16_t unit = 0; unit < 0x20; ++unit) {
    SCOPED_TRACE(static_cast<int>(unit));
    WString expected = u"\"a";
    switch (unit) {
      case u'\b':
        expected += u"\\b";
        break;
      case u'\f':
        expected += u"\\f";
        break;
      case u'\n':
        expected += u"\\n";
        break;
      case u'\r':
        expected += u"\\r";
        break;
      case u'\t':
        expected += u"\\t";
        break;
      default: {
        static const char kHex[] = "0123456789abcdef";
        expected += u"\\u00";
        // High half first, then the low half: unit 0x1F gives '1' and 'f', so the escape ends in
        // 001f, in lower case.
        expected += static_cast<char16_t>(kHex[unit >> 4]);
        expected += static_cast<char16_t>(kHex[unit & 0xF]);
      }
    }
    expected += u"b\"";
    // The neighbours a and b show that just the one unit is replaced. The text is built from a
    // list of units because a zero unit would end a plain literal.
    EXPECT_EQ(GetJSONString(Node(UnitText({u'a', unit, u'b'}))), expected);
  }
}

// Slash, DEL and units above it are not escaped, and surrogates are not checked: a lone one is
// written as it stands. A std::u16string is written up to its first zero unit, so the five units
// of "ab\0cd" give "ab", whereas the ZeroUnit row writes the zero as an escape. Keys follow the
// same escaping as values.
TEST(JSONWriterTest, EscapesQuoteAndBackslashAndKeepsOtherUnits) {
  ExpectWritten({
      {"Quote", Node(WString(u"say \"hi\"")), u"\"say \\\"hi\\\"\""},
      {"Backslash", Node(WString(u"a\\b")), u"\"a\\\\b\""},
      {"Slash", Node(WString(u"a/b")), u"\"a/b\""},
      {"Delete", Node(UnitText({0x7F})), UnitText({u'"', 0x7F, u'"'})},
      {"NonAscii", Node(UnitText({0xE9, 0x20AC})), UnitText({u'"', 0xE9, 0x20AC, u'"'})},
      {"Pair", Node(UnitText({0xD83D, 0xDE00})), UnitText({u'"', 0xD83D, 0xDE00, u'"'})},
      {"LoneHigh", Node(UnitText({0xD800, u'x'})), UnitText({u'"', 0xD800, u'x', u'"'})},
      {"LoneLow", Node(UnitText({0xDC00})), UnitText({u'"', 0xDC00, u'"'})},
      {"ZeroUnit", Node(UnitText({u'a', 0, u'b'})), u"\"a\\u0000b\""},
      {"OnlyEscapes", Node(WString(u"\"\\\n")), u"\"\\\"\\\\\\n\""},
      {"StdStringToFirstZero", Node(std::u16string(u"ab\0cd", 5)), u"\"ab\""},
      {"StdStringEscaped", Node(std::u16string(u"\"x\"")), u"\"\\\"x\\\"\""},
      {"EscapedKey", ObjectNode({{u"a\"b", Node(true)}}), u"{\"a\\\"b\":true}"},
  });
}

// Members come out ordered by the unit values of their keys, not by insertion: B is 0x42, a is
// 0x61, b is 0x62 and the last key is 0xE9, hence 3, 1, 2, 4. No white space is written, and an
// empty handle inside an array still takes a place, as null.
TEST(JSONWriterTest, WritesContainersCompactInMapOrder) {
  ExpectWritten({
      {"EmptyObject", Node(Object()), u"{}"},
      {"EmptyArray", Node(Array()), u"[]"},
      {"MemberOrder",
       ObjectNode({{u"b", Node(std::uint64_t(2))},
                   {UnitText({0xE9}), Node(std::uint64_t(4))},
                   {u"a", Node(std::uint64_t(1))},
                   {u"B", Node(std::uint64_t(3))}}),
       UnitText({u'{', u'"', u'B', u'"', u':', u'3', u',', u'"', u'a', u'"', u':', u'1', u',',
                 u'"', u'b', u'"', u':', u'2', u',', u'"', 0xE9, u'"', u':', u'4', u'}'})},
      {"Nested",
       ObjectNode(
           {{u"id", Node(std::int64_t(12))},
            {u"result", ObjectNode({})},
            {u"params", Arr({Node(std::uint64_t(1)), Node(WString(u"b")), Node(boost::any()),
                             ObjectNode({{u"c", Node(true)}}), Arr({Arr({})}), Variant()})}}),
       u"{\"id\":12,\"params\":[1,\"b\",null,{\"c\":true},[[]],null],\"result\":{}}"},
  });
}

// Character types count as numbers here, so 'c' gives 99. A float gets the shortest digits for a
// float: 0.1f gives 0.1, although the same value widened to double would print as
// 0.10000000149011612. The LongMin row needs a 64-bit long, and the 1e4000L row a long double with
// a wider exponent range than double.
TEST(JSONWriterTest, WritesEveryOtherArithmeticTypeAsItsNumber) {
  ExpectWritten({
      {"Char", Node('c'), u"99"},
      {"SignedCharMin", Node(std::numeric_limits<signed char>::min()), u"-128"},
      {"UnsignedCharMax", Node(std::numeric_limits<unsigned char>::max()), u"255"},
      {"ShortMin", Node(std::numeric_limits<short>::min()), u"-32768"},
      {"UnsignedShortMax", Node(std::numeric_limits<unsigned short>::max()), u"65535"},
      {"Int", Node(-7), u"-7"},
      {"UnsignedMax", Node(std::numeric_limits<unsigned>::max()), u"4294967295"},
      {"LongMin", Node(std::numeric_limits<long>::min()), u"-9223372036854775808"},
      {"LongLongMin", Node(std::numeric_limits<long long>::min()), u"-9223372036854775808"},
      {"UnsignedLongLongMax", Node(std::numeric_limits<unsigned long long>::max()),
       u"18446744073709551615"},
      {"WideChar", Node(L'x'), u"120"},
      {"Char16", Node(u'\xFFFF'), u"65535"},
      {"Char32", Node(U'\U0010FFFF'), u"1114111"},
      {"FloatShortestOfItsOwn", Node(0.1f), u"0.1"},
      {"FloatWhole", Node(3.0f), u"3.0"},
      {"FloatLargest", Node(std::numeric_limits<float>::max()), u"3.4028235e+38"},
      {"FloatInfinity", Node(-std::numeric_limits<float>::infinity()), u"-1e999"},
      {"FloatNaN", Node(std::numeric_limits<float>::quiet_NaN()), u"null"},
      {"LongDouble", Node(0.1L), u"0.1"},
      {"LongDoubleWhole", Node(-2.0L), u"-2.0"},
      {"LongDoubleBeyondDouble", Node(1e4000L), u"1e+4000"},
      {"LongDoubleInfinity", Node(std::numeric_limits<long double>::infinity()), u"1e999"},
      {"InContainers", ObjectNode({{u"a", Arr({Node(short(1)), Node(2.5f)})}}), u"{\"a\":[1,2.5]}"},
  });
}

// Narrow text is read as UTF-8 and written as UTF-16, so the four bytes F0 9F 98 80 become the
// pair D83D DE00. A std::string knows its length and keeps a zero in the middle, while a char
// pointer can be read only up to its terminator.
TEST(JSONWriterTest, WritesUTF8TextAsStrings) {
  ExpectWritten({
      {"StdString", Node(std::string("text")), u"\"text\""},
      {"StdStringEscaped", Node(std::string("a\"b\\c\n")), u"\"a\\\"b\\\\c\\n\""},
      {"StdStringWithZero", Node(std::string("a\0b", 3)), u"\"a\\u0000b\""},
      {"StdStringNonASCII", Node(std::string("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")),
       UnitText({u'"', 0xE9, 0x20AC, 0xD83D, 0xDE00, u'"'})},
      {"EmptyStdString", Node(std::string()), u"\"\""},
      {"ConstCString", Node(static_cast<const char*>("x\xC3\xA9")),
       UnitText({u'"', u'x', 0xE9, u'"'})},
      {"Literal", Node("lit"), u"\"lit\""},
      {"CString", Node(const_cast<char*>("mutable")), u"\"mutable\""},
      {"InObject", ObjectNode({{u"k", Node(std::string("v"))}}), u"{\"k\":\"v\"}"},
  });
}

// What GetJSONString raises for `node`: the type's name and what(), or "nothing".
std::string Raised(const Variant& node) {
  try {
    GetJSONString(node);
  } catch (const Error& error) {
    // This handler has to stand before the one for std::exception, which would also match an Error
    // and hide its type.
    return std::string("quillcore::Error: ") + error.what();
  } catch (const std::exception& error) {
    return std::string("another exception: ") + error.what();
  }
  return "nothing";
}

// A type the writer has no form for. Its qualified name is part of an expected message below, so
// renaming or moving it changes that row.
struct Unwritable {
  int mValue = 0;
};

// The messages are compared whole and include readable type names, which depend on how the
// compiler and standard library spell them, as in "std::allocator<int> >" with its space.
TEST(JSONWriterTest, RaisesErrorNamingWhatCannotBeWritten) {
  // The UTF-8 rows each break the encoding in a different way: 0x80 continues nothing, C0 AF
  // spends two bytes on a slash that needs one, ED A0 80 encodes the surrogate D800, and E2 82
  // stops one byte short of three.
  const struct {
    const char* mName;
    Variant mNode;
    std::string mRaised;
  } cases[] = {
      {"Struct", Node(Unwritable()),
       "quillcore::Error: GetJSONString: a node holds a value of type "
       "quillcore::(anonymous namespace)::Unwritable, which has no JSON form"},
      {"Vector", Node(std::vector<int>{1}),
       "quillcore::Error: GetJSONString: a node holds a value of type std::vector<int, "
       "std::allocator<int> >, which has no JSON form"},
      {"Handle", Node(Node(true)),
       "quillcore::Error: GetJSONString: a node holds a value of type "
       "boost::shared_ptr<boost::any>, which has no JSON form"},
      {"DeepInArray", Arr({Node(std::uint64_t(1)), ObjectNode({{u"a", Node(nullptr)}})}),
       "quillcore::Error: GetJSONString: a node holds a value of type decltype(nullptr), "
       "which has no JSON form"},
      {"LoneContinuationByte", Node(std::string("ok\x80")),
       "quillcore::Error: GetJSONString: a node of type std::string holds bytes that are not "
       "UTF-8"},
      {"Overlong", Node(std::string("\xC0\xAF")),
       "quillcore::Error: GetJSONString: a node of type std::string holds bytes that are not "
       "UTF-8"},
      {"EncodedSurrogate", Node(static_cast<const char*>("\xED\xA0\x80")),
       "quillcore::Error: GetJSONString: a node of type const char* holds bytes that are not "
       "UTF-8"},
      {"TruncatedSequence", Node(const_cast<char*>("\xE2\x82")),
       "quillcore::Error: GetJSONString: a node of type char* holds bytes that are not UTF-8"},
      {"NullPointer", Node(static_cast<const char*>(nullptr)),
       "quillcore::Error: GetJSONString: a node of type const char* holds a null pointer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mName);
    EXPECT_EQ(Raised(c.mNode), c.mRaised);
    // Puts the same node behind a writable element, so the error must also come, unchanged, after
    // part of the array has been handled.
    EXPECT_EQ(Raised(Arr({Node(WString(u"before")), c.mNode})), c.mRaised);
  }
  // A failed text leaves nothing behind for the next one on the thread.
  EXPECT_EQ(GetJSONString(Arr({Node(std::uint64_t(5))})), WString(u"[5]"));
  EXPECT_THROW(GetJSONString(boost::any(Unwritable())), Error);
}

// A tree of every kind, empty handles and nulls, `count` elements long, and its text.
std::pair<Variant, WString> MixedArray(int count) {
  std::vector<Variant> elements;
  WString expected = u"[";
  for (int i = 0; i < count; ++i) {
    if (i != 0) expected += u",";
    // Eight kinds take turns, so a count of 3 covers the nested array, the object and the empty
    // handle, and longer counts repeat the whole cycle.
    switch (i % 8) {
      case 0:
        elements.push_back(Arr({Node(std::uint64_t(i)), Node(0.5)}));
        expected += u"[" + AsciiToUTF16(std::to_string(i)) + u",0.5]";
        break;
      case 1:
        elements.push_back(ObjectNode({{u"k", Node(WString(u"v"))}}));
        expected += u"{\"k\":\"v\"}";
        break;
      case 2:
        elements.push_back(Variant());
        expected += u"null";
        break;
      case 3:
        elements.push_back(Node(boost::any()));
        expected += u"null";
        break;
      case 4:
        elements.push_back(Node(WString(u"a long string that does not fit inline")));
        expected += u"\"a long string that does not fit inline\"";
        break;
      case 5:
        elements.push_back(Node(Array()));
        expected += u"[]";
        break;
      case 6:
        elements.push_back(Node(Object()));
        expected += u"{}";
        break;
      default:
        // Here i is 7 or more, so -i is always negative and the fixed minus sign in the expected
        // text is right.
        elements.push_back(Node(std::int64_t(-i)));
        expected += u"-" + AsciiToUTF16(std::to_string(i));
    }
  }
  expected += u"]";
  return {Arr(elements), expected};
}

// An object of `count` members, short and long keys, escaped ones among them, and its text.
std::pair<Variant, WString> MixedObject(int count) {
  std::vector<std::pair<WString, Variant>> members;
  std::map<WString, WString> written;  // key -> its member's text, in the object's order
  for (int i = 0; i < count; ++i) {
    // Each key carries its own number, so none repeats. From i = 900 on the numbers have four
    // digits and k1000 sorts before k101, which is why the expected text is collected in a map and
    // not simply appended.
    const std::string number = std::to_string(100 + i);
    const bool longKey = i % 5 == 0;
    // Each fifth key is long and contains a quote, plain in the key and escaped in the text below.
    const WString key =
        AsciiToUTF16(longKey ? "a key too long for a short copy \"" + number : "k" + number);
    WString& text = written[key];
    text = u"\"" +
           AsciiToUTF16(longKey ? "a key too long for a short copy \\\"" + number : "k" + number) +
           u"\":";
    // The member kind repeats every three rounds and the key length every five, so each pairing of
    // the two turns up within fifteen members.
    if (i % 3 == 0) {
      members.emplace_back(key, ObjectNode({{u"a", Node(std::int32_t(-1))},
                                            {u"b", Node(Array())},
                                            {u"c", Variant()},
                                            {u"d", Node(std::uint32_t(7))}}));
      text += u"{\"a\":-1,\"b\":[],\"c\":null,\"d\":7}";
    } else if (i % 3 == 1) {
      members.emplace_back(key, Arr({ObjectNode({{u"x", Node(true)}}), Node(Object()),
                                     ObjectNode({}), ObjectNode({{u"y", Node(false)}})}));
      text += u"[{\"x\":true},{},{},{\"y\":false}]";
    } else {
      members.emplace_back(key, Variant());
      text += u"null";
    }
  }
  WString expected = u"{";
  for (const auto& member : written) {
    // The opening brace is one unit, so a longer text already holds a member and needs a comma.
    if (expected.size() > 1) expected += u",";
    expected += member.second;
  }
  expected += u"}";
  return {ObjectNode(members), expected};
}

TEST(JSONWriterTest, ContainersOfEveryKindAreWrittenWholeSmallOrLarge) {
  // A small tree is written in one walk, a large one (hundreds of nodes and more) in two
  // passes; both give the same text, at every length.
  for (int count : {3, 40, 400, 3000}) {
    SCOPED_TRACE(count);
    const auto [array, arrayText] = MixedArray(count);
    EXPECT_EQ(GetJSONString(array), arrayText);
    const auto [object, objectText] = MixedObject(count);
    EXPECT_EQ(GetJSONString(object), objectText);
    EXPECT_EQ(GetJSONString(*object), objectText);  // the any overload
    // Nests both trees in another array with a string behind them, so what follows a large child
    // is checked as well.
    EXPECT_EQ(GetJSONString(Arr({object, array, Node(WString(u"end"))})),
              u"[" + objectText + u"," + arrayText + u",\"end\"]");
  }
}

TEST(JSONWriterTest, EscapesAUnitAtEveryPlaceInStringsAndKeys) {
  // Strings of every length up to 40 with the unit at each place: each alone (a small
  // tree), and all of them as the elements and the keys of one large tree.
  struct Written {
    // The raw units, used both as a string value and as an object key.
    WString mText;
    // The same text as it must be written, with quotes and the escape.
    WString mJSON;
  };
  std::vector<Written> cases;
  // The look-alikes guard against shortcuts in the comparison: 0xFF22 has the low byte of the
  // quote, 0x22, and 0x8000 and 0xFFFF are negative when read as signed 16-bit values, so they
  // would seem to lie below 0x20.
  const struct {
    char16_t mUnit;
    // Null when the unit must be written unchanged.
    const char16_t* mEscape;
  } kUnits[] = {{u'"', u"\\\""},
                {u'\\', u"\\\\"},
                {u'\n', u"\\n"},
                {0x1F, u"\\u001f"},
                // Units that only look near the escaped ones: the space, DEL, the top of
                // the range.
                {0x20, nullptr},
                {0x7F, nullptr},
                {0x8000, nullptr},
                {0xFF22, nullptr},
                {0xFFFF, nullptr}};
  for (std::size_t length = 1; length <= 40; ++length) {
    // Each place is tried up to length 10, then each third one: length 11 uses places 0, 3, 6 and
    // 9.
    for (std::size_t at = 0; at < length; at += length > 10 ? 3 : 1) {
      for (const auto& unit : kUnits) {
        // The filler x is not among the tested units, so each length, place and unit gives a
        // different string. Without that, the strings could not all be keys of one object below.
        WString text(length, u'x');
        text[at] = unit.mUnit;
        const WString escaped =
            unit.mEscape != nullptr ? WString(unit.mEscape) : text.substr(at, 1);
        // For length 3, place 1 and the quote, the text x"x is expected as "x\"x", with the outer
        // quotes added.
        cases.push_back({text, u"\"" + text.substr(0, at) + escaped + text.substr(at + 1) + u"\""});
      }
    }
  }
  std::vector<Variant> elements;
  std::vector<std::pair<WString, Variant>> members;
  // Sorted by the same keys as the object's members, so walking this map gives the order in which
  // they are written.
  std::map<WString, WString> memberTexts;
  WString arrayText = u"[";
  for (const Written& c : cases) {
    SCOPED_TRACE(c.mJSON.size());
    EXPECT_EQ(GetJSONString(Node(c.mText)), c.mJSON);
    if (elements.size() != 0) arrayText += u",";
    elements.push_back(Node(c.mText));
    arrayText += c.mJSON;
    members.emplace_back(c.mText, Node(true));
    memberTexts[c.mText] = c.mJSON + u":true";
  }
  arrayText += u"]";
  WString objectText = u"{";
  for (const auto& member : memberTexts) {
    if (objectText.size() > 1) objectText += u",";
    objectText += member.second;
  }
  objectText += u"}";
  EXPECT_EQ(GetJSONString(Arr(elements)), arrayText);
  EXPECT_EQ(GetJSONString(ObjectNode(members)), objectText);
}

// One node sits at four places without containing itself. That is no cycle, so its text appears in
// full each time and nothing is refused.
TEST(JSONWriterTest, ASharedSubtreeIsWrittenAtEachPlace) {
  const auto [shared, sharedText] = MixedArray(300);
  const Variant tree = Arr({shared, ObjectNode({{u"s", shared}, {u"t", Arr({shared})}}), shared});
  EXPECT_EQ(GetJSONString(tree), u"[" + sharedText + u",{\"s\":" + sharedText + u",\"t\":[" +
                                     sharedText + u"]}," + sharedText + u"]");
}

TEST(JSONWriterTest, LongTextsGrowTheBufferAndSmallOnesFollowCorrectly) {
  WString big;
  WString bigWritten = u"\"";
  // One unit in a thousand is a line feed and takes two units when written, so 300000 units become
  // 300302 with the quotes.
  for (int i = 0; i < 300000; ++i) {
    const char16_t unit = i % 1000 == 0 ? u'\n' : static_cast<char16_t>(u'a' + i % 26);
    big += unit;
    bigWritten += unit == u'\n' ? WString(u"\\n") : WString(1, unit);
  }
  bigWritten += u"\"";
  EXPECT_EQ(GetJSONString(Node(big)), bigWritten);
  // A short text right after the long one would show any units left over from it, and the long one
  // is then repeated to check that the order does not matter.
  EXPECT_EQ(GetJSONString(Node(WString(u"small"))), WString(u"\"small\""));
  EXPECT_EQ(GetJSONString(Node(big)), bigWritten);
}

// Here the value is passed without a handle around it. An empty any gives null, just as an empty
// handle does.
TEST(JSONWriterTest, AnyOverloadWritesTheNodeItself) {
  Object members;
  members[u"push"] = Node(true);
  EXPECT_EQ(GetJSONString(boost::any(members)), WString(u"{\"push\":true}"));
  EXPECT_EQ(GetJSONString(boost::any()), WString(u"null"));
}

TEST(JSONWriterTest, NestingIsLimited) {
  // depth counts the arrays: 1 gives [], and each further round wraps one more around it.
  const auto nested = [](int depth) {
    Variant node = Node(Array());
    for (int i = 1; i < depth; ++i) node = Arr({node});
    return node;
  };
  const WString deepest = GetJSONString(nested(1024));
  // 1024 arrays give one opening and one closing bracket each, 2048 units in all.
  EXPECT_EQ(deepest.size(), 2048u);
  // One level more is refused, with std::length_error and not the Error used for values that have
  // no JSON form.
  EXPECT_THROW(GetJSONString(nested(1025)), std::length_error);

  const Variant cycle = Node(Object());
  // The object becomes its own member, so its handle count cannot fall to zero until the members
  // are cleared.
  AddToObject(*cycle, "self", cycle);
  EXPECT_THROW(GetJSONString(cycle), std::length_error);
  EXPECT_THROW(GetJSONString(*cycle), std::length_error);
  boost::any_cast<Object&>(*cycle).clear();  // breaks the cycle so the node is freed

  // A node that holds itself twice, at each level, and one that holds itself through
  // another, are refused as soon as met: they do not grow level by level.
  const Variant twice = Node(Array());
  const Variant other = Node(Object());
  // Filled in by assignment, because the handles have to exist before the array can contain
  // itself.
  boost::any_cast<Array&>(*twice) = Array{Node(true), twice, other, twice};
  AddToObject(*other, "back", twice);
  EXPECT_THROW(GetJSONString(twice), std::length_error);
  EXPECT_THROW(GetJSONString(other), std::length_error);
  // Drops the array's handles to itself and to the other node. That opens both loops, and the two
  // nodes are freed when the local handles go.
  boost::any_cast<Array&>(*twice).clear();
}

}  // namespace
}  // namespace quillcore
