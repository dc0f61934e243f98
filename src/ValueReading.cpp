/*
 * Reads typed values out of a message tree, telling an absent member from one of the wrong kind.
 */
#include "ValueReading.h"

#include <boost/any.hpp>

#include <exception>
#include <string>

namespace quillmarshal {

std::int64_t ReadInteger(const Variant& node) {
  if (!node) throw boost::bad_any_cast();
  // The pointer form of any_cast gives null on a mismatch, so the signed form below gets its turn
  // and does the throwing.
  if (const auto* value = boost::any_cast<std::uint64_t>(node.get())) {
    // The largest unsigned value, 18446744073709551615, comes out as -1.
    return static_cast<std::int64_t>(*value);
  }
  return boost::any_cast<std::int64_t>(*node);
}

std::int64_t GetIntegerMember(const Variant& message, const char* key) {
  const Variant member = quillcore::GetVariantInObject(message, key);
  return member ? ReadInteger(member) : 0;
}

WString GetTextMember(const Variant& message, const char* key) {
  const Variant member = quillcore::GetVariantInObject(message, key);
  if (!member) return WString();
  if (const auto* text = boost::any_cast<std::u16string>(member.get())) {
    return WString(text->c_str());
  }
  return boost::any_cast<const WString&>(*member);
}

Array& GetArrayMember(const Variant& message, const char* key) {
  const Variant member = quillcore::GetVariantInObject(message, key);
  if (!member) throw std::exception();
  // The reference outlives the local handle, so the message must keep the node alive while the
  // caller uses it.
  return boost::any_cast<Array&>(*member);
}

}  // namespace quillmarshal
