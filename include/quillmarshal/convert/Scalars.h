#pragma once

#include <quillmarshal/Export.h>
#include <quillmarshal/ValueTree.h>
#include <quillmarshal/convert/Converter.h>
#include <quillmarshal/convert/TreePath.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace quillmarshal {

namespace detail {

/// Shortest text that reads back as the same double, with a point or an exponent: "2.0", "2.5",
/// "1e+300"; "inf", "-inf" and "nan" for the others.
QUILLMARSHAL_EXPORT std::string NumberText(double value);

/// Throws ConversionError(path, "expected an integer from <min> to <max>, got <value>").
[[noreturn]] QUILLMARSHAL_EXPORT void FailIntegerRange(const TreePath& path, std::int64_t min,
                                                       std::uint64_t max, const std::string& value);

/// Throws ConversionError(path, "expected a number from -3.4028235e+38 to 3.4028235e+38, got
/// <value>").
[[noreturn]] QUILLMARSHAL_EXPORT void FailFloatRange(const TreePath& path, double value);

}  // namespace detail

/// bool: a boolean node.
template <>
struct Converter<bool> {
  static Variant ToTree(bool value, const TreePath&) { return detail::MakeNode(value); }
  static bool FromTree(const Variant& node, const TreePath& path) {
    if (const bool* value = detail::Held<bool>(node)) return *value;
    path.FailExpected("a boolean", node);
  }
};

/// Every integer type but bool: a std::uint64_t node for a value >= 0, a std::int64_t node for
/// a negative one. Either kind converts to any integer type that holds its value; a value out
/// of the type's range is an error, and so is a double node, even one without a fraction.
template <typename T>
struct Converter<T, std::enable_if_t<std::is_integral<T>::value && !std::is_same<T, bool>::value>> {
  static constexpr const char* kExpected =
      std::is_signed<T>::value ? "an integer" : "an unsigned integer";
  static constexpr std::int64_t kMin = static_cast<std::int64_t>(std::numeric_limits<T>::min());
  static constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<T>::max());

  static Variant ToTree(T value, const TreePath&) {
    if constexpr (std::is_signed<T>::value) {
      if (value < 0) return detail::MakeNode(static_cast<std::int64_t>(value));
    }
    return detail::MakeNode(static_cast<std::uint64_t>(value));
  }

  static T FromTree(const Variant& node, const TreePath& path) {
    if (const auto* value = detail::Held<std::uint64_t>(node)) {
      if (*value <= kMax) return static_cast<T>(*value);
      detail::FailIntegerRange(path, kMin, kMax, std::to_string(*value));
    }
    if (const auto* value = detail::Held<std::int64_t>(node)) {
      if (*value >= kMin && (*value < 0 || static_cast<std::uint64_t>(*value) <= kMax)) {
        return static_cast<T>(*value);
      }
      detail::FailIntegerRange(path, kMin, kMax, std::to_string(*value));
    }
    if (const auto* value = detail::Held<double>(node)) {
      path.Fail(std::string("expected ") + kExpected + ", got " + detail::NumberText(*value));
    }
    path.FailExpected(kExpected, node);
  }
};

/// Enumerations: their underlying integer, range-checked like it; any value of that range is
/// accepted, named by an enumerator or not.
template <typename T>
struct Converter<T, std::enable_if_t<std::is_enum<T>::value>> {
  using Underlying = std::underlying_type_t<T>;
  static Variant ToTree(T value, const TreePath& path) {
    return Converter<Underlying>::ToTree(static_cast<Underlying>(value), path);
  }
  static T FromTree(const Variant& node, const TreePath& path) {
    return static_cast<T>(Converter<Underlying>::FromTree(node, path));
  }
};

/// float, double, long double: a double node. Integer nodes convert (to the nearest value the
/// type holds); a finite double beyond a float's range (one that would round to an infinity) is
/// an error. Infinities and NaN pass
/// through (the writer's handling of them decides what a peer receives).
template <typename T>
struct Converter<T, std::enable_if_t<std::is_floating_point<T>::value>> {
  static Variant ToTree(T value, const TreePath&) {
    return detail::MakeNode(static_cast<double>(value));
  }
  static T FromTree(const Variant& node, const TreePath& path) {
    if (const auto* value = detail::Held<double>(node)) {
      if constexpr (std::is_same<T, float>::value) {
        // Past this, the value rounds to an infinity rather than to the largest float.
        constexpr double kOverflow =
            static_cast<double>(std::numeric_limits<float>::max()) + 0x1p103;
        if (std::isfinite(*value) && std::fabs(*value) >= kOverflow) {
          detail::FailFloatRange(path, *value);
        }
      }
      return static_cast<T>(*value);
    }
    if (const auto* value = detail::Held<std::uint64_t>(node)) return static_cast<T>(*value);
    if (const auto* value = detail::Held<std::int64_t>(node)) return static_cast<T>(*value);
    path.FailExpected("a number", node);
  }
};

/// std::nullptr_t: null.
template <>
struct Converter<std::nullptr_t> {
  static Variant ToTree(std::nullptr_t, const TreePath&) { return detail::MakeNode(boost::any()); }
  static std::nullptr_t FromTree(const Variant& node, const TreePath& path) {
    if (!node || !node->empty()) path.FailExpected("null", node);
    return nullptr;
  }
};

/// Variant: the node itself, shared with the tree, whatever it holds; an absent node gives an
/// empty handle, and an empty handle converts to one.
template <>
struct Converter<Variant> {
  static Variant ToTree(const Variant& value, const TreePath&) { return value; }
  static Variant FromTree(const Variant& node, const TreePath&) { return node; }
};

}  // namespace quillmarshal
