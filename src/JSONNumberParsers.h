#pragma once

// The number tokens of the reader's grammar (JSONGrammar.h): integers and reals, each read
// in one step into its value.

#include "JSONTokenParsers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <system_error>
#include <type_traits>

namespace quillmarshal {
namespace json {

// Decimal integers read as Spirit's uint_parser<T> and int_parser<T> read them: a sign only
// when T is signed, one or more digits (leading zeros allowed), and no match at all when the
// value does not fit T. The digit test is the plain '0'..'9' range: the classifying functions
// of <cctype> are undefined for most UTF-16 units.
template <typename T>
struct DecimalParser : spirit::parser<DecimalParser<T>> {
  typedef DecimalParser<T> self_t;
  template <typename ScannerT>
  struct result {
    typedef typename spirit::match_result<ScannerT, T>::type type;
  };

  template <typename ScannerT>
  typename spirit::parser_result<self_t, ScannerT>::type parse(const ScannerT& scan) const {
    typename ScannerT::iterator_t position = scan.first;
    bool negative = false;
    if constexpr (std::is_signed<T>::value) {
      if (position != scan.last && (*position == u'-' || *position == u'+')) {
        negative = *position == u'-';
        ++position;
      }
    }
    const typename ScannerT::iterator_t digits = position;
    T value = 0;
    for (; position != scan.last && IsDecimalDigit(*position); ++position) {
      const T digit = static_cast<T>(*position - u'0');
      bool fits = false;
      if constexpr (std::is_signed<T>::value) {
        fits = negative ? AccumulateNegative(value, digit) : AccumulatePositive(value, digit);
      } else {
        fits = AccumulatePositive(value, digit);
      }
      if (!fits) return scan.no_match();
    }
    if (position == digits) return scan.no_match();
    const typename ScannerT::iterator_t begin = scan.first;
    scan.first = position;
    return scan.create_match(static_cast<std::size_t>(position - begin), value, begin, position);
  }

 private:
  static bool AccumulatePositive(T& value, T digit) {
    if (value > std::numeric_limits<T>::max() / 10) return false;
    value *= 10;
    if (value > std::numeric_limits<T>::max() - digit) return false;
    value += digit;
    return true;
  }
  static bool AccumulateNegative(T& value, T digit) {
    if (value < std::numeric_limits<T>::min() / 10) return false;
    value *= 10;
    if (value < std::numeric_limits<T>::min() + digit) return false;
    value -= digit;
    return true;
  }
};

// A real literal as Spirit's strict_real_p accepts it: an optional sign, digits, and a point
// or an exponent or both, with digits on at least one side of the point (5. and .5 match).
// There is no inf or nan spelling. strict_real_p reads each run of digits as a double; a
// literal with a run that alone exceeds the largest double does not match here, and fails
// its text as it does there. Unlike strict_real_p, which multiplies by powers of ten, the
// value is the correctly rounded double, so that every double written in its shortest form
// reads back unchanged; beyond the range of double it is an infinity or a zero of the
// literal's sign.
struct StrictRealParser : spirit::parser<StrictRealParser> {
  typedef StrictRealParser self_t;
  // Exponents are exact up to here; beyond it every literal with a non-zero digit is out of
  // the range of double anyway.
  static constexpr long long kExponentCap = 1000000000;
  template <typename ScannerT>
  struct result {
    typedef typename spirit::match_result<ScannerT, double>::type type;
  };

  template <typename ScannerT>
  typename spirit::parser_result<self_t, ScannerT>::type parse(const ScannerT& scan) const {
    typedef typename ScannerT::iterator_t Iterator;
    const Iterator begin = scan.first;
    const Iterator end = scan.last;
    Iterator position = begin;
    bool negative = false;
    if (position != end && (*position == u'-' || *position == u'+')) {
      negative = *position == u'-';
      ++position;
    }
    const Iterator integerBegin = position;
    while (position != end && IsDecimalDigit(*position)) ++position;
    const Iterator integerEnd = position;
    const bool hasInteger = integerEnd != integerBegin;
    if (hasInteger && DigitsExceedDouble(integerBegin, integerEnd)) return scan.no_match();

    bool hasPoint = false;
    Iterator fractionBegin = position;
    if (position != end && *position == u'.') {
      hasPoint = true;
      fractionBegin = ++position;
      while (position != end && IsDecimalDigit(*position)) ++position;
      if (position == fractionBegin && !hasInteger) return scan.no_match();
      if (DigitsExceedDouble(fractionBegin, position)) return scan.no_match();
    } else if (!hasInteger) {
      return scan.no_match();
    }
    const Iterator fractionEnd = position;

    long long exponent = 0;
    if (position != end && (*position == u'e' || *position == u'E')) {
      ++position;
      bool negativeExponent = false;
      if (position != end && (*position == u'-' || *position == u'+')) {
        negativeExponent = *position == u'-';
        ++position;
      }
      const Iterator exponentDigits = position;
      for (; position != end && IsDecimalDigit(*position); ++position) {
        if (exponent < kExponentCap) exponent = exponent * 10 + (*position - u'0');
      }
      if (position == exponentDigits || DigitsExceedDouble(exponentDigits, position)) {
        return scan.no_match();
      }
      if (negativeExponent) exponent = -exponent;
    } else if (!hasPoint) {
      return scan.no_match();
    }

    const double value = Convert(begin, position, negative, integerBegin, integerEnd, fractionBegin,
                                 fractionEnd, exponent);
    scan.first = position;
    return scan.create_match(static_cast<std::size_t>(position - begin), value, begin, position);
  }

 private:
  // True when the digits, read as one integer, exceed the largest double; only runs longer
  // than the largest double's 309 digits are looked at closely.
  template <typename Iterator>
  static bool DigitsExceedDouble(Iterator begin, Iterator end) {
    while (begin != end && *begin == u'0') ++begin;
    const std::ptrdiff_t length = end - begin;
    if (length < std::numeric_limits<double>::max_exponent10 + 1) return false;
    if (length > std::numeric_limits<double>::max_exponent10 + 1) return true;
    std::string digits(begin, end);
    double value = 0;
    return std::from_chars(digits.data(), digits.data() + digits.size(), value).ec ==
           std::errc::result_out_of_range;
  }

  template <typename Iterator>
  static double Convert(Iterator begin, Iterator end, bool negative, Iterator integerBegin,
                        Iterator integerEnd, Iterator fractionBegin, Iterator fractionEnd,
                        long long exponent) {
    if (*begin == u'+') ++begin;  // from_chars takes no plus sign
    const std::size_t length = static_cast<std::size_t>(end - begin);
    char shortText[64];
    std::string longText;
    char* text = shortText;
    if (length > sizeof shortText) {
      longText.resize(length);
      text = &longText[0];
    }
    std::copy(begin, end, text);  // the literal is ASCII
    double value = 0;
    if (std::from_chars(text, text + length, value).ec != std::errc::result_out_of_range) {
      return value;
    }
    // Beyond the range of double: the decimal exponent of the leading digit tells overflow
    // from underflow.
    while (integerBegin != integerEnd && *integerBegin == u'0') ++integerBegin;
    long long leadingExponent = exponent;
    if (integerBegin != integerEnd) {
      leadingExponent += integerEnd - integerBegin - 1;
    } else {
      while (fractionBegin != fractionEnd && *fractionBegin == u'0') {
        ++fractionBegin;
        --leadingExponent;
      }
      --leadingExponent;
    }
    const double magnitude = leadingExponent > 0 ? HUGE_VAL : 0.0;
    return negative ? -magnitude : magnitude;
  }
};

}  // namespace json
}  // namespace quillmarshal
