#pragma once

#include <quillmarshal/ValueTree.h>
#include <quillmarshal/convert/Converter.h>
#include <quillmarshal/convert/TreePath.h>

#include <optional>

namespace quillmarshal {

/// std::optional<T>: an absent node or null reads as empty, anything else as T; an empty one
/// writes null.
template <typename T>
struct Converter<std::optional<T>> {
  static Variant ToTree(const std::optional<T>& value, const TreePath& path) {
    if (!value) return detail::MakeNode(boost::any());
    return quillmarshal::ToTree(*value, path);
  }
  static std::optional<T> FromTree(const Variant& node, const TreePath& path) {
    if (!node || node->empty()) return std::nullopt;
    return quillmarshal::FromTree<T>(node, path);
  }
};

}  // namespace quillmarshal
