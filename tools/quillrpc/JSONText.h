#pragma once

#include <quillmarshal/ValueTree.h>

#include <string>

namespace quillrpc {

// Reads UTF-8 text holding one JSON array (the PARAMS of a command line) with the library's
// reader into a node holding an Array. Throws UsageError when it is not exactly one array of
// strict JSON (CheckJSONArrayText), with numbers that fit, or is past the reader's limits; the
// message names `source` (e.g. "PARAMS"), the place (line, column, a short excerpt) and the
// reason.
quillmarshal::Variant ParseArrayText(const std::string& text, const std::string& source = "PARAMS");

// The tree as compact JSON text in UTF-8.
std::string ToJSONText(const quillmarshal::Variant& node);
std::string ToJSONText(const quillmarshal::Array& array);

// A method name given in UTF-8, as the library holds it; throws UsageError when it is not
// UTF-8.
quillmarshal::WString MethodName(const std::string& text);

// A fresh {"method": method, "params": params}; `params` is shared, not copied.
quillmarshal::Variant BuildMessage(const quillmarshal::WString& method,
                                   const quillmarshal::Variant& params);

}  // namespace quillrpc
