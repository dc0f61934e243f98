/*
 * Checks conversion in both directions between C++ values and Variant trees, mostly through tables
 * of rows. Row builders wrap a conversion in a closure, and a common runner turns its result or
 * its ConversionError into text that is compared with the expected text, so the exact wording of
 * messages is part of what is tested. The shop types add enums, nested structs and a hand-written
 * Converter to the built-in types. The last three tests work without the table, to look at the
 * parts of the exception and at Variants passed through as they are.
 */
#include <quillmarshal/Convert.h>

#include "support/TreeDifference.h"
#include "support/ValueTrees.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace shop {

// The accepted range comes from the underlying type, not from the enumerators: 7 is read although
// no enumerator has it, while 256 is refused as outside 0 to 255.
enum class Colour : std::uint8_t { kRed = 1, kBlue = 2 };
// No enumerators are needed, since the fixed underlying type makes casts such as Offset(-3) valid.
// Being signed, it also covers negative enum values.
enum Offset : std::int16_t {};

// name and count must be present in a tree, while price may be absent or null and then reads as
// nullopt. The equality operator is what Reads uses to compare the result.
struct Item {
  std::string name;
  std::uint32_t count = 0;
  std::optional<double> price;
  bool operator==(const Item& other) const {
    return name == other.name && count == other.count && price == other.price;
  }
};

// Nesting Items in a vector gives errors a path with both an index and member names, such as
// items[1].count.
struct Order {
  std::string id;
  std::vector<Item> items;
  bool operator==(const Order& other) const { return id == other.id && items == other.items; }
};

// A type of the application's own, converted through a specialisation: a number no lower
// than absolute zero.
struct Celsius {
  double degrees = 0;
  bool operator==(const Celsius& other) const { return degrees == other.degrees; }
};

}  // namespace shop

// The listed member names become the keys of the object, so Item{"pen", 2, nullopt} is written
// with name, count and a null price. Renaming a member changes the tree format.
QUILLMARSHAL_STRUCT(shop::Item, name, count, price)
QUILLMARSHAL_STRUCT(shop::Order, id, items)

template <>
struct quillmarshal::Converter<shop::Celsius> {
  // Writes the bare number rather than an object, so Celsius{-1} becomes a double node holding -1.
  // Handing the path on keeps errors placed where the value stands.
  static Variant ToTree(const shop::Celsius& value, const TreePath& path) {
    return quillmarshal::ToTree(value.degrees, path);
  }
  static shop::Celsius FromTree(const Variant& node, const TreePath& path) {
    // Delegating to the double conversion first means integer nodes are accepted too, as with 20,
    // and a text node fails with that conversion's own message at this path.
    const double degrees = quillmarshal::FromTree<double>(node, path);
    // The comparison is strict, so -273.15 itself is accepted. For -300 as the second element of a
    // vector the path supplies the prefix, giving "[1]: expected a temperature no lower than
    // -273.15".
    if (degrees < -273.15) path.Fail("expected a temperature no lower than -273.15");
    return shop::Celsius{degrees};
  }
};

