/*
 * A table of values, each captured in a closure that runs the whole trip, so that rows of unlike
 * types can share a vector. A closure returns an empty string when its value survives, and
 * otherwise text telling whether the tree or the final value differed. The struct types are
 * registered with QUILLMARSHAL_STRUCT at global scope, which lets the generic conversions handle
 * them like the built-in types.
 */
#include <quillmarshal/Convert.h>

#include "JSONReader.h"
#include "support/TreeDifference.h"
#include "support/ValueTrees.h"

#include <quillcore/Serialization.h>

#include <gtest/gtest.h>

#include <array>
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

// Values converted to trees, written as text, read back and converted again: what ToTree
// builds, the writer and reader carry unchanged, and FromTree gives back the value.

namespace trip {

// The negative enumerator takes the trip through a signed integer, the positive one through a
// non-negative integer.
enum class Level : std::int8_t { kLow = -1, kHigh = 1 };

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point& other) const { return x == other.x && y == other.y; }
};

// Holds one member for each family of convertible type. A new member has to be added here, in
// Tied(), in the macro list below and, at the same position, in the aggregate initialiser of the
// test.
struct Everything {
  bool flag = false;
  std::int8_t small = 0;
  std::uint64_t big = 0;
  float single = 0;
  Level level = Level::kLow;
  std::string text;
  quillcore::WString units;
  std::vector<Point> points;
  std::deque<bool> flags;
  std::array<std::uint16_t, 2> corners{};
  std::tuple<int, std::string> tagged;
  std::map<std::string, std::vector<double>> table;
  std::optional<Point> origin;
  std::optional<std::string> nickname;
  std::nullptr_t nothing = nullptr;

  // Builds a tuple of references, so it must not outlive the object; operator== uses it within a
  // single expression. A member left out here would no longer take part in the comparison.
  auto Tied() const {
    return std::tie(flag, small, big, single, level, text, units, points, flags, corners, tagged,
                    table, origin, nickname, nothing);
  }
  bool operator==(const Everything& other) const { return Tied() == other.Tied(); }
};

}  // namespace trip

// The test value gives the members of Everything non-default contents, apart from nickname and
// nothing. One of those dropped from this list would come back as its default and fail the
// comparison.
QUILLMARSHAL_STRUCT(trip::Point, x, y)
QUILLMARSHAL_STRUCT(trip::Everything, flag, small, big, single, level, text, units, points, flags,
                    corners, tagged, table, origin, nickname, nothing)

