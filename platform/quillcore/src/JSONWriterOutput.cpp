/*
 * Writes the less common kinds of value that the table walk does not write itself. WriteOtherKind
 * reads the value out of the node as its exact type and passes it to a helper, which brings it to
 * a form that Output already writes: a 64-bit integer, a run of UTF-16 units or the characters of
 * a real. Values with no JSON form end in ThrowWriterError.
 */
#include "JSONWriterOutput.h"

#include "JSONWriterErrors.h"

#include <quillcore/WString.h>

#include <boost/core/demangle.hpp>

#include <algorithm>
#include <string>
#include <type_traits>

namespace quillcore::json_writer {

namespace {

template <typename T>
inline void WriteInteger(Output& out, T value) {
  // Signedness is that of T on the platform, so char and wchar_t may take either branch; widening
  // to 64 bits keeps the value in both.
  if constexpr (std::is_signed<T>::value) {
    out.WriteSigned(static_cast<std::int64_t>(value));
  } else {
    out.WriteUnsigned(static_cast<std::uint64_t>(value));
  }
}

// Any real in its shortest form of its own type, with a point or an exponent.
template <typename T>
inline void WriteReal(Output& out, T value) {
  // std::to_chars would give "inf" or "nan" here, which are not JSON numbers.
  if (!std::isfinite(value)) {
    out.WriteNotFinite(std::isnan(value), std::signbit(value));
    return;
  }
  char text[64];
  const std::to_chars_result result = std::to_chars(text, text + sizeof text, value);
  // 3.0f comes out of to_chars as "3" and is written as 3.0, so that it still reads as a real;
  // "0.5" and "1e+20" are left as they are.
  const bool isReal =
      std::find_if(text, result.ptr, [](char c) { return c == '.' || c == 'e'; }) != result.ptr;
  // The 2 is room for the ".0" that may follow, so one Reserve covers all the unchecked puts
  // below.
  out.Reserve(static_cast<std::size_t>(result.ptr - text) + 2);
  out.PutNarrowUnchecked(text, result.ptr);
  if (!isReal) {
    out.PutUnchecked(u'.');
    out.PutUnchecked(u'0');
  }
}

inline void WriteUTF8(Output& out, const std::string& text, const char* typeName) {
  WString units;
  // The whole text is converted before any of it is written, so a bad byte near its end leaves no
  // partial string in the output.
  if (!UTF8to16(text, units)) {
    ThrowWriterError(kNotUTF8Subcode,
                     "GetJSONString: a node of type ^1 holds bytes that are not UTF-8", typeName);
  }
  out.WriteString(units.data(), units.data() + units.size());
}

inline void WriteCString(Output& out, const char* text, const char* typeName) {
  if (text == nullptr) {
    ThrowWriterError(kNullTextSubcode, "GetJSONString: a node of type ^1 holds a null pointer",
                     typeName);
  }
  // The std::string made for this call ends at the first zero byte, and making it from a null
  // pointer is undefined, hence the test above.
  WriteUTF8(out, text, typeName);
}

}  // namespace

// `kind` must be the one found for this very node: unsafe_any_cast does not compare types, and a
// wrong kind would read the holder's bytes as another type.
void Output::WriteOtherKind(Kind kind, const boost::any& node) {
  switch (kind) {
    case Kind::kStdString: {
      // Up to the first zero unit, as the text reading rule takes it.
      const std::u16string& text = *boost::unsafe_any_cast<std::u16string>(&node);
      const char16_t* begin = text.c_str();
      WriteString(begin, begin + std::char_traits<char16_t>::length(begin));
      return;
    }
    case Kind::kChar:
      // Character types are written as numbers: 'A' becomes 65, not "A".
      WriteInteger(*this, *boost::unsafe_any_cast<char>(&node));
      return;
    case Kind::kSignedChar:
      WriteInteger(*this, *boost::unsafe_any_cast<signed char>(&node));
      return;
    case Kind::kUnsignedChar:
      WriteInteger(*this, *boost::unsafe_any_cast<unsigned char>(&node));
      return;
    case Kind::kShort:
      WriteInteger(*this, *boost::unsafe_any_cast<short>(&node));
      return;
    case Kind::kUnsignedShort:
      WriteInteger(*this, *boost::unsafe_any_cast<unsigned short>(&node));
      return;
    case Kind::kLongLong:
      WriteInteger(*this, *boost::unsafe_any_cast<long long>(&node));
      return;
    case Kind::kUnsignedLongLong:
      WriteInteger(*this, *boost::unsafe_any_cast<unsigned long long>(&node));
      return;
    case Kind::kWideChar:
      WriteInteger(*this, *boost::unsafe_any_cast<wchar_t>(&node));
      return;
    case Kind::kChar16:
      WriteInteger(*this, *boost::unsafe_any_cast<char16_t>(&node));
      return;
    case Kind::kChar32:
      WriteInteger(*this, *boost::unsafe_any_cast<char32_t>(&node));
      return;
    case Kind::kFloat:
      WriteReal(*this, *boost::unsafe_any_cast<float>(&node));
      return;
    case Kind::kLongDouble:
      WriteReal(*this, *boost::unsafe_any_cast<long double>(&node));
      return;
    case Kind::kUTF8String:
      WriteUTF8(*this, *boost::unsafe_any_cast<std::string>(&node), "std::string");
      return;
    case Kind::kConstCString:
      WriteCString(*this, *boost::unsafe_any_cast<const char*>(&node), "const char*");
      return;
    case Kind::kCString:
      // The cast has to name char*, the type the any holds; the pointer becomes const char* only
      // in the call.
      WriteCString(*this, *boost::unsafe_any_cast<char*>(&node), "char*");
      return;
    default:
      // kUnknown arrives here, and the message names the type in its demangled form.
      ThrowWriterError(kUnwritableKindSubcode,
                       "GetJSONString: a node holds a value of type ^1, which has no JSON form",
                       boost::core::demangle(node.type().name()));
  }
}

}  // namespace quillcore::json_writer
