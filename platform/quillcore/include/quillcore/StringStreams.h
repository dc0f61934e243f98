#pragma once

#include <quillcore/Export.h>
#include <quillcore/WString.h>

#include <sstream>

namespace quillcore {

/// A string stream over UTF-8 text that writes a bool as the word "true" or "false".
class QUILLCORE_EXPORT oUTF8StringStream : public std::ostringstream {
 public:
  oUTF8StringStream();
};

/// A string stream over UTF-8 text that reads a bool from the word "true" or "false". Any
/// other text fails the read, which fail() then reports.
class QUILLCORE_EXPORT iUTF8StringStream : public std::istringstream {
 public:
  explicit iUTF8StringStream(const UTF8String& text);

  using std::istringstream::operator>>;
  /// Reads one whitespace-delimited word; only "true" and "false" succeed, so "1", "TRUE"
  /// and "truex" set failbit and leave `value` unchanged.
  iUTF8StringStream& operator>>(bool& value);
};

}  // namespace quillcore
