#pragma once

#include <quillmarshal/Export.h>
#include <quillmarshal/ValueTree.h>
#include <quillmarshal/convert/Converter.h>
#include <quillmarshal/convert/TreePath.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace quillmarshal {

namespace detail {

/// The text of a string node (WString, or the std::u16string that the reader accepts), or null.
QUILLMARSHAL_EXPORT const char16_t* StringUnits(const Variant& node, std::size_t& size);

/// `text` as UTF-16; throws ConversionError(path, "expected UTF-8 text, got bytes that are not
/// UTF-8") for bytes that are not well-formed UTF-8 (overlong forms, surrogates and values past
/// U+10FFFF included).
QUILLMARSHAL_EXPORT WString UTF16FromUTF8(const std::string& text, const TreePath& path);

}  // namespace detail

/// std::string, as UTF-8: a string node. Bytes that are not UTF-8 are an error, never replaced;
/// an unpaired surrogate in a node (which a peer can send as an escape) reads as U+FFFD.
template <>
struct Converter<std::string> {
  static Variant ToTree(const std::string& value, const TreePath& path) {
    return detail::MakeNode(detail::UTF16FromUTF8(value, path));
  }
  static std::string FromTree(const Variant& node, const TreePath& path) {
    std::size_t size = 0;
    const char16_t* units = detail::StringUnits(node, size);
    if (units == nullptr) path.FailExpected("a string", node);
    return quillcore::UTF16to8(units, units + size);
  }
};

/// WString and std::u16string: a string node, unit by unit (unpaired surrogates included).
template <>
struct Converter<WString> {
  static Variant ToTree(const WString& value, const TreePath&) { return detail::MakeNode(value); }
  static WString FromTree(const Variant& node, const TreePath& path) {
    std::size_t size = 0;
    const char16_t* units = detail::StringUnits(node, size);
    if (units == nullptr) path.FailExpected("a string", node);
    return WString(units, size);
  }
};

template <>
struct Converter<std::u16string> {
  static Variant ToTree(const std::u16string& value, const TreePath&) {
    return detail::MakeNode(WString(value.data(), value.size()));
  }
  static std::u16string FromTree(const Variant& node, const TreePath& path) {
    std::size_t size = 0;
    const char16_t* units = detail::StringUnits(node, size);
    if (units == nullptr) path.FailExpected("a string", node);
    return std::u16string(units, size);
  }
};

/// A zero-terminated UTF-8 string, to a tree only (so that a literal is an argument): like
/// std::string; a null pointer gives null.
template <>
struct Converter<const char*> {
  static Variant ToTree(const char* value, const TreePath& path) {
    if (value == nullptr) return detail::MakeNode(boost::any());
    return Converter<std::string>::ToTree(value, path);
  }
};

template <>
struct Converter<char*> : Converter<const char*> {};

/// A character array, to a tree only: its text up to the first zero byte.
template <std::size_t N>
struct Converter<char[N]> {
  static Variant ToTree(const char (&value)[N], const TreePath& path) {
    return Converter<std::string>::ToTree(std::string(value, std::find(value, value + N, '\0')),
                                          path);
  }
};

}  // namespace quillmarshal
