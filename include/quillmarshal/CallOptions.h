#pragma once

#include <chrono>
#include <optional>

namespace quillmarshal {

/// How one request or exchange is sent, for the RPCClient members and typed calls that take it:
///   client.SendRequest(message, onResult, onError, CallOptions{std::chrono::seconds(2)});
///
/// A deadline counts from the moment the call is sent. When it passes before the call has
/// ended, the client ends the call with kErrorDeadlineExceeded (-10005) "RPC deadline exceeded"
/// through its error callback, on the client's task runner thread. The message carries the time
/// left as "rpc.timeout" (whole milliseconds), so that the server can give up on it too.
/// Plain data: copy it freely, from any thread.
struct CallOptions {
  /// Empty: the client's default deadline (RPCClient::SetDefaultDeadline), none when that is
  /// empty too. Zero or less: the call expires as soon as the task runner gets to it.
  std::optional<std::chrono::milliseconds> mDeadline;
};

}  // namespace quillmarshal
