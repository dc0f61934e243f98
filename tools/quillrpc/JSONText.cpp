/*
 * Converts between the tool's UTF-8 text and the library's UTF-16 value trees, and builds the
 * messages to send. Text that cannot be converted or read ends in a UsageError.
 */
#include "JSONText.h"

#include "JSONTextCheck.h"
#include "UsageError.h"

#include <quillmarshal/JSON.h>

namespace quillrpc {

using quillmarshal::Array;
using quillmarshal::Object;
using quillmarshal::Variant;
using quillmarshal::WString;

Variant ParseArrayText(const std::string& text, const std::string& source) {
  JSONTextProblem problem;
  // Must come before the wrapping below: [1],"q":2 is no array, yet wrapped it would become the
  // valid object {"p":[1],"q":2} and pass as [1].
  if (!CheckJSONArrayText(text, problem)) {
    throw UsageError(source + " is not one JSON array: at " +
                     DescribeJSONTextPlace(text, problem.mOffset) + ": " + problem.mReason);
  }
  WString wide;
  if (!quillcore::UTF8to16(text, wide)) throw UsageError(source + " is not UTF-8 text");
  // The reader takes only objects: read the array as the member of one.
  const WString wrapped = u"{\"p\":" + wide + u"}";
  const Variant parsed = quillmarshal::ParseJSON(wrapped);
  const Variant params = quillcore::GetVariantInObject(parsed, "p");
  // The syntax has already been checked, so a missing array here is put down to the reader's
  // limits.
  if (!params || boost::any_cast<Array>(params.get()) == nullptr) {
    throw UsageError(source + " is past the reader's limits (nesting, nodes or size)");
  }
  return params;
}

std::string ToJSONText(const Variant& node) {
  return quillcore::UTF16to8(quillmarshal::GetJSONString(node));
}

// boost::any takes a copy of the array, so the caller's stays untouched.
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
