#pragma once

#include <quillcore/Export.h>
#include <quillcore/Variant.h>
#include <quillcore/WString.h>

namespace quillcore {

/// Sets the member `key` (ASCII) of the Object held by `object` to a new node holding
/// `value`, or to the given handle. A member already present is replaced. When `object` holds
/// anything but an Object, nothing changes.
QUILLCORE_EXPORT void AddToObject(boost::any& object, const char* key, const boost::any& value);
QUILLCORE_EXPORT void AddToObject(boost::any& object, const char* key, const Variant& value);

/// The member's handle, shared with the tree; an empty handle when `node` is empty, is no
/// object or has no such member.
QUILLCORE_EXPORT Variant GetVariantInObject(const Variant& node, const char* key);

/// True when `node` holds an Object with the member; false otherwise, never raising.
QUILLCORE_EXPORT bool ObjectHasProperty(const Variant& node, const char* key);

/// Writes a tree as compact JSON text (RFC 8259). A tree of the kinds that the reader builds
/// reads back to an equal tree (a signed integer >= 0 comes back unsigned). Strings are escaped
/// (quote, backslash, every unit below 0x20); doubles are written in their shortest round-trip form
/// with a point or an exponent; an infinity as 1e999 or -1e999, which reads back as that infinity;
/// NaN and an empty handle as null. A std::u16string node is written up to its first zero unit.
/// Beyond the tree's own kinds, a node may hold any other arithmetic type: every integer
/// type (char, wchar_t, char16_t and char32_t included) as its number, float and long double
/// in the shortest form of their own type; or UTF-8 text as std::string, const char* or
/// char* (the pointers up to their zero byte), written as a string.
/// Raises, and returns no text:
/// - quillcore::Error (Contract.h) for a node of any other type, its what() naming the held
///   type; for text that is not well-formed UTF-8; for a null const char* or char*;
/// - std::length_error for nesting deeper than 1024 levels (a structure that contains
///   itself);
/// - std::bad_alloc when out of memory.
/// Threads: any; each thread writes through a scratch buffer of its own.
QUILLCORE_EXPORT WString GetJSONString(const Variant& node);
QUILLCORE_EXPORT WString GetJSONString(const boost::any& node);

}  // namespace quillcore
