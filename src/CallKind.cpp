/*
 * Gives the text name of a call kind, with "request" for a value that matches no enumerator.
 */
#include <quillmarshal/CallKind.h>

namespace quillmarshal {

const char* CallKindName(CallKind kind) {
  switch (kind) {
    case CallKind::kRequest:
      return "request";
    case CallKind::kExchange:
      return "exchange";
    case CallKind::kNotification:
      return "notification";
  }
  return "request";
}

}  // namespace quillmarshal
