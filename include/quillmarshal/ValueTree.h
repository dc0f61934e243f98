#pragma once

#include <quillcore/Serialization.h>
#include <quillcore/Variant.h>
#include <quillcore/WString.h>

namespace quillmarshal {

/// Every message, parameter list, result and error is a tree of these. A node is a
/// boost::any owned through Variant handles; Object and Array hold handles, so copying a
/// container shares its children. A tree carries no lock: one thread at a time builds or
/// reads it.
///
/// Node kinds: Object, Array, WString, std::u16string (accepted when read, never produced),
/// std::uint64_t (integers read without sign), std::int64_t (signed integers, and every
/// integer the library writes), double, bool, and an empty boost::any for null.
using quillcore::Array;
using quillcore::Object;
using quillcore::Variant;
using quillcore::WString;

}  // namespace quillmarshal
