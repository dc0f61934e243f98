#pragma once

// ParseJSONFuzzer's second opinion: RapidJSON reading the same UTF-16 text. Built into that
// target alone, in a translation unit of its own (see fuzz/CMakeLists.txt).

#include <quillmarshal/ValueTree.h>

namespace quilltest {

enum class RapidJSONVerdict {
  kNotCompared,  // RapidJSON does not read the text as one object, or is not asked (below)
  kAgrees,       // it does, and its tree agrees with the reader's
  kDisagrees,    // it does, and the first difference is printed to stderr
};

// Reads `text` with RapidJSON and compares the result with `parsed`, the reader's tree of
// the same text (an object):
// - objects by their keys, taking RapidJSON's last member of each key (the reader keeps the
//   last of duplicates; RapidJSON keeps every member);
// - arrays element by element, strings unit by unit;
// - integers by sign and value: an unsigned integer of the reader must be one that RapidJSON
//   holds as a 64-bit unsigned integer, a signed one one that it holds as a 64-bit signed
//   integer (so "-0", the reader's signed zero, agrees with RapidJSON's integer 0);
// - doubles bit for bit, or one unit in the last place apart (below), booleans and null as
//   they are.
//
// RapidJSON reads with kParseFullPrecisionFlag, so that it rounds real literals correctly,
// as the reader does (without it RapidJSON uses a faster, inexact conversion),
// and with kParseIterativeFlag, so that deep nesting cannot exhaust the stack. It keeps the
// text's units as they are, lone surrogates included, as the reader does (no encoding
// validation). It sees the text up to its first zero unit; a text that the reader accepts
// holds zero units only inside strings, where RapidJSON refuses them, so no text is compared
// on a prefix. A failed RapidJSON assertion (it asserts that an escaped lone low surrogate,
// which the reader copies as a unit, is no code point) counts as a refusal.
//
// Even with that flag RapidJSON 1.1.0 rounds some literals of many digits one unit in the
// last place off (2.225073858356458412465478901234567890e-20 as 0x1.a44df8323e884p-66, where
// the correctly rounded value is 0x1.a44df8323e885p-66), so two reals that are neighbours
// agree.
//
// RapidJSON is not asked about a text with a real literal of a magnitude below 1e-323 (all
// zeros included) or of at least 1e308. Debian's RapidJSON 1.1.0 is wrong at both ends of
// the range of double: below about 2.5e-324, where every literal rounds to zero, it gives
// the smallest subnormal for 1.79769313484584125654e-324, garbage for 1e-325
// (-0x1.0000000000001p+1021) and for an all-zero literal with an exponent beyond +-22
// (-0e200 as -0x1p+81), and it reads outside its table of powers of ten for many literals
// below about 1e-328 (4.9406564584125654e-334 crashes it); past the largest double, where
// a literal reads as an infinity, it gives NaN for 2.225073231557e308.
//
// Threads: any.
RapidJSONVerdict CompareWithRapidJSON(const quillmarshal::WString& text,
                                      const quillmarshal::Variant& parsed);

}  // namespace quilltest
