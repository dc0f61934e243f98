#pragma once

// Value trees built by hand, for the messages, results and written texts of the tests.

#include <quillcore/Serialization.h>
#include <quillcore/Variant.h>
#include <quillcore/WString.h>

#include <boost/any.hpp>
#include <boost/make_shared.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

namespace quilltest {

using quillcore::Variant;

inline Variant Node(boost::any value) { return boost::make_shared<boost::any>(std::move(value)); }
inline Variant Int(std::int64_t value) { return Node(value); }
inline Variant Unsigned(std::uint64_t value) { return Node(value); }
inline Variant Text(const char16_t* value) { return Node(quillcore::WString(value)); }
inline Variant Null() { return Node(boost::any()); }

// An object of ASCII member names.
inline Variant Obj(std::initializer_list<std::pair<const char*, Variant>> members) {
  Variant object = Node(quillcore::Object());
  for (const auto& member : members) quillcore::AddToObject(*object, member.first, member.second);
  return object;
}

// An object of any member names; a later duplicate name replaces the earlier member.
inline Variant ObjectNode(std::vector<std::pair<quillcore::WString, Variant>> members) {
  quillcore::Object object;
  for (auto& member : members) object[member.first] = member.second;
  return Node(object);
}

inline Variant Arr(std::vector<Variant> elements) {
  return Node(quillcore::Array(elements.begin(), elements.end()));
}

// `count` integer params 1, 2, ...
inline Variant Params(int count) {
  quillcore::Array params;
  for (int i = 1; i <= count; ++i) params.push_back(Int(i));
  return Node(params);
}

// An object {"method": method, "params": params}, as a client sends it.
inline Variant Message(const char* method, quillcore::Array params) {
  const Variant message = Node(quillcore::Object());
  quillcore::AddToObject(*message, "method", boost::any(quillcore::AsciiToUTF16(method)));
  quillcore::AddToObject(*message, "params", boost::any(std::move(params)));
  return message;
}

// An answer {idKey: id, "error": error} to request `id` (`idKey` "id") or exchange `id`
// ("xid"), as a server sends it.
inline Variant ErrorAnswer(const char* idKey, std::int64_t id, const Variant& error) {
  return Obj({{idKey, Int(id)}, {"error", error}});
}

// An answer {idKey: id, "result": result}, likewise.
inline Variant ResultAnswer(const char* idKey, std::int64_t id, const Variant& result) {
  return Obj({{idKey, Int(id)}, {"result", result}});
}

// An integer node as the library reads ids and codes: an unsigned one bit for bit; nothing
// for any other kind.
inline std::optional<std::int64_t> IntegerOf(const boost::any& node) {
  if (const auto* value = boost::any_cast<std::uint64_t>(&node)) {
    return static_cast<std::int64_t>(*value);
  }
  if (const auto* value = boost::any_cast<std::int64_t>(&node)) return *value;
  return std::nullopt;
}

// True when `node` holds the integer `expected`, read as the library reads integers.
inline bool HoldsInteger(const Variant& node, std::int64_t expected) {
  return node && IntegerOf(*node) == expected;
}

// A text of the given UTF-16 units, which may be zero or unpaired surrogates.
inline quillcore::WString UnitText(std::initializer_list<char16_t> units) {
  return quillcore::WString(units.begin(), units.end());
}

}  // namespace quilltest
