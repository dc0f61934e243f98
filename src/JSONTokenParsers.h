#pragma once

// The whitespace and the string tokens of the reader's grammar (JSONGrammar.h), with the
// scanner its rules run on. The reader's headers reach Spirit Classic through this one.

// Grammar objects take their ids from a process-wide supply; each thread constructs its own.
#ifndef BOOST_SPIRIT_THREADSAFE
#define BOOST_SPIRIT_THREADSAFE
#endif

#include <boost/spirit/include/classic_core.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwctype>

namespace quillmarshal {
namespace json {

namespace spirit = boost::spirit::classic;

// The whitespace skipped before every token: what iswspace accepts. Printable ASCII and the
// six ASCII spaces are decided without a call, as iswspace decides them in every locale.
inline bool IsJSONSpace(char16_t unit) {
  if (unit > u' ' && unit < 0x7F) return false;
  if (unit == u' ' || (unit >= u'\t' && unit <= u'\r')) return true;
  return std::iswspace(unit) != 0;
}

inline bool IsDecimalDigit(char16_t unit) { return unit >= u'0' && unit <= u'9'; }

// Value of a hexadecimal digit the grammar has accepted.
inline unsigned HexDigitValue(char16_t unit) {
  if (unit <= u'9') return unit - u'0';
  return (unit | 0x20) - u'a' + 10;
}

// The first unit at or after `position` that is no whitespace. Spirit asks before every
// primitive, mostly where there is none; indented text has long runs of spaces, which are
// taken four units at a time.
inline const char16_t* SkipJSONSpace(const char16_t* position, const char16_t* end) {
  constexpr std::uint64_t kFourSpaces = 0x0020002000200020ULL;  // the same in either byte order
  while (position != end && IsJSONSpace(*position)) {
    ++position;
    std::uint64_t units = 0;
    while (end - position >= 4 &&
           (std::memcpy(&units, position, sizeof units), units == kFourSpaces)) {
      position += 4;
    }
  }
  return position;
}

// The scanner every rule runs on: the text's units. It skips nothing by itself; the rules
// place a WhitespaceParser before every token instead, which saves Spirit's skipper the
// checks it makes inside every primitive.
typedef spirit::scanner<const char16_t*> Scanner;

// The whitespace before a token: every unit for which iswspace is true.
struct WhitespaceParser : spirit::parser<WhitespaceParser> {
  typedef WhitespaceParser self_t;

  template <typename ScannerT>
  typename spirit::parser_result<self_t, ScannerT>::type parse(const ScannerT& scan) const {
    scan.first = SkipJSONSpace(scan.first, scan.last);
    return scan.empty_match();
  }
};

// Code units that may stand unescaped in a string token: a run of one or more units other
// than the quote and the backslash, matched in one step.
struct UnescapedRunParser : spirit::parser<UnescapedRunParser> {
  typedef UnescapedRunParser self_t;

  template <typename ScannerT>
  typename spirit::parser_result<self_t, ScannerT>::type parse(const ScannerT& scan) const {
    typename ScannerT::iterator_t position = scan.first;
    while (position != scan.last && *position != u'"' && *position != u'\\') ++position;
    if (position == scan.first) return scan.no_match();
    const std::size_t length = static_cast<std::size_t>(position - scan.first);
    typename ScannerT::iterator_t begin = scan.first;
    scan.first = position;
    return scan.create_match(length, spirit::nil_t(), begin, position);
  }
};

// The unit after a backslash in the two-character escapes.
struct EscapeLetterParser : spirit::char_parser<EscapeLetterParser> {
  typedef EscapeLetterParser self_t;
  bool test(char16_t unit) const {
    switch (unit) {
      case u'"':
      case u'\\':
      case u'/':
      case u'b':
      case u'f':
      case u'n':
      case u'r':
      case u't':
        return true;
      default:
        return false;
    }
  }
};

struct HexDigitParser : spirit::char_parser<HexDigitParser> {
  typedef HexDigitParser self_t;
  bool test(char16_t unit) const {
    return IsDecimalDigit(unit) || (unit >= u'a' && unit <= u'f') || (unit >= u'A' && unit <= u'F');
  }
};

}  // namespace json
}  // namespace quillmarshal
