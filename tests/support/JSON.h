#pragma once

// JSON text and value trees, both ways, for writing expected messages as literals.

#include "JSONReader.h"
#include "support/TestTransport.h"

#include <quillmarshal/ValueTree.h>

#include <quillcore/Serialization.h>
#include <quillcore/WString.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace quilltest {

// `utf8` as UTF-16.
inline quillmarshal::WString Wide(const std::string& utf8) {
  quillmarshal::WString wide;
  quillcore::UTF8to16(utf8, wide);
  return wide;
}

// The tree of a JSON text; an empty handle when the text is not one JSON object.
inline quillmarshal::Variant JSON(const std::string& utf8) {
  const quillmarshal::WString text = Wide(utf8);
  return quillmarshal::ParseJSON(text.cbegin(), text.cend());
}

// The written form of a tree, as UTF-8.
inline std::string JSONText(const quillmarshal::Variant& node) {
  return quillcore::UTF16to8(quillcore::GetJSONString(node));
}

// Sent message `index` of `session` as a tree.
inline quillmarshal::Variant Sent(TestSession& session, std::size_t index) {
  return JSON(session.SentText(index));
}

// Replaces every "$name" in `text` by `value`.
inline std::string Fill(std::string text, const std::string& name, std::int64_t value) {
  const std::string key = "$" + name;
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), std::to_string(value));
  }
  return text;
}

}  // namespace quilltest
