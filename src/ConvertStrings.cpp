/*
 * Reads string nodes as UTF-16 units and turns UTF-8 text into UTF-16, failing with the path on
 * malformed bytes.
 */
#include <quillmarshal/convert/Strings.h>

#include <boost/any.hpp>

namespace quillmarshal::detail {

const char16_t* StringUnits(const Variant& node, std::size_t& size) {
  if (const auto* text = Held<WString>(node)) {
    size = text->size();
    return text->data();
  }
  if (const auto* text = Held<std::u16string>(node)) {
    size = text->size();
    return text->data();
  }
  // Null means no string at all, and `size` is left untouched; the units otherwise belong to the
  // node.
  return nullptr;
}

WString UTF16FromUTF8(const std::string& text, const TreePath& path) {
  WString units;
  if (!quillcore::UTF8to16(text, units))
    path.Fail("expected UTF-8 text, got bytes that are not UTF-8");
  return units;
}

}  // namespace quillmarshal::detail
