/*
 * Funnels whole strings into the pointer-range ParseJSON, converting UTF-8 to UTF-16 first.
 */
#include <quillmarshal/JSON.h>

#include "JSONReader.h"

#include <quillcore/WString.h>

#include <boost/any.hpp>
#include <boost/make_shared.hpp>

namespace quillmarshal {

Variant ParseJSON(const WString& text) { return ParseJSON(text.data(), text.data() + text.size()); }

Variant ParseJSON(const std::string& utf8) {
  WString text;
  // Failed conversion gives a non-null pointer to an empty boost::any, without parsing.
  if (!quillcore::UTF8to16(utf8, text)) return boost::make_shared<boost::any>();
  return ParseJSON(text);
}

}  // namespace quillmarshal
