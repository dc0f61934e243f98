#pragma once

#include <quillmarshal/ValueTree.h>
#include <quillmarshal/convert/ConversionError.h>
#include <quillmarshal/convert/TreePath.h>

#include <boost/any.hpp>
#include <boost/make_shared.hpp>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quillmarshal {

/// How values of type T convert to and from value trees: the point where an application adds
/// a type of its own. A specialisation provides
///
///   static Variant ToTree(const T& value, const TreePath& path);
///   static T FromTree(const Variant& node, const TreePath& path);
///
/// FromTree receives the node as the tree holds it: an empty handle for an absent node, a
/// handle to an empty boost::any for null. Both throw ConversionError for a value that does not
/// convert, through path.Fail or path.FailExpected, and convert children with the free
/// ToTree/FromTree below, passing path.Element(i) or path.Member(name). The second template
/// parameter is for enable_if, to cover a family of types with one partial specialisation:
///
///   template <>
///   struct quillmarshal::Converter<Celsius> {
///     static Variant ToTree(const Celsius& value, const TreePath& path) {
///       return quillmarshal::ToTree(value.degrees, path);
///     }
///     static Celsius FromTree(const Variant& node, const TreePath& path) {
///       const double degrees = quillmarshal::FromTree<double>(node, path);
///       if (degrees < -273.15) path.Fail("expected a temperature no lower than -273.15");
///       return Celsius{degrees};
///     }
///   };
///
/// A type without a conversion fails to compile, naming this template.
template <typename T, typename Enable = void>
struct Converter {
  static_assert(sizeof(T) == 0,
                "no conversion for this type: adapt the struct with QUILLMARSHAL_STRUCT or "
                "specialise quillmarshal::Converter");
};

template <typename T>
using ConvertedType = std::remove_cv_t<std::remove_reference_t<T>>;

template <typename T>
Variant ToTree(const T& value, const TreePath& path) {
  return Converter<ConvertedType<T>>::ToTree(value, path);
}

template <typename T>
Variant ToTree(const T& value) {
  return ToTree(value, TreePath(std::string_view()));
}

template <typename T>
ConvertedType<T> FromTree(const Variant& node, const TreePath& path) {
  return Converter<ConvertedType<T>>::FromTree(node, path);
}

template <typename T>
ConvertedType<T> FromTree(const Variant& node, const std::string& path = {}) {
  return FromTree<T>(node, TreePath(path));
}

namespace detail {

inline Variant MakeNode(boost::any value) {
  return boost::make_shared<boost::any>(std::move(value));
}

/// The node's value when it holds a V, otherwise null.
template <typename V>
const V* Held(const Variant& node) {
  return node ? boost::any_cast<V>(node.get()) : nullptr;
}

}  // namespace detail

}  // namespace quillmarshal
