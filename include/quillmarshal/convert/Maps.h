#pragma once

#include <quillmarshal/Export.h>
#include <quillmarshal/ValueTree.h>
#include <quillmarshal/convert/Converter.h>
#include <quillmarshal/convert/TreePath.h>

#include <map>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace quillmarshal {

namespace detail {

/// The members of an object node; throws ConversionError "expected an object, got ..." for any
/// other node.
QUILLMARSHAL_EXPORT const Object& ObjectMembers(const Variant& node, const TreePath& path);

/// A member name as the map keys it: std::string (UTF-8) or WString.
template <typename Key>
struct IsStringKey : std::bool_constant<std::is_same<Key, std::string>::value ||
                                        std::is_same<Key, WString>::value> {};

template <typename Map>
Variant MapToTree(const Map& values, const TreePath& path) {
  Object members;
  for (const auto& [key, value] : values) {
    if constexpr (std::is_same<typename Map::key_type, std::string>::value) {
      WString name;
      if (!quillcore::UTF8to16(key, name)) {
        path.Fail("expected member names in UTF-8, got bytes that are not UTF-8");
      }
      members.emplace(std::move(name), quillmarshal::ToTree(value, path.Member(key)));
    } else {
      members.emplace(key, quillmarshal::ToTree(value, path.Member(key)));
    }
  }
  return MakeNode(std::move(members));
}

template <typename Map>
Map MapFromTree(const Variant& node, const TreePath& path) {
  Map values;
  for (const auto& [name, member] : ObjectMembers(node, path)) {
    using Value = typename Map::mapped_type;
    if constexpr (std::is_same<typename Map::key_type, std::string>::value) {
      std::string key = quillcore::UTF16to8(name);
      Value value = quillmarshal::FromTree<Value>(member, path.Member(key));
      values.emplace(std::move(key), std::move(value));
    } else {
      values.emplace(name, quillmarshal::FromTree<Value>(member, path.Member(name)));
    }
  }
  return values;
}

}  // namespace detail

/// std::map and std::unordered_map keyed by std::string (UTF-8 member names) or WString: an
/// object node, member by member. A key that is not UTF-8 is an error; reading, a member name
/// with an unpaired surrogate reads as U+FFFD, and two names that then collide keep the first.
template <typename Key, typename T, typename Compare, typename Allocator>
struct Converter<std::map<Key, T, Compare, Allocator>,
                 std::enable_if_t<detail::IsStringKey<Key>::value>> {
  using Map = std::map<Key, T, Compare, Allocator>;
  static Variant ToTree(const Map& values, const TreePath& path) {
    return detail::MapToTree(values, path);
  }
  static Map FromTree(const Variant& node, const TreePath& path) {
    return detail::MapFromTree<Map>(node, path);
  }
};

template <typename Key, typename T, typename Hash, typename Equal, typename Allocator>
struct Converter<std::unordered_map<Key, T, Hash, Equal, Allocator>,
                 std::enable_if_t<detail::IsStringKey<Key>::value>> {
  using Map = std::unordered_map<Key, T, Hash, Equal, Allocator>;
  static Variant ToTree(const Map& values, const TreePath& path) {
    return detail::MapToTree(values, path);
  }
  static Map FromTree(const Variant& node, const TreePath& path) {
    return detail::MapFromTree<Map>(node, path);
  }
};

}  // namespace quillmarshal
