/*
 * Checks the conversions between ASCII, UTF-8 and UTF-16 strings, the ordering of UTF-16 strings,
 * and the decimal writer. The two directions treat bad input differently: UTF16to8 cannot fail and
 * puts U+FFFD in place of a lone surrogate, while UTF8to16 reports ill-formed bytes by returning
 * false. Tables cover the edges of each encoded length, and a sweep over run lengths covers the
 * block-wise fast paths.
 */
#include <quillcore/WString.h>

#include "support/ValueTrees.h"

#include <gtest/gtest.h>

#include <string>

namespace quillcore {
namespace {

using quilltest::UnitText;

TEST(WStringTest, AsciiToUTF16WidensEveryByteToOneUnit) {
  EXPECT_EQ(AsciiToUTF16("id"), WString(u"id"));
  // The explicit length keeps the zero byte; built from the bare literal, the string would end at
  // "a".
  EXPECT_EQ(AsciiToUTF16(std::string("a\0b", 3)), UnitText({u'a', 0, u'b'}));
  EXPECT_EQ(AsciiToUTF16(""), WString());
  // Where char is signed, widening this byte without going through unsigned char would give
  // 0xFFE9.
  EXPECT_EQ(AsciiToUTF16("\xE9"), UnitText({0xE9}));
}

TEST(WStringTest, CompareOrdersUnitByUnitAsUnsigned) {
  EXPECT_LT(WString(u"a"), WString(u"b"));
  EXPECT_LT(WString(u"Z"), WString(u"a"));
  // As signed 16-bit numbers these would sort the other way round, since 0x8000 would be negative.
  EXPECT_LT(UnitText({0x7FFF}), UnitText({0x8000}));
  // The order is by unit, not by code point: a surrogate sorts below 0xFFFF although the pair it
  // opens stands for a character above it.
  EXPECT_LT(UnitText({0xD800}), UnitText({0xFFFF}));
  EXPECT_LT(WString(u"ab"), WString(u"abc"));
}

TEST(WStringTest, UTF16to8EncodesPairsAndReplacesLoneSurrogates) {
  // A pair is joined before encoding: 0xD83D, 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 =
  // U+1F600, four bytes. Each lone surrogate gets its own replacement, so a low one before a high
  // one yields two. The literal in "LoneHigh" is split because a "b" right after \xBD would be
  // read as another hex digit.
  const struct {
    const char* mName;
    WString mText;
    std::string mUTF8;
  } kCases[] = {
      {"Ascii", u"abc", "abc"},
      {"Empty", u"", ""},
      {"TwoBytes", UnitText({0xE9}), "\xC3\xA9"},
      {"ThreeBytes", UnitText({0x20AC}), "\xE2\x82\xAC"},
      {"SurrogatePair", UnitText({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},
      {"HighestCodePoint", UnitText({0xDBFF, 0xDFFF}), "\xF4\x8F\xBF\xBF"},
      {"LoneHigh", UnitText({u'a', 0xD800, u'b'}),
       "a\xEF\xBF\xBD"
       "b"},
      {"LoneLow", UnitText({0xDC00}), "\xEF\xBF\xBD"},
      {"HighAtEnd", UnitText({u'x', 0xD83D}), "x\xEF\xBF\xBD"},
      {"LowBeforeHigh", UnitText({0xDE00, 0xD83D}), "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"ZeroUnit", UnitText({u'a', 0, u'b'}), std::string("a\0b", 3)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    EXPECT_EQ(UTF16to8(c.mText), c.mUTF8);
    // The pointer-range form must agree with the string form, also for empty text and for text
    // with a zero unit.
    EXPECT_EQ(UTF16to8(c.mText.data(), c.mText.data() + c.mText.size()), c.mUTF8);
  }
}

TEST(WStringTest, UTF8to16DecodesWellFormedText) {
  // The rows sit on the edges of the valid ranges, such as U+D7FF and U+E000 on either side of the
  // surrogates.
  const struct {
    const char* mName;
    std::string mUTF8;
    WString mText;
  } kCases[] = {
      {"Ascii", "abc", u"abc"},
      {"Empty", "", u""},
      {"TwoBytes", "\xC3\xA9", UnitText({0xE9})},
      {"LowestThreeBytes", "\xE0\xA0\x80", UnitText({0x800})},
      {"LastBeforeSurrogates", "\xED\x9F\xBF", UnitText({0xD7FF})},
      {"FirstAfterSurrogates", "\xEE\x80\x80", UnitText({0xE000})},
      {"FourBytes", "\xF0\x9F\x98\x80", UnitText({0xD83D, 0xDE00})},
      {"HighestCodePoint", "\xF4\x8F\xBF\xBF", UnitText({0xDBFF, 0xDFFF})},
      {"ZeroByte", std::string("a\0b", 3), UnitText({u'a', 0, u'b'})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    WString out;
    ASSERT_TRUE(UTF8to16(c.mUTF8, out));
    EXPECT_EQ(out, c.mText);
  }
}

TEST(WStringTest, UTF8to16RejectsIllFormedText) {
  // Overlong forms are refused even though their bits would give a character: \xC0\xAF would
  // decode to 0x2F, a slash. \xF4\x90\x80\x80 would give 0x110000, one past the last code point.
  const struct {
    const char* mName;
    std::string mUTF8;
  } kCases[] = {
      {"StrayContinuation", "a\x80"},
      {"OverlongSlash", "\xC0\xAF"},
      {"OverlongC1", "\xC1\xBF"},
      {"OverlongThreeBytes", "\xE0\x9F\xBF"},
      {"OverlongFourBytes", "\xF0\x8F\xBF\xBF"},
      {"HighSurrogate", "\xED\xA0\x80"},
      {"LowSurrogate", "\xED\xBF\xBF"},
      {"PastU10FFFF", "\xF4\x90\x80\x80"},
      {"LeadF5", "\xF5\x80\x80\x80"},
      {"LeadFF", "\xFF"},
      {"TruncatedTwoBytes", "\xC3"},
      {"TruncatedFourBytes", "\xF0\x9F\x98"},
      {"MissingContinuation", "\xE2\x28\xA1"},
      {"AsciiInsteadOfContinuation",
       "\xC3"
       "a"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    // What out holds after a refusal is left unchecked, so callers should not read a meaning into
    // it from here.
    WString out;
    EXPECT_FALSE(UTF8to16(c.mUTF8, out));
  }
}

TEST(WStringTest, UTF8RoundTripKeepsEveryCodePoint) {
  // Holds the values on both sides of each change in UTF-8 length and of the surrogate gap, then
  // the pairs for U+10000 and U+10FFFF.
  const WString text = UnitText(
      {u'a', 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF, 0xD800, 0xDC00, 0xDBFF, 0xDFFF});
  WString back;
  ASSERT_TRUE(UTF8to16(UTF16to8(text), back));
  EXPECT_EQ(back, text);
}

TEST(WStringTest, ConversionsKeepEveryCharacterAmongLongASCIIRuns) {
  // ASCII runs of every length up to past two blocks of the fast paths, each followed by a
  // character of one to four bytes (U+0080, the first that is not ASCII, among them) and a
  // run of a length that changes out of step, so that the non-ASCII characters land on every
  // place in a block.
  const struct {
    std::initializer_list<char16_t> mUnits;
    const char* mUTF8;
  } kCharacters[] = {{{0x80}, "\xC2\x80"},
                     {{0x20AC}, "\xE2\x82\xAC"},
                     {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
                     {{0x7F}, "\x7F"}};
  for (std::size_t length = 0; length < 40; ++length) {
    SCOPED_TRACE(length);
    WString text;
    std::string utf8;
    for (const auto& character : kCharacters) {
      // Both strings grow in step, so utf8 is the expected encoding of text and is built without
      // the code under test.
      text += WString(length, u'a');
      utf8 += std::string(length, 'a');
      text += UnitText(character.mUnits);
      utf8 += character.mUTF8;
      text += WString(length % 7, u'b');
      utf8 += std::string(length % 7, 'b');
    }
    EXPECT_EQ(UTF16to8(text), utf8);
    WString back;
    ASSERT_TRUE(UTF8to16(utf8, back));
    EXPECT_EQ(back, text);

    // A lone surrogate after a long run becomes U+FFFD; a bad byte after one is refused.
    EXPECT_EQ(UTF16to8(WString(length, u'c') + UnitText({0xDC00})),
              std::string(length, 'c') + "\xEF\xBF\xBD");
    EXPECT_FALSE(UTF8to16(std::string(length, 'c') + "\xFF", back));
  }
}

TEST(WStringTest, NumberToStringWritesPlainDecimal) {
  EXPECT_EQ(NumberToString(0), WString(u"0"));
  EXPECT_EQ(NumberToString(77), WString(u"77"));
  EXPECT_EQ(NumberToString(1000000), WString(u"1000000"));
  // The largest 32-bit unsigned value must not come out as -1.
  EXPECT_EQ(NumberToString(4294967295u), WString(u"4294967295"));
}

}  // namespace
}  // namespace quillcore
