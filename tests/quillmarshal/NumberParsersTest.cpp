#include "JSONNumberParsers.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

namespace quillmarshal {
namespace json {
namespace {

// What a number parser made of the start of a text.
template <typename T>
struct Outcome {
  bool mMatched = false;
  std::size_t mLength = 0;  // units matched
  T mValue{};
};

template <typename T, typename ParserT>
Outcome<T> Parse(const ParserT& parser, const std::u16string& text) {
  const char16_t* first = text.data();
  const Scanner scan(first, text.data() + text.size());
  const auto hit = parser.parse(scan);
  Outcome<T> outcome;
  if (!hit) return outcome;
  outcome.mMatched = true;
  outcome.mLength = hit.length();
  outcome.mValue = hit.value();
  return outcome;
}

std::u16string Units(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Where std::from_chars starts on a literal that the parser reads: after a plus sign, which
// the parsers accept and from_chars does not.
const char* FromCharsStart(const std::string& text) {
  const bool plus = text.size() > 1 && text[0] == '+' && text[1] != '+' && text[1] != '-';
  return text.data() + (plus ? 1 : 0);
}

std::uint64_t Bits(double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// The exact decimal digits of an integral double.
std::string ExactInteger(double value) {
  char digits[400];
  const std::to_chars_result result =
      std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 0);
  return std::string(digits, result.ptr);
}

// The sum of two decimal integers, `right` no longer than `left`.
std::string AddDecimal(const std::string& left, std::string right) {
  right.insert(0, left.size() - right.size(), '0');
  std::string sum(left.size(), '0');
  int carry = 0;
  for (std::size_t at = left.size(); at-- > 0;) {
    const int digit = (left[at] - '0') + (right[at] - '0') + carry;
    sum[at] = static_cast<char>('0' + digit % 10);
    carry = digit / 10;
  }
  return carry != 0 ? "1" + sum : sum;
}

// Integers: each parser matches what std::from_chars reads into its type, with the same
// value, and nothing where from_chars fails (no digits, a sign the type has not, a value out
// of its range); the signed one also takes a plus sign.
template <typename T>
void ExpectIntegerAgreesWithFromChars(const std::string& text) {
  SCOPED_TRACE(text);
  const Outcome<T> parsed = Parse<T>(DecimalParser<T>(), Units(text));
  const char* start = std::is_signed<T>::value ? FromCharsStart(text) : text.data();
  T expected{};
  const std::from_chars_result read = std::from_chars(start, text.data() + text.size(), expected);
  ASSERT_EQ(parsed.mMatched, read.ec == std::errc());
  if (!parsed.mMatched) return;
  EXPECT_EQ(parsed.mLength, static_cast<std::size_t>(read.ptr - text.data()));
  EXPECT_EQ(parsed.mValue, expected);
}

TEST(NumberParsersTest, IntegersAgreeWithFromChars) {
  const char* const kTexts[] = {
      "0", "-0", "+0", "007", "42x", "4294967296", "", "-", "+", "+-1", "-+1", "x1", " 1", "1.5",
      "1e5",
      // The limits of std::uint64_t, and past them.
      "18446744073709551615", "000000000000000018446744073709551615", "18446744073709551616",
      "18446744073709551620", "99999999999999999999", "184467440737095516150",
      // The limits of std::int64_t, and past them.
      "9223372036854775807", "+9223372036854775807", "9223372036854775808", "-9223372036854775808",
      "-0009223372036854775808", "-9223372036854775809", "-18446744073709551615",
      "-99999999999999999999"};
  for (const char* text : kTexts) {
    ExpectIntegerAgreesWithFromChars<std::uint64_t>(text);
    ExpectIntegerAgreesWithFromChars<std::int64_t>(text);
  }
}

// Where a real literal falls: in the range of double, or beyond it and read as an infinity
// or a zero of its sign; std::from_chars tells the last two by result_out_of_range.
enum class Range { kInRange, kOverflow, kUnderflow };

struct RealCase {
  std::string mText;
  std::size_t mLength;  // units the parser matches: 0 for none, kWhole for the whole text
  Range mRange;
};

constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();

// Reals: the parser matches the literals with a point or an exponent, and its value is the
// double that std::from_chars reads from the matched units, bit for bit; beyond the range of
// double it is the infinity or the zero of the literal's sign.
void ExpectRealAgreesWithFromChars(const RealCase& c) {
  SCOPED_TRACE(c.mText.size() > 80
                   ? c.mText.substr(0, 40) + "..." + c.mText.substr(c.mText.size() - 40)
                   : c.mText);
  const Outcome<double> parsed = Parse<double>(StrictRealParser(), Units(c.mText));
  const std::size_t length = c.mLength == kWhole ? c.mText.size() : c.mLength;
  ASSERT_EQ(parsed.mMatched, length != 0);
  if (length == 0) return;
  ASSERT_EQ(parsed.mLength, length);

  const char* start = FromCharsStart(c.mText);
  const char* end = c.mText.data() + length;
  double read = 0;
  const std::from_chars_result result = std::from_chars(start, end, read);
  ASSERT_EQ(result.ptr, end) << "the case reads differently with from_chars";
  const bool negative = c.mText[0] == '-';
  double expected = read;
  switch (c.mRange) {
    case Range::kInRange:
      ASSERT_EQ(result.ec, std::errc());
      break;
    case Range::kOverflow:
      ASSERT_EQ(result.ec, std::errc::result_out_of_range);
      expected = negative ? -HUGE_VAL : HUGE_VAL;
      break;
    case Range::kUnderflow:
      ASSERT_EQ(result.ec, std::errc::result_out_of_range);
      expected = negative ? -0.0 : 0.0;
      break;
  }
  EXPECT_EQ(Bits(parsed.mValue), Bits(expected))
      << parsed.mValue << " read, " << expected << " expected";
}

TEST(NumberParsersTest, RealsAgreeWithFromChars) {
  const std::string dblMax = ExactInteger(std::numeric_limits<double>::max());
  // Halfway between the largest double and 2^1024: rounds to even, past the largest double.
  const std::string overflowTie = AddDecimal(dblMax, ExactInteger(std::ldexp(1.0, 970)));
  std::string belowOverflowTie = overflowTie;
  --belowOverflowTie.back();  // the tie ends in 2

  const std::string ones309(309, '1');
  const std::vector<RealCase> kCases = {
      // Spelling: a point or an exponent, digits on one side of the point at least.
      {"1.5", kWhole, Range::kInRange},
      {"5.", kWhole, Range::kInRange},
      {".5", kWhole, Range::kInRange},
      {"-.5", kWhole, Range::kInRange},
      {"+.5", kWhole, Range::kInRange},
      {"+1.5", kWhole, Range::kInRange},
      {"1e0", kWhole, Range::kInRange},
      {"1E+2", kWhole, Range::kInRange},
      {"1.5e-3", kWhole, Range::kInRange},
      {"00.5", kWhole, Range::kInRange},
      {"1.5x", 3, Range::kInRange},
      {"1.5.5", 3, Range::kInRange},
      {"1e5.5", 3, Range::kInRange},
      {"5", 0, Range::kInRange},
      {"-5", 0, Range::kInRange},
      {".", 0, Range::kInRange},
      {"-.", 0, Range::kInRange},
      {"e5", 0, Range::kInRange},
      {"1e", 0, Range::kInRange},
      {"1.5e", 0, Range::kInRange},
      {"1.5e+", 0, Range::kInRange},
      {"inf", 0, Range::kInRange},
      {"-nan", 0, Range::kInRange},
      {"0x1p3", 0, Range::kInRange},
      // Zeros keep their sign, whatever the exponent.
      {"0.0", kWhole, Range::kInRange},
      {"-0.0", kWhole, Range::kInRange},
      {"-0e0", kWhole, Range::kInRange},
      {"0e-5000", kWhole, Range::kInRange},
      {"-0.0e99999999999", kWhole, Range::kInRange},
      // The largest doubles and the rounding boundary past them.
      {"1.7976931348623157e308", kWhole, Range::kInRange},
      {"-1.7976931348623157e308", kWhole, Range::kInRange},
      {"1.7976931348623158e308", kWhole, Range::kInRange},
      {"1.7976931348623159e308", kWhole, Range::kOverflow},
      {"-1.7976931348623159e308", kWhole, Range::kOverflow},
      {dblMax + ".0", kWhole, Range::kInRange},
      {belowOverflowTie + ".0", kWhole, Range::kInRange},
      {"1e309", kWhole, Range::kOverflow},
      {"-1e309", kWhole, Range::kOverflow},
      {"1e1000000000000", kWhole, Range::kOverflow},
      {"0." + std::string(300, '0') + "1e1000000000", kWhole, Range::kOverflow},
      // The smallest normal doubles, the denormals and the rounding boundary below them.
      {"2.2250738585072014e-308", kWhole, Range::kInRange},
      {"2.2250738585072012e-308", kWhole, Range::kInRange},
      {"2.2250738585072011e-308", kWhole, Range::kInRange},
      {"1e-320", kWhole, Range::kInRange},
      {"4.9406564584124654e-324", kWhole, Range::kInRange},
      {"-4.9406564584124654e-324", kWhole, Range::kInRange},
      {"3e-324", kWhole, Range::kInRange},
      {"2.4703282292062328e-324", kWhole, Range::kInRange},
      {"2.4703282292062327e-324", kWhole, Range::kUnderflow},
      {"-2e-324", kWhole, Range::kUnderflow},
      {"1e-400", kWhole, Range::kUnderflow},
      {"0.0000001e-1000000000", kWhole, Range::kUnderflow},
      {"-1e-1000000000000", kWhole, Range::kUnderflow},
      // Rounding to nearest, ties to even.
      {"0.1", kWhole, Range::kInRange},
      {"0.30000000000000004", kWhole, Range::kInRange},
      {"0.1000000000000000055511151231257827021181583404541015625", kWhole, Range::kInRange},
      {"9007199254740993.0", kWhole, Range::kInRange},
      {"9007199254740995.0", kWhole, Range::kInRange},
      {"9007199254740993.0000000000000000000000001", kWhole, Range::kInRange},
      {"1.00000000000000011102230246251565404236316680908203125", kWhole, Range::kInRange},
      {"1.00000000000000011102230246251565404236316680908203124999", kWhole, Range::kInRange},
      {"1.000000000000000111022302462515654042363166809082031250000001", kWhole, Range::kInRange},
      // Long mantissas: the literal is copied for from_chars into a buffer of 64 characters or,
      // longer, into a string.
      {"1." + std::string(61, '0') + "1", kWhole, Range::kInRange},
      {"1." + std::string(62, '0') + "1", kWhole, Range::kInRange},
      {"+0.9007199254740993" + std::string(280, '0') + "1e16", kWhole, Range::kInRange},
      {std::string(500, '0') + "1.5", kWhole, Range::kInRange},
      {"0." + std::string(400, '0') + std::string(300, '7') + "e400", kWhole, Range::kInRange},
      {"1e" + std::string(400, '0') + "5", kWhole, Range::kInRange},
      // Runs of up to 309 digits (the largest double's) are read; a longer one, or one that
      // alone is beyond the range of double, fails the literal.
      {ones309 + ".0", kWhole, Range::kInRange},
      {"0." + ones309, kWhole, Range::kInRange},
      {"1e" + std::string(308, '1'), kWhole, Range::kOverflow},
      {"-1e-" + std::string(308, '1'), kWhole, Range::kUnderflow},
      {ones309 + "1.0", 0, Range::kInRange},
      {"0." + ones309 + "1", 0, Range::kInRange},
      {"1e" + ones309 + "1", 0, Range::kInRange},
      {std::string(309, '9') + ".0", 0, Range::kInRange},
      {overflowTie + ".0", 0, Range::kInRange},
      {"1e" + std::string(309, '9'), 0, Range::kInRange},
  };
  for (const RealCase& c : kCases) ExpectRealAgreesWithFromChars(c);
}

// Only the ASCII digits are digits: no other UTF-16 unit, not even one whose low byte is
// an ASCII digit.
TEST(NumberParsersTest, DigitsAreASCIIOnly) {
  const struct {
    const char* mName;
    std::u16string mText;
    std::size_t mIntegerLength;  // units DecimalParser matches, 0 for none
    std::size_t mRealLength;     // units StrictRealParser matches, 0 for none
  } kCases[] = {
      {"FullwidthDigit", u"\uFF11.0", 0, 0},
      {"ArabicIndicDigit", u"\u0661", 0, 0},
      {"LowByteIsDigit", u"1\u0131.5", 1, 0},
      {"LowByteIsPoint", u"1\u012E5", 1, 0},
      {"LowByteIsExponent",
       u"1.5\u0165"
       u"3",
       1, 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    const Outcome<std::int64_t> integer =
        Parse<std::int64_t>(DecimalParser<std::int64_t>(), c.mText);
    EXPECT_EQ(integer.mMatched ? integer.mLength : 0, c.mIntegerLength);
    const Outcome<double> real = Parse<double>(StrictRealParser(), c.mText);
    EXPECT_EQ(real.mMatched ? real.mLength : 0, c.mRealLength);
  }
}

}  // namespace
}  // namespace json
}  // namespace quillmarshal
