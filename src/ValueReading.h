#pragma once

#include <quillmarshal/ValueTree.h>

#include <cstdint>

namespace quillmarshal {

// Reading rules shared by the server's dispatch and the client's answer routing. None of
// them catches what it raises.

// An unsigned 64-bit node is taken bit for bit; otherwise the node must hold a signed
// 64-bit integer. Anything else (null, a real, a string, an empty handle) raises
// boost::bad_any_cast.
std::int64_t ReadInteger(const Variant& node);

// 0 when the member is absent, else ReadInteger of it.
std::int64_t GetIntegerMember(const Variant& message, const char* key);

// Empty when absent; a std::u16string member is copied up to its first zero unit; otherwise
// the member must hold a WString, else boost::bad_any_cast.
WString GetTextMember(const Variant& message, const char* key);

// The member's Array inside the tree. Absent: a default std::exception; another kind:
// boost::bad_any_cast.
Array& GetArrayMember(const Variant& message, const char* key);

}  // namespace quillmarshal
