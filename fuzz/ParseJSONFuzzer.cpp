// ParseJSON on arbitrary UTF-16 text: the input's bytes taken as UTF-16LE units (a trailing
// odd byte is dropped; zero units are kept, the reader works on ranges).
//
// Checks:
// - the three position types give identical trees (kinds, values, doubles bit for bit), and
//   so do the public entries of quillmarshal/JSON.h: the UTF-16 one always, the UTF-8 one
//   for a text that UTF-8 can carry (no lone surrogate);
// - a text that reads as an object, written by quillcore's writer and read back, gives the
//   same tree (see Sameness::kAfterWriting: a signed integer >= 0 comes back unsigned, a NaN
//   comes back as null; nothing else may change, an infinity comes back as the same
//   infinity);
// - where RapidJSON also reads the text as an object, its tree agrees with the reader's
//   (RapidJSONComparison.h says how; duplicate keys: the last member of a key counts for
//   both).
//
// The reader's extensions beyond RFC 8259 (src/JSONGrammar.h, JSONReaderTest) give texts
// that RapidJSON refuses and that are therefore not compared with it: whitespace is every
// unit iswspace accepts (RapidJSON takes the four of RFC 8259); numbers may have a plus
// sign, leading zeros, a point with digits on one side only (5. and .5), and exponents of
// any size (beyond the range of double an infinity or a zero of the literal's sign, where
// RapidJSON refuses most); strings may hold unescaped control characters and escaped lone
// surrogates. The other way round, the reader refuses integers outside the 64-bit ranges,
// nesting deeper than kMaxNestingDepth and a run of digits that alone exceeds the largest
// double, which RapidJSON reads. Texts that only one of the two accepts are not judged
// here; JSONReaderTest's table fixes which of them the reader accepts. Their trees still
// pass the first two checks.

#include "FuzzSupport.h"
#include "JSONReader.h"
#include "RapidJSONComparison.h"
#include "support/TreeDifference.h"

#include <quillmarshal/JSON.h>
#include <quillmarshal/ValueTree.h>

#include <quillcore/Serialization.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <typeinfo>

namespace {

using quillmarshal::Object;
using quillmarshal::ParseJSON;
using quillmarshal::Variant;
using quillmarshal::WString;
using quilltest::Require;
using quilltest::Sameness;

bool IsObject(const Variant& node) { return node && node->type() == typeid(Object); }

// Ends the run with `what` when the trees differ, after printing where.
void RequireSameTree(const Variant& expected, const Variant& actual, Sameness how,
                     const char* what) {
  const std::string difference = quilltest::TreeDifference(expected, actual, how);
  if (difference.empty()) return;
  std::fprintf(stderr, "value trees differ at %s\n", difference.c_str());
  Require(false, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  WString text;
  text.reserve(size / 2);
  for (std::size_t at = 0; at + 1 < size; at += 2) {
    text.push_back(static_cast<char16_t>(data[at] | (data[at + 1] << 8)));
  }
  const WString& constText = text;

  const Variant parsed = ParseJSON(text.begin(), text.end());
  const Variant parsedConst = ParseJSON(constText.begin(), constText.end());
  const Variant parsedUnits = ParseJSON(constText.data(), constText.data() + constText.size());
  Require(parsed && parsedConst && parsedUnits, "ParseJSON returned an empty handle");
  Require(IsObject(parsed) == IsObject(parsedConst) && IsObject(parsed) == IsObject(parsedUnits),
          "the position types disagree on whether the text is an object");
  if (!IsObject(parsed)) {
    Require(parsed->empty(), "a rejected text gave a value other than the empty node");
  }
  RequireSameTree(parsed, parsedConst, Sameness::kIdentical,
                  "the position types read different trees");
  RequireSameTree(parsed, parsedUnits, Sameness::kIdentical,
                  "the position types read different trees");
  RequireSameTree(parsed, quillmarshal::ParseJSON(text), Sameness::kIdentical,
                  "the public UTF-16 entry reads another tree");
  const std::string utf8 = quillcore::UTF16to8(text);
  WString decoded;
  if (quillcore::UTF8to16(utf8, decoded) && decoded == text) {
    RequireSameTree(parsed, quillmarshal::ParseJSON(utf8), Sameness::kIdentical,
                    "the public UTF-8 entry reads another tree");
  }
  if (!IsObject(parsed)) return 0;

  const WString written = quillcore::GetJSONString(parsed);
  const Variant reread = ParseJSON(written.cbegin(), written.cend());
  Require(IsObject(reread), "the written form of a parsed object does not read back");
  RequireSameTree(parsed, reread, Sameness::kAfterWriting,
                  "a parsed object, written and read back, is not the same tree");

  Require(quilltest::CompareWithRapidJSON(text, parsed) != quilltest::RapidJSONVerdict::kDisagrees,
          "the reader and RapidJSON read different trees");
  return 0;
}
