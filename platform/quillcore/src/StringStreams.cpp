/*
 * String streams that spell bools as the words true and false, with a bool extraction that reads
 * one whitespace-delimited word.
 */
#include <quillcore/StringStreams.h>

namespace quillcore {

oUTF8StringStream::oUTF8StringStream() { setf(std::ios_base::boolalpha); }

iUTF8StringStream::iUTF8StringStream(const UTF8String& text) : std::istringstream(text) {
  setf(std::ios_base::boolalpha);
}

iUTF8StringStream& iUTF8StringStream::operator>>(bool& value) {
  std::string word;
  static_cast<std::istream&>(*this) >> word;
  if (fail()) return *this;
  if (word == "true") {
    value = true;
  } else if (word == "false") {
    value = false;
  } else {
    // `value` stays untouched for other words, such as "1" or "True".
    setstate(std::ios_base::failbit);
  }
  return *this;
}

}  // namespace quillcore
