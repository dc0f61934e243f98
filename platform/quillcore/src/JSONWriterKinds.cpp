/*
 * Finds the Kind of a type by comparing its type_info with one known type after another.
 * KindTable::Learn calls it for a name address that a lookup did not find, and
 * Output::WriteOtherKind later relies on the answer to read the value without a type check.
 */
#include "JSONWriterKinds.h"

#include <quillcore/Variant.h>

#include <cstdint>
#include <string>

namespace quillcore::json_writer {

Kind KindOf(const std::type_info& type) {
  if (type == typeid(WString)) return Kind::kString;
  if (type == typeid(std::uint64_t)) return Kind::kUnsigned64;
  if (type == typeid(Object)) return Kind::kObject;
  if (type == typeid(double)) return Kind::kDouble;
  if (type == typeid(Array)) return Kind::kArray;
  if (type == typeid(std::int64_t)) return Kind::kSigned64;
  if (type == typeid(bool)) return Kind::kBool;
  if (type == typeid(std::u16string)) return Kind::kStdString;
  if (type == typeid(std::int32_t)) return Kind::kSigned32;
  if (type == typeid(std::uint32_t)) return Kind::kUnsigned32;
  if (type == typeid(std::string)) return Kind::kUTF8String;
  if (type == typeid(const char*)) return Kind::kConstCString;
  if (type == typeid(char*)) return Kind::kCString;
  if (type == typeid(float)) return Kind::kFloat;
  if (type == typeid(long double)) return Kind::kLongDouble;
  if (type == typeid(char)) return Kind::kChar;
  if (type == typeid(signed char)) return Kind::kSignedChar;
  if (type == typeid(unsigned char)) return Kind::kUnsignedChar;
  if (type == typeid(short)) return Kind::kShort;
  if (type == typeid(unsigned short)) return Kind::kUnsignedShort;
  // On a platform where std::int64_t is long long, the earlier test has already taken the type as
  // kSigned64; this one matches only where the two are distinct types.
  if (type == typeid(long long)) return Kind::kLongLong;
  if (type == typeid(unsigned long long)) return Kind::kUnsignedLongLong;
  if (type == typeid(wchar_t)) return Kind::kWideChar;
  if (type == typeid(char16_t)) return Kind::kChar16;
  if (type == typeid(char32_t)) return Kind::kChar32;
  // Also the answer for void, the type of an empty any, which LevelWriter::CachedKindOf therefore
  // reports as kNull before it looks a type up.
  return Kind::kUnknown;
}

}  // namespace quillcore::json_writer
