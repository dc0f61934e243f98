/*
 * Splits a --push value into a handler name and a parameter count, and prints pushes as they are
 * delivered.
 */
#include "PushOption.h"

#include "JSONText.h"
#include "ToolOutput.h"
#include "UsageError.h"

namespace quillrpc {

PushOption ParsePushOption(const std::string& text) {
  const std::string problem = "--push '" + text + "' ";
  // The last colon separates, so "a:b:3" gives the name "a:b" and the count 3.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) throw UsageError(problem + "is not NAME:N");
  const std::string count = text.substr(colon + 1);
  // At most four digits get through, so stoul below can neither throw nor overflow; "0042" reads
  // as 42.
  if (count.empty() || count.size() > 4 ||
      count.find_first_not_of("0123456789") != std::string::npos) {
    throw UsageError(problem + "needs a parameter count N from 0 to 9999");
  }
  const std::string name = text.substr(0, colon);
  for (char c : name) {
    // The registrar keys handlers by ASCII names.
    if (c <= ' ' || c > '~') throw UsageError(problem + "needs a NAME of printable ASCII");
  }
  return PushOption{name, static_cast<std::uint32_t>(std::stoul(count))};
}

void PrintPush(const std::string& name, const quillmarshal::Array& params) {
  PrintLine("push " + name + " " + ToJSONText(params));
}

}  // namespace quillrpc
