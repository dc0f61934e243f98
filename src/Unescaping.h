#pragma once

#include <quillmarshal/ValueTree.h>

namespace quillmarshal {

// The inverses of the two escapes of Escaping.h, for the typed client, which reports an error
// answer's texts as the server's handler gave them:
//   UnescapeQuotes(UnescapeJSONText(EscapeJSONText(EscapeQuotes(text)))) == text
//   UnescapeJSONText(EscapeJSONText(text)) == text
// for every text without a zero unit (the escape stops at the first one).

// A backslash and the unit after it become that unit; a backslash at the very end stays.
WString UnescapeJSONText(const WString& text);

// Drops the backslash before every double quote; nothing else changes.
WString UnescapeQuotes(const WString& text);

}  // namespace quillmarshal
