/*
 * Builds escaped copies of UTF-16 text; only EscapeJSONText doubles backslashes and stops at a
 * zero unit.
 */
#include "Escaping.h"

namespace quillmarshal {

WString EscapeJSONText(const WString& text) {
  WString escaped;
  escaped.reserve(text.size() + text.size() / 5);  // room for a few escapes
  for (const char16_t unit : text) {
    if (unit == u'\0') break;
    if (unit == u'\\' || unit == u'"') escaped.push_back(u'\\');
    escaped.push_back(unit);
  }
  return escaped;
}

WString EscapeQuotes(const WString& text) {
  WString escaped(text);
  // Resuming at + 2 passes the inserted backslash and the shifted quote, which would otherwise
  // match forever: a quote at 1 moves to 2, search continues at 3.
  for (WString::size_type at = escaped.find(u'"'); at != WString::npos;
       at = escaped.find(u'"', at + 2)) {
    escaped.insert(at, 1, u'\\');
  }
  return escaped;
}

}  // namespace quillmarshal
