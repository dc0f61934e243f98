#include "JSONText.h"

#include "UsageError.h"

#include <quillmarshal/JSON.h>

#include <cctype>
#include <cstddef>

namespace quillrpc {

using quillmarshal::Array;
using quillmarshal::Object;
using quillmarshal::Variant;
using quillmarshal::WString;

namespace {

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// True when `text` is, apart from surrounding whitespace, one bracketed value: its first '['
// is closed by its last ']' outside every string. This keeps text such as `[1], "x": 2` from
// adding members to the object that the reader is given.
bool IsOneBracketedValue(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i == text.size() || text[i] != '[') return false;
  int depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) break;
    }
  }
  if (i == text.size()) return false;
  for (++i; i < text.size(); ++i) {
    if (!IsSpace(text[i])) return false;
  }
  return true;
}

}  // namespace

Variant ParseArrayText(const std::string& text) {
  const std::string problem = "PARAMS '" + text + "' ";
  WString wide;
  if (!quillcore::UTF8to16(text, wide)) throw UsageError(problem + "is not UTF-8 text");
  if (!IsOneBracketedValue(text)) throw UsageError(problem + "is not one JSON array");
  // The reader takes only objects: read the array as the member of one.
  const WString wrapped = u"{\"p\":" + wide + u"}";
  const Variant parsed = quillmarshal::ParseJSON(wrapped);
  const Variant params = quillcore::GetVariantInObject(parsed, "p");
  if (!params || boost::any_cast<Array>(params.get()) == nullptr) {
    throw UsageError(problem + "is not one JSON array");
  }
  return params;
}

std::string ToJSONText(const Variant& node) {
  return quillcore::UTF16to8(quillmarshal::GetJSONString(node));
}

std::string ToJSONText(const Array& array) {
  return quillcore::UTF16to8(quillmarshal::GetJSONString(boost::any(array)));
}

WString MethodName(const std::string& text) {
  WString wide;
  if (!quillcore::UTF8to16(text, wide)) throw UsageError("METHOD '" + text + "' is not UTF-8");
  return wide;
}

Variant BuildMessage(const WString& method, const Variant& params) {
  Variant message(new boost::any(Object()));
  quillcore::AddToObject(*message, "method", boost::any(method));
  quillcore::AddToObject(*message, "params", params);
  return message;
}

}  // namespace quillrpc