namespace quillmarshal {
namespace {

using quilltest::UnitText;

// Exact equality, so a NaN row could not pass. For Variant arguments the non-template overload
// below wins overload resolution.
template <typename T>
bool Same(const T& left, const T& right) {
  return left == right;
}

// Handles compare by what they hold.
bool Same(const Variant& left, const Variant& right) {
  return quilltest::TreeDifference(left, right).empty();
}

// "" when `value` comes back the same, otherwise what differs.
template <typename T>
std::string RoundTrip(const T& value) {
  const Variant tree = ToTree(value);
  // Wrapping the tree gives the text an object at its root and lets scalars and null be fetched
  // back by name.
  const Variant message = quilltest::Obj({{"v", tree}});
  const WString text = quillcore::GetJSONString(message);
  const Variant back = quillcore::GetVariantInObject(ParseJSON(text.cbegin(), text.cend()), "v");
  // Trees are compared before converting back, which separates a fault in writing or parsing the
  // text from one in FromTree.
  const std::string difference = quilltest::TreeDifference(tree, back);
  if (!difference.empty()) return "the tree read back differs: " + difference;
  // A ConversionError is not caught here; it would leave the test and keep the later rows from
  // running.
  return Same(FromTree<T>(back, "v"), value) ? "" : "the value converted back differs";
}

struct Row {
  std::string mName;
  std::function<std::string()> mRoundTrip;
};

// T is deduced from the argument, so 0.1 and 0.1f give a double row and a float row. The closure
// owns a copy of the value, as it runs after the argument is gone.
template <typename T>
Row Trip(std::string name, T value) {
  return {std::move(name), [value] { return RoundTrip(value); }};
}

// Meant for integer types: for a floating-point type min() is the smallest positive normal value,
// not the lowest, which is why those limits have rows of their own.
template <typename T>
void AddLimits(const char* name, std::vector<Row>& rows) {
  rows.push_back(Trip(std::string(name) + " min", std::numeric_limits<T>::min()));
  rows.push_back(Trip(std::string(name) + " max", std::numeric_limits<T>::max()));
}

TEST(ConvertRoundTripTest, EverySupportedTypeComesBack) {
  // The long double is 0.25 because that is exact in binary, so it compares equal even after
  // passing through a double.
  std::vector<Row> rows = {
      Trip("true", true),
      Trip("false", false),
      Trip("zero", 0),
      Trip("double", 0.1),
      Trip("negative zero", -0.0),
      Trip("smallest double", std::numeric_limits<double>::denorm_min()),
      Trip("largest double", std::numeric_limits<double>::max()),
      Trip("float", 0.1f),
      Trip("largest float", std::numeric_limits<float>::max()),
      Trip("smallest float", std::numeric_limits<float>::denorm_min()),
      Trip("long double", 0.25L),
      Trip("enum", trip::Level::kLow),
      Trip("string", std::string("h\xC3\xA9llo \xF0\x9F\x98\x80 \"q\" \\ /\n\t\x01")),
      Trip("empty string", std::string()),
      Trip("WString with a zero unit and unpaired surrogates",
           UnitText({u'a', 0, 0xD800, u'b', 0xDC00})),
      Trip("u16string", std::u16string(u"\u00E9\U0001F600")),
      Trip("nullptr", nullptr),
      Trip("vector", std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min(), 0, 1}),
      Trip("vector<bool>", std::vector<bool>{true, false}),
      Trip("empty vector", std::vector<std::string>()),
      Trip("deque", std::deque<std::string>{"a", ""}),
      Trip("array", std::array<std::uint8_t, 3>{0, 128, 255}),
      Trip("tuple", std::make_tuple(-1, std::string("x"), std::optional<bool>(), 2.5)),
      Trip("pair", std::make_pair(std::string("k"), std::uint32_t{7})),
      Trip("map", std::map<std::string, std::vector<int>>{{"", {}}, {"a b", {1, -1}}}),
      Trip("map keyed by WString", std::map<WString, bool>{{UnitText({0xD800}), true}}),
      Trip("unordered_map", std::unordered_map<std::string, double>{{"x", 1}, {"y", -2}}),
      Trip("empty optional", std::optional<int>()),
      Trip("optional", std::optional<std::vector<int>>(std::vector<int>{3})),
      Trip("struct", trip::Point{1.5, -2}),
      Trip("struct of every kind", trip::Everything{true,
                                                    -128,
                                                    std::numeric_limits<std::uint64_t>::max(),
                                                    1e-3f,
                                                    trip::Level::kHigh,
                                                    "\xC3\xA9",
                                                    UnitText({0xDFFF}),
                                                    {{0, 0}, {1e300, -5e-324}},
                                                    {false, true},
                                                    {1, 65535},
                                                    {-7, "seven"},
                                                    {{"a", {0.5}}},
                                                    trip::Point{3, 4},
                                                    std::nullopt,
                                                    nullptr}),
      Trip("Variant", quilltest::Obj({{"a", quilltest::Unsigned(1)}, {"b", quilltest::Null()}})),
  };
  // char, signed char and unsigned char are three distinct types, as are long and long long even
  // where their widths agree, so each gets its own pair of rows.
  AddLimits<char>("char", rows);
  AddLimits<signed char>("signed char", rows);
  AddLimits<unsigned char>("unsigned char", rows);
  AddLimits<char16_t>("char16_t", rows);
  AddLimits<char32_t>("char32_t", rows);
  AddLimits<wchar_t>("wchar_t", rows);
  AddLimits<short>("short", rows);
  AddLimits<unsigned short>("unsigned short", rows);
  AddLimits<int>("int", rows);
  AddLimits<unsigned>("unsigned", rows);
  AddLimits<long>("long", rows);
  AddLimits<unsigned long>("unsigned long", rows);
  AddLimits<long long>("long long", rows);
  AddLimits<unsigned long long>("unsigned long long", rows);
  for (const Row& row : rows) EXPECT_EQ(row.mRoundTrip(), "") << row.mName;
}

}  // namespace
}  // namespace quillmarshal
