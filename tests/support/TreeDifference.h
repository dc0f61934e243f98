#pragma once

// Two value trees compared node by node, for the tests and fuzz targets that check a tree
// against the one they expect. TreeDifference names the first place where they differ:
//
//   EXPECT_EQ(quilltest::TreeDifference(expected, actual), "");
//   // on failure, e.g.: $["params"][2]: expected a signed integer, got a string
//
// Nodes compare by kind and value: objects member by member in key order, arrays element by
// element, strings unit by unit, integers by kind (signed or unsigned) and value, doubles
// bit for bit, booleans and null as they are. A node of any other kind (std::u16string
// included, which the reader never produces) differs from everything.
//
// Threads: any; neither tree may change during the comparison. Allocates only to describe
// a difference.

#include <quillcore/Variant.h>
#include <quillcore/WString.h>

#include <boost/any.hpp>

#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <typeinfo>
#include <utility>

namespace quilltest {

// How two value trees must agree.
enum class Sameness {
  // Same kinds and values all the way down.
  kIdentical,
  // The second tree is the first written by quillcore's writer and read back: the same,
  // except that a signed integer >= 0 reads back unsigned (both are written as bare digits),
  // that a NaN (written as null) reads back as null, and that an empty handle (written as
  // null) reads back as null. An infinity (written as 1e999 or -1e999) reads back as the
  // same infinity.
  kAfterWriting,
};

namespace detail {

// The first difference found: what differs, and the path from the root to where it does,
// built while the comparison returns.
struct Difference {
  std::string mPath;
  std::string mWhat;

