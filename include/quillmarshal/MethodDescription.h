#pragma once

#include <quillmarshal/CallKind.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quillmarshal {

/// What a registered method says of itself (MessageHandlerBase::Describe), for the server's
/// "rpc.methods". A plain value.
struct MethodDescription {
  /// kRequest for a handler that serves requests (and exchanges), kExchange for one that serves
  /// exchanges only, kNotification for a notification handler.
  CallKind mKind = CallKind::kRequest;
  /// The number of params it takes; -1 when the handler does not say.
  std::int64_t mParameterCount = -1;
  /// Typed registrations only (mTyped): the JSON type of each parameter and of the result, one
  /// of "null", "boolean", "number", "string", "array", "object" and "any" (a result of void is
  /// "null"; a Stream's result is the type of its items).
  bool mTyped = false;
  std::vector<std::string> mParameterTypes;
  std::string mResultType;
};

}  // namespace quillmarshal
