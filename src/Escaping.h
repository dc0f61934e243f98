#pragma once

#include <quillmarshal/ValueTree.h>

namespace quillmarshal {

// The escaping the library applies itself to the two strings of an error object ("message"
// and "originalRequest") before they enter the tree; every other string is left to the
// writer.

// Walks the units up to the first zero unit: a backslash becomes two backslashes, a double
// quote becomes a backslash and the double quote, every other unit is copied.
WString EscapeJSONText(const WString& text);

// Puts a backslash before every double quote; nothing else changes.
WString EscapeQuotes(const WString& text);

}  // namespace quillmarshal
