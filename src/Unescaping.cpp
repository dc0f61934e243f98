/*
 * Undoes the two escapes in one pass each, with the output never longer than the input.
 */
#include "Unescaping.h"

namespace quillmarshal {

WString UnescapeJSONText(const WString& text) {
  WString unescaped;
  unescaped.reserve(text.size());
  for (WString::size_type at = 0; at < text.size(); ++at) {
    // Skipping here consumes the pair whole, so in \\" the second backslash does not go on to
    // escape the quote.
    if (text[at] == u'\\' && at + 1 < text.size()) ++at;
    unescaped.push_back(text[at]);
  }
  return unescaped;
}

WString UnescapeQuotes(const WString& text) {
  WString unescaped;
  unescaped.reserve(text.size());
  for (WString::size_type at = 0; at < text.size(); ++at) {
    if (text[at] == u'\\' && at + 1 < text.size() && text[at + 1] == u'"') continue;
    unescaped.push_back(text[at]);
  }
  return unescaped;
}

}  // namespace quillmarshal