  bool Set(std::string what) {
    mWhat = std::move(what);
    return false;
  }
  bool Within(const std::string& step) {
    mPath.insert(0, step);
    return false;
  }
};

inline std::string Printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string Printed(const char* format, ...) {
  char buffer[160];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  return buffer;
}

// A member name as a path step: ["name"], with units outside printable ASCII as \uXXXX.
inline std::string KeyStep(const quillcore::WString& key) {
  std::string step = "[\"";
  for (const char16_t unit : key) {
    if (unit == u'"' || unit == u'\\') {
      step += '\\';
      step += static_cast<char>(unit);
    } else if (unit >= 0x20 && unit < 0x7F) {
      step += static_cast<char>(unit);
    } else {
      step += Printed("\\u%04X", static_cast<unsigned>(unit));
    }
  }
  return step + "\"]";
}

inline std::string KindOf(const boost::any& node) {
  const std::type_info& kind = node.type();
  if (node.empty()) return "null";
  if (kind == typeid(quillcore::Object)) return "an object";
  if (kind == typeid(quillcore::Array)) return "an array";
  if (kind == typeid(quillcore::WString)) return "a string";
  if (kind == typeid(double)) return "a double";
  if (kind == typeid(std::uint64_t)) return "an unsigned integer";
  if (kind == typeid(std::int64_t)) return "a signed integer";
  if (kind == typeid(bool)) return "a boolean";
  return std::string("a node of type ") + kind.name();
}

inline bool SameHandle(const quillcore::Variant& expected, const quillcore::Variant& actual,
                       Sameness how, Difference& difference);

inline bool SameObject(const quillcore::Object& expected, const quillcore::Object& actual,
                       Sameness how, Difference& difference) {
  auto left = expected.begin();
  auto right = actual.begin();
  for (; left != expected.end() && right != actual.end(); ++left, ++right) {
    if (left->first != right->first) {
      return difference.Set("expected the member " + KeyStep(left->first) + ", found " +
                            KeyStep(right->first));
    }
    if (!SameHandle(left->second, right->second, how, difference)) {
      return difference.Within(KeyStep(left->first));
    }
  }
  if (left != expected.end()) return difference.Set("no member " + KeyStep(left->first));
  if (right != actual.end()) return difference.Set("an extra member " + KeyStep(right->first));
  return true;
}

inline bool SameArray(const quillcore::Array& expected, const quillcore::Array& actual,
                      Sameness how, Difference& difference) {
  if (expected.size() != actual.size()) {
    return difference.Set(
        Printed("expected %zu elements, got %zu", expected.size(), actual.size()));
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (!SameHandle(expected[i], actual[i], how, difference)) {
      return difference.Within(Printed("[%zu]", i));
    }
  }
  return true;
}

inline bool SameText(const quillcore::WString& expected, const quillcore::WString& actual,
                     Difference& difference) {
  if (expected == actual) return true;
  std::size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  return difference.Set(Printed("strings of %zu and %zu units differ from unit %zu on",
                                expected.size(), actual.size(), at));
}

// The exceptions of Sameness::kAfterWriting for one node; true when one applies, with its
// verdict in `same`.
inline bool ChangedByWriting(const boost::any& expected, const boost::any& actual, bool& same,
                             Difference& difference) {
  if (const auto* value = boost::any_cast<double>(&expected)) {
    if (!std::isnan(*value)) return false;
    same = actual.empty() || difference.Set(Printed("the double %a read back as ", *value) +
                                            KindOf(actual) + ", not as null");
    return true;
  }
  if (const auto* value = boost::any_cast<std::int64_t>(&expected)) {
    if (*value < 0) return false;
    const auto* read = boost::any_cast<std::uint64_t>(&actual);
    if (read != nullptr && *read == static_cast<std::uint64_t>(*value)) {
      same = true;
    } else {
      same = difference.Set(
          Printed("the signed integer %lld read back as ", static_cast<long long>(*value)) +
          (read != nullptr
               ? Printed("the unsigned integer %llu", static_cast<unsigned long long>(*read))
               : KindOf(actual)) +
          ", not as the same unsigned one");
    }
    return true;
  }
  return false;
}

inline bool SameNode(const boost::any& expected, const boost::any& actual, Sameness how,
                     Difference& difference) {
  bool same = false;
  if (how == Sameness::kAfterWriting && ChangedByWriting(expected, actual, same, difference)) {
    return same;
  }
  const std::type_info& kind = expected.type();
  if (actual.type() != kind) {
    return difference.Set("expected " + KindOf(expected) + ", got " + KindOf(actual));
  }
  if (expected.empty()) return true;
  if (kind == typeid(quillcore::Object)) {
    return SameObject(*boost::unsafe_any_cast<quillcore::Object>(&expected),
                      *boost::unsafe_any_cast<quillcore::Object>(&actual), how, difference);
  }
  if (kind == typeid(quillcore::Array)) {
    return SameArray(*boost::unsafe_any_cast<quillcore::Array>(&expected),
                     *boost::unsafe_any_cast<quillcore::Array>(&actual), how, difference);
  }
  if (kind == typeid(quillcore::WString)) {
    return SameText(*boost::unsafe_any_cast<quillcore::WString>(&expected),
                    *boost::unsafe_any_cast<quillcore::WString>(&actual), difference);
  }
  if (kind == typeid(double)) {
    const double left = *boost::unsafe_any_cast<double>(&expected);
    const double right = *boost::unsafe_any_cast<double>(&actual);
    std::uint64_t leftBits = 0;
    std::uint64_t rightBits = 0;
    std::memcpy(&leftBits, &left, sizeof leftBits);
    std::memcpy(&rightBits, &right, sizeof rightBits);
    return leftBits == rightBits ||
           difference.Set(Printed("expected the double %a, got %a", left, right));
  }
  if (kind == typeid(std::uint64_t)) {
    const std::uint64_t left = *boost::unsafe_any_cast<std::uint64_t>(&expected);
    const std::uint64_t right = *boost::unsafe_any_cast<std::uint64_t>(&actual);
    return left == right || difference.Set(Printed("expected the unsigned integer %llu, got %llu",
                                                   static_cast<unsigned long long>(left),
                                                   static_cast<unsigned long long>(right)));
  }
  if (kind == typeid(std::int64_t)) {
    const std::int64_t left = *boost::unsafe_any_cast<std::int64_t>(&expected);
    const std::int64_t right = *boost::unsafe_any_cast<std::int64_t>(&actual);
    return left == right ||
           difference.Set(Printed("expected the signed integer %lld, got %lld",
                                  static_cast<long long>(left), static_cast<long long>(right)));
  }
  if (kind == typeid(bool)) {
    const bool left = *boost::unsafe_any_cast<bool>(&expected);
    return left == *boost::unsafe_any_cast<bool>(&actual) ||
           difference.Set(left ? "expected true, got false" : "expected false, got true");
  }
  return difference.Set(KindOf(expected) + ", which matches no node");
}

inline bool SameHandle(const quillcore::Variant& expected, const quillcore::Variant& actual,
                       Sameness how, Difference& difference) {
  if (expected && actual) return SameNode(*expected, *actual, how, difference);
  if (!expected && !actual) return true;
  if (!expected && how == Sameness::kAfterWriting) {
    return actual->empty() ||
           difference.Set("an empty handle read back as " + KindOf(*actual) + ", not as null");
  }
  return difference.Set(expected ? "expected " + KindOf(*expected) + ", got an empty handle"
                                 : "expected an empty handle, got " + KindOf(*actual));
}

}  // namespace detail

// The first place where `actual` differs from `expected`, as "<path>: <what differs>", the
// path running from the root ($) through member names and element indexes; an empty string
// when the trees are the same.
inline std::string TreeDifference(const quillcore::Variant& expected,
                                  const quillcore::Variant& actual,
                                  Sameness how = Sameness::kIdentical) {
  detail::Difference difference;
  if (detail::SameHandle(expected, actual, how, difference)) return std::string();
  return "$" + difference.mPath + ": " + difference.mWhat;
}

}  // namespace quilltest
