/*
 * Maps a C++ type, at compile time, to the JSON type name that the typed handlers put into a
 * MethodDescription. JSONTypeNameOf strips references and cv-qualifiers and then selects a
 * JSONTypeName specialisation, while AnswerTypeName first unwraps a Reply or Stream. The names are
 * string literals, so the returned pointers need no owner and stay valid. Nothing here converts a
 * value, so a type given its own Converter also needs a specialisation here to read as something
 * other than "any".
 */
#pragma once

#include <quillmarshal/ValueTree.h>
#include <quillmarshal/convert/Structs.h>

#include <array>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillmarshal {

// Declarations suffice here, since the specialisations below match only the template argument and
// need no complete type.
template <typename R>
class Reply;
template <typename T>
class Stream;

namespace detail {

/// The JSON type a converted C++ type travels as (Convert.h), for MethodDescription: "null",
/// "boolean", "number", "string", "array", "object", or "any" for a Variant and for types of
/// the application's own conversions. A std::optional<T> is T's type (or null).
template <typename T, typename Enable = void>
struct JSONTypeName {
  static const char* Get() { return "any"; }
};

// Decay turns const std::string& into std::string and a const char[6] into const char*, so both
// give "string".
template <typename T>
const char* JSONTypeNameOf() {
  return JSONTypeName<std::decay_t<T>>::Get();
}

// Matches the null that MethodHandler sends after a void callable returns.
template <>
struct JSONTypeName<void> {
  static const char* Get() { return "null"; }
};
template <>
struct JSONTypeName<std::nullptr_t> {
  static const char* Get() { return "null"; }
};
template <>
struct JSONTypeName<bool> {
  static const char* Get() { return "boolean"; }
};
template <typename T>
struct JSONTypeName<T, std::enable_if_t<(std::is_arithmetic<T>::value || std::is_enum<T>::value) &&
                                        !std::is_same<T, bool>::value>> {
  static const char* Get() { return "number"; }
};

struct JSONString {
  static const char* Get() { return "string"; }
};
template <>
struct JSONTypeName<std::string> : JSONString {};
template <>
struct JSONTypeName<WString> : JSONString {};
template <>
struct JSONTypeName<std::u16string> : JSONString {};
template <>
struct JSONTypeName<const char*> : JSONString {};
template <>
struct JSONTypeName<char*> : JSONString {};

struct JSONArray {
  static const char* Get() { return "array"; }
};
template <typename T, typename A>
struct JSONTypeName<std::vector<T, A>> : JSONArray {};
template <typename T, typename A>
struct JSONTypeName<std::deque<T, A>> : JSONArray {};
template <typename T, std::size_t N>
struct JSONTypeName<std::array<T, N>> : JSONArray {};
template <typename... T>
struct JSONTypeName<std::tuple<T...>> : JSONArray {};
template <typename F, typename S>
struct JSONTypeName<std::pair<F, S>> : JSONArray {};

struct JSONObject {
  static const char* Get() { return "object"; }
};
template <typename K, typename T, typename C, typename A>
struct JSONTypeName<std::map<K, T, C, A>> : JSONObject {};
template <typename K, typename T, typename H, typename E, typename A>
struct JSONTypeName<std::unordered_map<K, T, H, E, A>> : JSONObject {};
// The struct must be adapted before its name is first requested, or the primary template answers
// "any".
template <typename T>
struct JSONTypeName<T, std::enable_if_t<IsAdaptedStruct<T>::value>> : JSONObject {};

// Nested optionals unwrap in turn: std::optional<std::optional<int>> gives "number".
template <typename T>
struct JSONTypeName<std::optional<T>> {
  static const char* Get() { return JSONTypeNameOf<T>(); }
};

/// What a typed method answers: Reply<R> and Stream<T> carry R and T.
template <typename T>
struct AnswerTypeName {
  static const char* Get() { return JSONTypeNameOf<T>(); }
};
// Matches the bare type only, so callers decay first; Reply<void> gives "null".
template <typename R>
struct AnswerTypeName<Reply<R>> {
  static const char* Get() { return JSONTypeNameOf<R>(); }
};
template <typename T>
struct AnswerTypeName<Stream<T>> {
  static const char* Get() { return JSONTypeNameOf<T>(); }
};

}  // namespace detail
}  // namespace quillmarshal
