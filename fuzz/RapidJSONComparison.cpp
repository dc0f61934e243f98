/*
 * Gives a second reading of a text with RapidJSON and walks both trees in step, stopping at the
 * first difference and printing it. A scan of the raw text comes first and keeps literals near the
 * ends of double's range away from RapidJSON, so it has to run before the parse. Refusals, failed
 * assertions and roots other than an object end as not compared. The tree walk recurses between
 * the overloads of Agree and ObjectsAgree, and borrows pointers into the RapidJSON document, which
 * outlives it.
 */
#include "RapidJSONComparison.h"

#include <boost/any.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <typeinfo>

namespace {
struct RapidJSONAssertion : std::exception {};
}  // namespace

// Must stand before the RapidJSON include, which supplies its own definition, a plain assert, only
// when none exists. Throwing turns a failed assertion into something CompareWithRapidJSON can
// catch instead of the end of the process.
#define RAPIDJSON_ASSERT(condition) \
  ((condition) ? static_cast<void>(0) : throw RapidJSONAssertion())
#include <rapidjson/document.h>

namespace quilltest {

namespace {

using quillmarshal::Array;
using quillmarshal::Object;
using quillmarshal::Variant;
using quillmarshal::WString;

// RapidJSON's UTF16 defaults to wchar_t, which is wider than 16 bits on some platforms; with
// char16_t it reads the units of a WString directly.
typedef rapidjson::UTF16<char16_t> RapidEncoding;
typedef rapidjson::GenericDocument<RapidEncoding> RapidDocument;
typedef rapidjson::GenericValue<RapidEncoding> RapidValue;

constexpr unsigned kRapidFlags =
    rapidjson::kParseFullPrecisionFlag | rapidjson::kParseIterativeFlag;

// Always returns false, so that a caller can write "return check || Disagree(...)" and print only
// on failure.
bool Disagree(const char* what) {
  std::fprintf(stderr, "the reader and RapidJSON disagree: %s\n", what);
  return false;
}

// Declared ahead because the handle overload below, ObjectsAgree and this overload call each
// other.
bool Agree(const boost::any& ours, const RapidValue& theirs);

bool Agree(const Variant& ours, const RapidValue& theirs) {
  return ours ? Agree(*ours, theirs) : Disagree("the reader gave an empty handle");
}

bool ObjectsAgree(const Object& ours, const RapidValue& theirs) {
  // Later members overwrite earlier ones: {"a":1,"a":2} leaves one entry, pointing at the 2. With
  // equal sizes, finding each of our keys in the map proves that the key sets are the same.
  std::map<std::u16string, const RapidValue*> lastMembers;
  for (auto member = theirs.MemberBegin(); member != theirs.MemberEnd(); ++member) {
    const std::u16string key(member->name.GetString(), member->name.GetStringLength());
    lastMembers[key] = &member->value;
  }
  if (lastMembers.size() != ours.size()) return Disagree("the objects have different keys");
  for (const auto& member : ours) {
    const auto found = lastMembers.find(std::u16string(member.first.data(), member.first.size()));
    if (found == lastMembers.end()) return Disagree("the objects have different keys");
    if (!Agree(member.second, *found->second)) return false;
  }
  return true;
}

bool Agree(const boost::any& ours, const RapidValue& theirs) {
  const std::type_info& kind = ours.type();
  // An empty any has the type void, which matches none of the kinds below, so null is settled
  // first. Each unchecked cast below relies on the type comparison just before it.
  if (ours.empty()) return theirs.IsNull() || Disagree("null against another kind");
  if (kind == typeid(Object)) {
    if (!theirs.IsObject()) return Disagree("an object against another kind");
    return ObjectsAgree(*boost::unsafe_any_cast<Object>(&ours), theirs);
  }
  if (kind == typeid(Array)) {
    const Array& elements = *boost::unsafe_any_cast<Array>(&ours);
    if (!theirs.IsArray()) return Disagree("an array against another kind");
    if (theirs.Size() != elements.size()) return Disagree("two arrays differ in length");
    for (rapidjson::SizeType i = 0; i < theirs.Size(); ++i) {
      if (!Agree(elements[i], theirs[i])) return false;
    }
    return true;
  }
  if (kind == typeid(WString)) {
    const WString& text = *boost::unsafe_any_cast<WString>(&ours);
    if (!theirs.IsString()) return Disagree("a string against another kind");
    return (theirs.GetStringLength() == text.size() &&
            std::equal(text.begin(), text.end(), theirs.GetString())) ||
           Disagree("two strings differ");
  }
  if (kind == typeid(std::uint64_t)) {
    const std::uint64_t value = *boost::unsafe_any_cast<std::uint64_t>(&ours);
    return (theirs.IsUint64() && theirs.GetUint64() == value) ||
           Disagree("an unsigned integer against another kind or value");
  }
  if (kind == typeid(std::int64_t)) {
    const std::int64_t value = *boost::unsafe_any_cast<std::int64_t>(&ours);
    return (theirs.IsInt64() && theirs.GetInt64() == value) ||
           Disagree("a signed integer against another kind or value");
  }
  if (kind == typeid(double)) {
    if (!theirs.IsDouble()) return Disagree("a real against another kind");
    const double left = *boost::unsafe_any_cast<double>(&ours);
    const double right = theirs.GetDouble();
    if (std::memcmp(&left, &right, sizeof left) == 0) return true;
    // The order matters to what counts as a neighbour: nextafter returns its second argument when
    // both are equal, so without left != right 0.0 and -0.0 would pass, and without isfinite the
    // largest double would pass against infinity.
    if (std::isfinite(left) && std::isfinite(right) && left != right &&
        std::nextafter(left, right) == right) {
      return true;  // one unit in the last place apart (see the header)
    }
    std::fprintf(stderr, "reader %a, RapidJSON %a\n", left, right);
    return Disagree("two reals differ in their bits");
  }
  if (kind == typeid(bool)) {
    return (theirs.IsBool() && theirs.GetBool() == *boost::unsafe_any_cast<bool>(&ours)) ||
           Disagree("a boolean against another kind or value");
  }
  return Disagree("the reader gave a node of a kind it does not produce");
}

// The decimal exponent of the leading significant digit of a number token (a value in
// [10^e, 10^(e+1)) has e), or nothing when every digit is zero. A token RapidJSON refuses may
// give any result.
std::optional<long long> LeadingExponent(const WString& token) {
  constexpr long long kExponentCap = 1000000000;  // far beyond the range of double
  const auto isDigit = [&](std::size_t at) {
    return at < token.size() && token[at] >= u'0' && token[at] <= u'9';
  };
  std::size_t at = token[0] == u'-' ? 1 : 0;
  const std::size_t integerBegin = at;
  while (isDigit(at)) ++at;
  const std::size_t integerEnd = at;
  // Without a point the fraction stays an empty range, and its loop below does nothing.
  std::size_t fractionBegin = at;
  if (at < token.size() && token[at] == u'.') fractionBegin = ++at;
  while (isDigit(at)) ++at;
  const std::size_t fractionEnd = at;
  long long exponent = 0;
  if (at < token.size()) {  // e or E
    ++at;
    const bool negative = at < token.size() && token[at] == u'-';
    if (at < token.size() && (token[at] == u'-' || token[at] == u'+')) ++at;
    // Capping after each digit keeps the next exponent * 10 far inside long long, however long the
    // exponent is.
    for (; isDigit(at); ++at) exponent = std::min(kExponentCap, exponent * 10 + (token[at] - u'0'));
    if (negative) exponent = -exponent;
  }
  for (std::size_t digit = integerBegin; digit < integerEnd; ++digit) {
    if (token[digit] != u'0') return static_cast<long long>(integerEnd - digit) - 1 + exponent;
  }
  for (std::size_t digit = fractionBegin; digit < fractionEnd; ++digit) {
    if (token[digit] != u'0') return exponent - static_cast<long long>(digit - fractionBegin) - 1;
  }
  return std::nullopt;
}

// True when a number token outside the strings of `text` is a real (with a point or an
// exponent) of a magnitude below 1e-323 (all zeros included) or of at least 1e308: near
// and past the ends of the range of double RapidJSON 1.1.0 rounds wrongly (see the header).
bool HoldsRealNearTheEnds(const WString& text) {
  constexpr long long kTinyExponent = -324;  // below 1e-323
  constexpr long long kHugeExponent = 308;   // 1e308 and more
  bool inString = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char16_t unit = text[at];
    if (inString) {
      // Skips the escaped unit too, so that \" does not end the string and digits inside strings
      // are never taken for numbers.
      if (unit == u'\\') {
        ++at;
      } else if (unit == u'"') {
        inString = false;
      }
      continue;
    }
    if (unit == u'"') {
      inString = true;
      continue;
    }
    if (unit != u'-' && (unit < u'0' || unit > u'9')) continue;
    const auto inNumber = [](char16_t part) {
      return (part >= u'0' && part <= u'9') || part == u'+' || part == u'-' || part == u'.' ||
             part == u'e' || part == u'E';
    };
    std::size_t end = at;
    while (end < text.size() && inNumber(text[end])) ++end;
    const WString token = text.substr(at, end - at);
    const bool real = token.find_first_of(u".eE") != WString::npos;
    const std::optional<long long> leading = LeadingExponent(token);
    // 9e-324 (exponent -324) and 1e308 are held back, 1e-323 and 9.9e307 are not. An integer 0
    // also has no leading digit, but not being real it is still compared.
    if (real && (!leading || *leading <= kTinyExponent || *leading >= kHugeExponent)) return true;
    // The loop's own increment then lands on the first unit after the token.
    at = end - 1;
  }
  return false;
}

}  // namespace

RapidJSONVerdict CompareWithRapidJSON(const WString& text, const Variant& parsed) {
  if (HoldsRealNearTheEnds(text)) return RapidJSONVerdict::kNotCompared;
  RapidDocument document;
  try {
    document.Parse<kRapidFlags>(text.c_str());
  } catch (const RapidJSONAssertion&) {
    return RapidJSONVerdict::kNotCompared;
  }
  // The caller's tree is an object, so another kind of root counts as a refusal, not as a
  // disagreement.
  if (document.HasParseError() || !document.IsObject()) return RapidJSONVerdict::kNotCompared;
  return Agree(parsed, document) ? RapidJSONVerdict::kAgrees : RapidJSONVerdict::kDisagrees;
}

}  // namespace quilltest