namespace quillmarshal {
namespace {

using quilltest::Arr;
using quilltest::Int;
using quilltest::Node;
using quilltest::Null;
using quilltest::Obj;
using quilltest::ObjectNode;
using quilltest::Text;
using quilltest::UnitText;
using quilltest::Unsigned;

// A const char* so that it can share a conditional expression with a string literal or, in Writes,
// with a std::string.
constexpr const char* kOK = "ok";

// One conversion and its outcome: kOK, "a different value", or the ConversionError's what().
struct Row {
  // Used as the label of a failed expectation; it has no part in the outcome.
  std::string mName;
  // Deferred, so that a conversion error arises inside Outcome's try block and not while the table
  // is being built. std::function needs a copyable closure, hence the captures by value.
  std::function<std::string()> mConvert;
  std::string mExpected;
};

// Turns both endings of a conversion into one string. Exceptions other than ConversionError pass
// through and fail the test as a whole instead of a single row.
std::string Outcome(const Row& row) {
  try {
    return row.mConvert();
  } catch (const ConversionError& error) {
    return error.what();
  }
}

// Callers name T explicitly, which fixes the type to convert to and lets the expected value
// convert to it, as 3 does to std::optional<int>. Equality is exact, for floating-point types too.
template <typename T>
Row Reads(std::string name, Variant node, T expected) {
  return {std::move(name),
          [node, expected] { return FromTree<T>(node) == expected ? kOK : "a different value"; },
          kOK};
}

// T is named explicitly by callers, since no argument mentions it. The node is captured by value
// and read when the row runs.
template <typename T>
Row FailsToRead(std::string name, Variant node, std::string what) {
  // The comma operator runs the conversion, drops its result and yields "no error". A conversion
  // that unexpectedly succeeds therefore shows up as a mismatch with the expected message.
  return {std::move(name), [node] { return (FromTree<T>(node), "no error"); }, std::move(what)};
}

// T is deduced from a by-value parameter, so a string literal decays to const char* and takes the
// same conversion as a char pointer. Capturing just the pointer is enough, as literals live for
// the whole program.
template <typename T>
Row Writes(std::string name, T value, Variant expected) {
  return {std::move(name),
          [value, expected] {
            // Trees are compared by TreeDifference, whose text becomes the outcome, so a failed
            // row tells where the trees part.
            const std::string difference = quilltest::TreeDifference(expected, ToTree(value));
            return difference.empty() ? kOK : difference;
          },
          kOK};
}

// The counterpart of FailsToRead for writing: T is deduced from the value, and the tree is thrown
// away because the row is about the error.
template <typename T>
Row FailsToWrite(std::string name, T value, std::string what) {
  return {std::move(name), [value] { return (ToTree(value), "no error"); }, std::move(what)};
}

// Uses EXPECT_EQ rather than an assertion that returns, so one failing row does not hide those
// after it.
void ExpectOutcomes(const std::vector<Row>& rows) {
  for (const Row& row : rows) EXPECT_EQ(Outcome(row), row.mExpected) << row.mName;
}

template <typename T>
using Limits = std::numeric_limits<T>;

// The double parameter matters: Real(1) converts the integer first and so makes a double node,
// whereas Node keeps the type it is given.
Variant Real(double value) { return Node(value); }

TEST(ConvertTest, ReadsScalars) {
  // The largest float is 2^128 - 2^104, and neighbouring floats there are 2^104 apart. Adding half
  // a step, 2^103, lands on the midpoint to 2^128, and ties-to-even rounding sends that to
  // infinity. The next double below it rounds back to the largest float, so the two float rows
  // built on this value sit right on either side of the boundary.
  const float floatMax = Limits<float>::max();
  // A double from here on rounds to an infinity as a float; just below it, to the largest float.
  const double floatOverflow = static_cast<double>(floatMax) + std::ldexp(1.0, 103);
  // Two kinds of refusal appear for integers. A node of the wrong kind names the wanted kind, so
  // text read as uint8 says "expected an unsigned integer", and 2.0 is refused though it is whole.
  // An integer node of the wrong size gives the range, as with 256 for uint8. Signed and unsigned
  // nodes are both accepted if the value fits. The char row expects -128 to 127, so it relies on
  // plain char being signed. For double, the uint64 maximum rounds up to 2^64, and infinities pass
  // although finite values beyond float's range are refused.
  ExpectOutcomes({
      Reads<bool>("bool", Node(true), true),
      FailsToRead<bool>("bool of an integer", Unsigned(1), "expected a boolean, got an integer"),
      FailsToRead<bool>("bool of null", Null(), "expected a boolean, got null"),
      FailsToRead<bool>("bool of nothing", Variant(), "expected a boolean, got nothing"),

      Reads<std::uint8_t>("uint8 0", Unsigned(0), 0),
      Reads<std::uint8_t>("uint8 255", Unsigned(255), 255),
      Reads<std::uint8_t>("uint8 of a signed node", Int(7), 7),
      FailsToRead<std::uint8_t>("uint8 256", Unsigned(256),
                                "expected an integer from 0 to 255, got 256"),
      FailsToRead<std::uint8_t>("uint8 -1", Int(-1), "expected an integer from 0 to 255, got -1"),
      FailsToRead<std::uint8_t>("uint8 of a string", Text(u"1"),
                                "expected an unsigned integer, got a string"),
      FailsToRead<std::uint8_t>("uint8 of a double", Real(2.0),
                                "expected an unsigned integer, got 2.0"),
      Reads<std::int8_t>("int8 -128", Int(-128), -128),
      Reads<std::int8_t>("int8 127", Unsigned(127), 127),
      FailsToRead<std::int8_t>("int8 -129", Int(-129),
                               "expected an integer from -128 to 127, got -129"),
      FailsToRead<std::int8_t>("int8 128", Unsigned(128),
                               "expected an integer from -128 to 127, got 128"),
      Reads<std::uint16_t>("uint16 65535", Unsigned(65535), 65535),
      FailsToRead<std::uint16_t>("uint16 65536", Unsigned(65536),
                                 "expected an integer from 0 to 65535, got 65536"),
      Reads<std::int16_t>("int16 -32768", Int(-32768), -32768),
      FailsToRead<std::int16_t>("int16 32768", Unsigned(32768),
                                "expected an integer from -32768 to 32767, got 32768"),
      Reads<std::uint32_t>("uint32 max", Unsigned(4294967295u), 4294967295u),
      FailsToRead<std::uint32_t>("uint32 max + 1", Unsigned(4294967296u),
                                 "expected an integer from 0 to 4294967295, got 4294967296"),
      Reads<std::int32_t>("int32 min", Int(Limits<std::int32_t>::min()),
                          Limits<std::int32_t>::min()),
      FailsToRead<std::int32_t>("int32 min - 1", Int(-2147483649),
                                "expected an integer from -2147483648 to 2147483647, got "
                                "-2147483649"),
      FailsToRead<std::int32_t>("int32 of a fraction", Real(2.5), "expected an integer, got 2.5"),
      Reads<std::int64_t>("int64 min", Int(Limits<std::int64_t>::min()),
                          Limits<std::int64_t>::min()),
      Reads<std::int64_t>("int64 max", Unsigned(Limits<std::int64_t>::max()),
                          Limits<std::int64_t>::max()),
      FailsToRead<std::int64_t>("int64 max + 1", Unsigned(9223372036854775808u),
                                "expected an integer from -9223372036854775808 to "
                                "9223372036854775807, got 9223372036854775808"),
      Reads<std::uint64_t>("uint64 max", Unsigned(Limits<std::uint64_t>::max()),
                           Limits<std::uint64_t>::max()),
      FailsToRead<std::uint64_t>("uint64 -1", Int(-1),
                                 "expected an integer from 0 to 18446744073709551615, got -1"),
      FailsToRead<unsigned long long>("unsigned long long of a boolean", Node(false),
                                      "expected an unsigned integer, got a boolean"),
      FailsToRead<char>("char 128", Unsigned(128), "expected an integer from -128 to 127, got 128"),
      Reads<char32_t>("char32_t", Unsigned(0x1F600), U'\U0001F600'),

      Reads<shop::Colour>("enum", Unsigned(2), shop::Colour::kBlue),
      Reads<shop::Colour>("enum without an enumerator", Unsigned(7), shop::Colour(7)),
      FailsToRead<shop::Colour>("enum 256", Unsigned(256),
                                "expected an integer from 0 to 255, got 256"),
      Reads<shop::Offset>("enum -1", Int(-1), shop::Offset(-1)),
      FailsToRead<shop::Offset>("enum of a string", Text(u"kRed"),
                                "expected an integer, got a string"),

      Reads<double>("double", Real(2.5), 2.5),
      Reads<double>("double of an unsigned node", Unsigned(Limits<std::uint64_t>::max()),
                    18446744073709551616.0),
      Reads<double>("double of a signed node", Int(-3), -3.0),
      Reads<double>("double infinity", Real(Limits<double>::infinity()),
                    Limits<double>::infinity()),
      FailsToRead<double>("double of a string", Text(u"2.5"), "expected a number, got a string"),
      FailsToRead<double>("double of nothing", Variant(), "expected a number, got nothing"),
      Reads<float>("float", Real(0.1), 0.1f),
      Reads<float>("float max", Real(floatMax), floatMax),
      Reads<float>("float rounding to its max", Real(std::nextafter(floatOverflow, 0.0)), floatMax),
      Reads<float>("float infinity", Real(-Limits<double>::infinity()), -Limits<float>::infinity()),
      FailsToRead<float>("float overflow", Real(floatOverflow),
                         "expected a number from -3.4028235e+38 to 3.4028235e+38, got "
                         "3.4028235677973366e+38"),
      FailsToRead<float>("float -1e300", Real(-1e300),
                         "expected a number from -3.4028235e+38 to 3.4028235e+38, got -1e+300"),
      Reads<long double>("long double", Real(0.5), 0.5L),

      Reads<std::nullptr_t>("nullptr_t", Null(), nullptr),
      FailsToRead<std::nullptr_t>("nullptr_t of nothing", Variant(), "expected null, got nothing"),
      FailsToRead<std::nullptr_t>("nullptr_t of 0", Unsigned(0), "expected null, got an integer"),
  });
}

// A text node may hold a WString or a std::u16string, and both are read. The targets differ on
// unpaired surrogates: UTF-8 has no form for them, so std::string receives U+FFFD, the bytes EF BF
// BD, while WString and std::u16string keep the unit unchanged.
TEST(ConvertTest, ReadsStrings) {
  // A 32-bit integer put straight into a node is not a kind the reader knows, which is why that
  // row reports an unknown kind rather than an integer. For a string target a double is described
  // as "a number", without its value, unlike in the integer rows.
  ExpectOutcomes({
      Reads<std::string>("string", Text(u"h\u00E9llo \U0001F600"), "h\xC3\xA9llo \xF0\x9F\x98\x80"),
      Reads<std::string>("string of a std::u16string node", Node(std::u16string(u"a\u00E9")),
                         "a\xC3\xA9"),
      Reads<std::string>("string with an unpaired surrogate", Node(UnitText({u'a', 0xD800})),
                         "a\xEF\xBF\xBD"),
      FailsToRead<std::string>("string of an integer", Unsigned(1),
                               "expected a string, got an integer"),
      FailsToRead<std::string>("string of a number", Real(1.5), "expected a string, got a number"),
      FailsToRead<std::string>("string of an array", Arr({}), "expected a string, got an array"),
      FailsToRead<std::string>("string of an object", Obj({}), "expected a string, got an object"),
      FailsToRead<std::string>("string of another kind", Node(std::int32_t(1)),
                               "expected a string, got a value of an unknown kind"),
      Reads<WString>("WString keeps an unpaired surrogate", Node(UnitText({0xDC00, 0})),
                     UnitText({0xDC00, 0})),
      Reads<WString>("WString of a std::u16string node", Node(std::u16string(u"x")), WString(u"x")),
      Reads<std::u16string>("u16string", Node(UnitText({0xD800})), std::u16string(1, 0xD800)),
      FailsToRead<std::u16string>("u16string of null", Null(), "expected a string, got null"),
  });
}

// Errors inside containers carry the path to the element, built from the outside in: in [[], [3,
// null]] the null is reported at [1][1]. Conversion stops at the first bad element, so the tuple
// with two of them reports just [0].
TEST(ConvertTest, ReadsContainers) {
  ExpectOutcomes({
      Reads<std::vector<int>>("vector", Arr({Unsigned(1), Int(-2)}), std::vector<int>{1, -2}),
      Reads<std::vector<int>>("empty vector", Arr({}), std::vector<int>{}),
      Reads<std::vector<bool>>("vector<bool>", Arr({Node(true), Node(false)}),
                               std::vector<bool>{true, false}),
      FailsToRead<std::vector<int>>("vector with a bad element", Arr({Unsigned(1), Text(u"2")}),
                                    "[1]: expected an integer, got a string"),
      FailsToRead<std::vector<int>>("vector of an object", Obj({}),
                                    "expected an array, got an object"),
      FailsToRead<std::vector<int>>("vector of nothing", Variant(),
                                    "expected an array, got nothing"),
      Reads<std::deque<std::string>>("deque", Arr({Text(u"a")}), std::deque<std::string>{"a"}),
      Reads<std::vector<std::vector<int>>>("nested", Arr({Arr({}), Arr({Unsigned(3)})}),
                                           std::vector<std::vector<int>>{{}, {3}}),
      FailsToRead<std::vector<std::vector<int>>>("nested with a bad element",
                                                 Arr({Arr({}), Arr({Unsigned(3), Null()})}),
                                                 "[1][1]: expected an integer, got null"),

      Reads<std::array<int, 2>>("array", Arr({Unsigned(1), Unsigned(2)}), std::array<int, 2>{1, 2}),
      FailsToRead<std::array<int, 2>>("array too long",
                                      Arr({Unsigned(1), Unsigned(2), Unsigned(3)}),
                                      "expected an array of 2 elements, got an array of 3"),
      FailsToRead<std::array<int, 1>>("array too short", Arr({}),
                                      "expected an array of 1 element, got an array of 0"),

      Reads<std::tuple<int, std::string, bool>>("tuple", Arr({Unsigned(1), Text(u"a"), Node(true)}),
                                                std::tuple<int, std::string, bool>{1, "a", true}),
      Reads<std::tuple<>>("empty tuple", Arr({}), std::tuple<>()),
      FailsToRead<std::tuple<int, std::string>>(
          "tuple too short", Arr({Unsigned(1)}),
          "expected an array of 2 elements, got an array of 1"),
      FailsToRead<std::tuple<int, std::string>>("tuple with two bad elements",
                                                Arr({Text(u"a"), Unsigned(1)}),
                                                "[0]: expected an integer, got a string"),
      Reads<std::pair<std::string, int>>("pair", Arr({Text(u"a"), Int(-1)}),
                                         std::pair<std::string, int>{"a", -1}),
      FailsToRead<std::pair<std::string, int>>("pair of a string", Text(u"a"),
                                               "expected an array, got a string"),

      Reads<std::map<std::string, int>>("map", Obj({{"a", Unsigned(1)}, {"b", Int(-2)}}),
                                        std::map<std::string, int>{{"a", 1}, {"b", -2}}),
      Reads<std::map<std::string, int>>("map with a non-ASCII key",
                                        ObjectNode({{u"\u00E9", Unsigned(1)}}),
                                        std::map<std::string, int>{{"\xC3\xA9", 1}}),
      FailsToRead<std::map<std::string, int>>("map with a bad member",
                                              Obj({{"a", Unsigned(1)}, {"b", Text(u"2")}}),
                                              "b: expected an integer, got a string"),
      FailsToRead<std::map<std::string, int>>(
          "map with a bad member of a non-identifier name",
          ObjectNode({{u"first \"name\"", Null()}}),
          "[\"first \\\"name\\\"\"]: expected an integer, got null"),
      FailsToRead<std::map<std::string, int>>(
          "map with a bad member of a name with a digit first and a control character",
          ObjectNode({{UnitText({u'1', u's', u't', 0x01}), Null()}}),
          "[\"1st\\u0001\"]: expected an integer, got null"),
      FailsToRead<std::map<std::string, int>>("map of an array", Arr({}),
                                              "expected an object, got an array"),
      Reads<std::map<WString, double>>("map keyed by WString",
                                       ObjectNode({{UnitText({0xD800}), Real(0.5)}}),
                                       std::map<WString, double>{{UnitText({0xD800}), 0.5}}),
      FailsToRead<std::map<WString, double>>("map keyed by WString with a bad member",
                                             ObjectNode({{u"x\u00E9", Text(u"")}}),
                                             "[\"x\xC3\xA9\"]: expected a number, got a string"),

      Reads<std::optional<int>>("optional of nothing", Variant(), std::nullopt),
      Reads<std::optional<int>>("optional of null", Null(), std::nullopt),
      Reads<std::optional<int>>("optional", Unsigned(3), 3),
      FailsToRead<std::optional<int>>("optional of a string", Text(u"3"),
                                      "expected an integer, got a string"),
      Reads<std::vector<std::optional<bool>>>("optional elements", Arr({Null(), Node(true)}),
                                              std::vector<std::optional<bool>>{std::nullopt, true}),
  });
}

// Covers which members a struct may lack or have in excess, and how errors from nested and custom
// conversions are placed.
TEST(ConvertTest, ReadsStructsMemberByMember) {
  // Builds an Item tree in which the count alone varies, so the nested rows can put a bad node in
  // one known spot. Its price of 1.5 explains the price in the expected Order.
  const auto item = [](Variant count) {
    return Obj({{"name", Text(u"pen")}, {"count", std::move(count)}, {"price", Real(1.5)}});
  };
  // A missing member is read like an empty Variant: price then becomes nullopt, while count fails
  // with "got nothing". An explicit null is no substitute for a required name. In the bad Order
  // the first item is valid and the second has count -1, so the path is items[1].count and the
  // message gives the uint32 range.
  ExpectOutcomes({
      Reads<shop::Item>("struct",
                        Obj({{"name", Text(u"pen")}, {"count", Unsigned(2)}, {"price", Real(1.5)}}),
                        shop::Item{"pen", 2, 1.5}),
      Reads<shop::Item>(
          "struct ignores unknown members",
          Obj({{"name", Text(u"pen")}, {"count", Unsigned(2)}, {"colour", Text(u"red")}}),
          shop::Item{"pen", 2, std::nullopt}),
      Reads<shop::Item>("struct with an optional member null",
                        Obj({{"name", Text(u"pen")}, {"count", Unsigned(2)}, {"price", Null()}}),
                        shop::Item{"pen", 2, std::nullopt}),
      FailsToRead<shop::Item>("struct without a member", Obj({{"name", Text(u"pen")}}),
                              "count: expected an unsigned integer, got nothing"),
      FailsToRead<shop::Item>("struct with a member null",
                              Obj({{"name", Null()}, {"count", Unsigned(2)}}),
                              "name: expected a string, got null"),
      FailsToRead<shop::Item>("struct of an array", Arr({Text(u"pen"), Unsigned(2)}),
                              "expected an object, got an array"),
      Reads<shop::Order>("nested struct",
                         Obj({{"id", Text(u"o1")}, {"items", Arr({item(Unsigned(1))})}}),
                         shop::Order{"o1", {shop::Item{"pen", 1, 1.5}}}),
      FailsToRead<shop::Order>(
          "nested struct with a bad member",
          Obj({{"id", Text(u"o1")}, {"items", Arr({item(Unsigned(1)), item(Int(-1))})}}),
          "items[1].count: expected an integer from 0 to 4294967295, got -1"),

      Reads<std::vector<shop::Celsius>>("own converter", Arr({Real(-273.15), Unsigned(20)}),
                                        std::vector<shop::Celsius>{{-273.15}, {20}}),
      FailsToRead<std::vector<shop::Celsius>>("own converter's error",
                                              Arr({Unsigned(20), Real(-300.0)}),
                                              "[1]: expected a temperature no lower than -273.15"),
      FailsToRead<std::vector<shop::Celsius>>("own converter passing an error on",
                                              Arr({Text(u"warm")}),
                                              "[0]: expected a number, got a string"),
  });
}

// The expected trees fix the node kind for each type, including cases where a C++ value could
// plausibly map to more than one kind.
TEST(ConvertTest, WritesTheKindsTheReaderBuilds) {
  // A signed C++ integer is written as unsigned when it is not negative: 5 gives an unsigned node
  // and -5 a signed one. A char is written as a number, so 'A' becomes 65. The float 0.1f is
  // widened, and the expected node holds that widened value, which differs from the double 0.1. An
  // empty optional is written as null, also within a struct, where the member stays present
  // instead of being left out.
  ExpectOutcomes({
      Writes("bool", false, Node(false)),
      Writes("int >= 0 as unsigned", 5, Unsigned(5)),
      Writes("int < 0 as signed", -5, Int(-5)),
      Writes("uint8", std::uint8_t{255}, Unsigned(255)),
      Writes("int64 min", Limits<std::int64_t>::min(), Int(Limits<std::int64_t>::min())),
      Writes("uint64 max", Limits<std::uint64_t>::max(), Unsigned(Limits<std::uint64_t>::max())),
      Writes("char", 'A', Unsigned(65)),
      Writes("enum", shop::Colour::kRed, Unsigned(1)),
      Writes("negative enum", shop::Offset(-3), Int(-3)),
      Writes("double", 2.5, Real(2.5)),
      Writes("float", 0.1f, Real(static_cast<double>(0.1f))),
      Writes("long double", 0.5L, Real(0.5)),
      Writes("string", std::string("h\xC3\xA9llo"), Text(u"h\u00E9llo")),
      Writes("literal", "abc", Text(u"abc")),
      Writes("char pointer", static_cast<const char*>("abc"), Text(u"abc")),
      Writes("null char pointer", static_cast<const char*>(nullptr), Null()),
      Writes("WString", UnitText({0xD800, 0}), Node(UnitText({0xD800, 0}))),
      Writes("u16string as a WString", std::u16string(u"x"), Text(u"x")),
      Writes("nullptr", nullptr, Null()),
      Writes("vector", std::vector<int>{1, -1}, Arr({Unsigned(1), Int(-1)})),
      Writes("vector<bool>", std::vector<bool>{true}, Arr({Node(true)})),
      Writes("deque", std::deque<std::string>{"a"}, Arr({Text(u"a")})),
      Writes("array", std::array<double, 2>{1, 2}, Arr({Real(1), Real(2)})),
      Writes("tuple", std::make_tuple(1, std::string("a"), nullptr),
             Arr({Unsigned(1), Text(u"a"), Null()})),
      Writes("pair", std::make_pair(true, -2), Arr({Node(true), Int(-2)})),
      Writes("map", std::map<std::string, int>{{"a", 1}, {"\xC3\xA9", 2}},
             ObjectNode({{u"a", Unsigned(1)}, {u"\u00E9", Unsigned(2)}})),
      Writes("unordered_map", std::unordered_map<std::string, bool>{{"k", true}},
             ObjectNode({{u"k", Node(true)}})),
      Writes("empty optional as null", std::optional<int>(), Null()),
      Writes("optional", std::optional<int>(3), Unsigned(3)),
      Writes("struct", shop::Item{"pen", 2, std::nullopt},
             Obj({{"name", Text(u"pen")}, {"count", Unsigned(2)}, {"price", Null()}})),
      Writes("own converter", shop::Celsius{-1}, Real(-1)),
      Writes("Variant", Obj({{"a", Int(5)}}), Obj({{"a", Int(5)}})),
  });
}

// Writing is stricter than reading: an unpaired surrogate in a node is replaced when read into
// std::string, but malformed bytes in a std::string are an error when written.
TEST(ConvertTest, WritingRefusesBytesThatAreNotUTF8) {
  // Shared by the rows below. It is a plain pointer, so rows that put a path in front wrap the
  // prefix in std::string to make the concatenation work.
  constexpr const char* kNotUTF8 = "expected UTF-8 text, got bytes that are not UTF-8";
  // The byte rows each break UTF-8 differently: C3 starts a two-byte sequence that never ends, 80
  // has no lead byte, C0 AF encodes "/" in too many bytes, ED A0 80 would be U+D800 and F4 90 80
  // 80 would be U+110000. A bad map key has its own message and no path segment, since it is the
  // name itself that is malformed.
  ExpectOutcomes({
      FailsToWrite("truncated sequence", std::string("a\xC3"), kNotUTF8),
      FailsToWrite("stray continuation byte", std::string("\x80"), kNotUTF8),
      FailsToWrite("overlong form", std::string("\xC0\xAF"), kNotUTF8),
      FailsToWrite("surrogate", std::string("\xED\xA0\x80"), kNotUTF8),
      FailsToWrite("past U+10FFFF", std::string("\xF4\x90\x80\x80"), kNotUTF8),
      FailsToWrite("literal", "\xFF", kNotUTF8),
      FailsToWrite("element", std::vector<std::string>{"ok", "\xFF"},
                   std::string("[1]: ") + kNotUTF8),
      FailsToWrite("struct member", shop::Order{"o", {shop::Item{"\xFF", 1, std::nullopt}}},
                   std::string("items[0].name: ") + kNotUTF8),
      FailsToWrite("map key", std::map<std::string, int>{{"\xFF", 1}},
                   "expected member names in UTF-8, got bytes that are not UTF-8"),
  });
}

// A caller can pass the path of the node it hands in, and the paths found below are appended to
// it.
TEST(ConvertTest, ErrorNamesThePathFromTheCallersRoot) {
  // The count is text where an unsigned integer is needed. The absent price is harmless, being
  // optional.
  const Variant order = Obj(
      {{"id", Text(u"o")}, {"items", Arr({Obj({{"name", Text(u"pen")}, {"count", Text(u"2")}})})}});
  // Caught by hand rather than through Outcome, which keeps just what() and loses the separate
  // path and problem.
  try {
    FromTree<shop::Order>(order, "params[1]");
    // Reached if nothing was thrown; FAIL() records the failure and returns from the test, so it
    // does not run into the catch block.
    FAIL() << "no error";
  } catch (const ConversionError& error) {
    // The root "params[1]" is joined to items, the index 0 and count. what() is then the path, a
    // colon and a space, and the problem.
    EXPECT_EQ(error.GetPath(), "params[1].items[0].count");
    EXPECT_EQ(error.GetProblem(), "expected an unsigned integer, got a string");
    EXPECT_STREQ(error.what(),
                 "params[1].items[0].count: expected an unsigned integer, got a string");
  }
}

// With an empty path what() must not begin with a stray ": ". This is checked on an error built
// directly and on one thrown by a conversion that was given no root.
TEST(ConvertTest, ErrorAtTheRootIsJustTheProblem) {
  const ConversionError error("", "expected a boolean, got null");
  EXPECT_EQ(error.GetPath(), "");
  EXPECT_STREQ(error.what(), "expected a boolean, got null");
  try {
    FromTree<bool>(Null());
    FAIL() << "no error";
  } catch (const ConversionError& thrown) {
    EXPECT_EQ(thrown.GetPath(), "");
    EXPECT_EQ(thrown.GetProblem(), "expected a boolean, got null");
  }
}

// Uses Variant's own equality, not TreeDifference. An empty Variant passes through as well, where
// other targets such as bool and double refuse it with "got nothing".
TEST(ConvertTest, VariantPassesTheNodeThrough) {
  const Variant node = Text(u"a");
  EXPECT_EQ(ToTree(node), node);
  EXPECT_EQ(FromTree<Variant>(node), node);
  EXPECT_EQ(FromTree<Variant>(Variant()), Variant());
}

}  // namespace
}  // namespace quillmarshal
