#pragma once

#include <quillmarshal/ValueTree.h>
#include <quillmarshal/convert/Converter.h>
#include <quillmarshal/convert/Maps.h>
#include <quillmarshal/convert/TreePath.h>

#include <boost/fusion/include/adapt_struct.hpp>
#include <boost/fusion/include/at_c.hpp>
#include <boost/fusion/include/size.hpp>
#include <boost/fusion/include/tag_of.hpp>
#include <boost/fusion/include/value_at.hpp>

#include <cstddef>
#include <type_traits>
#include <utility>

/// Declares the members of a struct for conversion, one line at global namespace after the
/// struct's definition:
///
///   namespace shop {
///   struct Item {
///     std::string name;
///     std::uint32_t count = 0;
///     std::optional<double> price;
///   };
///   }  // namespace shop
///   QUILLMARSHAL_STRUCT(shop::Item, name, count, price)
///
///   {"name": "pen", "count": 2, "colour": "red"}  reads as  shop::Item{"pen", 2, std::nullopt}
///   which writes as  {"count": 2, "name": "pen", "price": null}
///
/// The struct then converts to and from an object node with one member per listed member, named
/// as the member is (names are ASCII) and converted by its type. Reading, members of the object
/// that are not listed are ignored, and a listed member that the object lacks is an error
/// ("expected ..., got nothing") unless its type is a std::optional. Writing, an empty optional
/// member is written as null. The struct must be default constructible; reading assigns its
/// members in the listed order, and the first that fails is the one reported. This is
/// BOOST_FUSION_ADAPT_STRUCT, so the struct is a Boost.Fusion sequence as well.
#define QUILLMARSHAL_STRUCT(...) BOOST_FUSION_ADAPT_STRUCT(__VA_ARGS__)

namespace quillmarshal {

namespace detail {

template <typename T>
struct IsAdaptedStruct
    : std::bool_constant<std::is_same<typename boost::fusion::traits::tag_of<T>::type,
                                      boost::fusion::struct_tag>::value> {};

/// Fusion adapts std::pair as a struct too (when its header is included); a pair is an array.
template <typename First, typename Second>
struct IsAdaptedStruct<std::pair<First, Second>> : std::false_type {};

template <typename T, std::size_t I>
const char* MemberName() {
  return boost::fusion::extension::struct_member_name<T, I>::call();
}

template <typename T, std::size_t... I>
Variant StructToTree(const T& value, const TreePath& path, std::index_sequence<I...>) {
  Object members;
  (members.emplace(
       quillcore::AsciiToUTF16(MemberName<T, I>()),
       quillmarshal::ToTree(boost::fusion::at_c<I>(value), path.Member(MemberName<T, I>()))),
   ...);
  return MakeNode(std::move(members));
}

template <typename T, std::size_t I>
void MemberFromTree(const Object& members, T& value, const TreePath& path) {
  const auto member = members.find(quillcore::AsciiToUTF16(MemberName<T, I>()));
  using Member = typename boost::fusion::result_of::value_at_c<T, I>::type;
  boost::fusion::at_c<I>(value) = quillmarshal::FromTree<Member>(
      member == members.end() ? Variant() : member->second, path.Member(MemberName<T, I>()));
}

template <typename T, std::size_t... I>
T StructFromTree(const Variant& node, const TreePath& path, std::index_sequence<I...>) {
  const Object& members = ObjectMembers(node, path);
  T value{};
  (MemberFromTree<T, I>(members, value, path), ...);
  return value;
}

}  // namespace detail

/// A struct adapted with QUILLMARSHAL_STRUCT (or BOOST_FUSION_ADAPT_STRUCT): an object node.
template <typename T>
struct Converter<T, std::enable_if_t<detail::IsAdaptedStruct<T>::value>> {
  using Members = std::make_index_sequence<boost::fusion::result_of::size<T>::value>;
  static Variant ToTree(const T& value, const TreePath& path) {
    return detail::StructToTree(value, path, Members());
  }
  static T FromTree(const Variant& node, const TreePath& path) {
    return detail::StructFromTree<T>(node, path, Members());
  }
};

}  // namespace quillmarshal
