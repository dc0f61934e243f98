#pragma once

#include <quillcore/Export.h>
#include <quillcore/Variant.h>
#include <quillcore/WString.h>

namespace quillcore {

// Sets the member `key` (ASCII) of the Object held by `object` to a new node holding
// `value`, or to the given handle. A member already present is replaced. When `object` holds
// anything but an Object, nothing changes.
QUILLCORE_EXPORT void AddToObject(boost::any& object, const char* key, const boost::any& value);
QUILLCORE_EXPORT void AddToObject(boost::any& object, const char* key, const Variant& value);

// The member's handle, shared with the tree; an empty handle when `node` is empty, is no
// object or has no such member.
QUILLCORE_EXPORT Variant GetVariantInObject(const Variant& node, const char* key);

// True when `node` holds an Object with the member; false otherwise, never raising.
QUILLCORE_EXPORT bool ObjectHasProperty(const Variant& node, const char* key);

// Writes a tree as compact JSON text (RFC 8259) that the library's reader reads back to an
// equal tree. Strings are escaped (quote, backslash, every unit below 0x20); doubles are
// written in their shortest round-trip form with a point or an exponent; NaN, infinities,
// an empty handle and kinds the tree does not define are written as null. A std::u16string
// node is written up to its first zero unit. Raises std::length_error for nesting deeper
// than 1024 levels (a structure that contains itself), std::bad_alloc when out of memory.
// Threads: any; each thread writes through a scratch buffer of its own.
QUILLCORE_EXPORT WString GetJSONString(const Variant& node);
QUILLCORE_EXPORT WString GetJSONString(const boost::any& node);

}  // namespace quillcore
