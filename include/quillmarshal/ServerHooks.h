#pragma once

#include <quillmarshal/CallKind.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quillmarshal {

/// The call a server hook is told about (RPCServer::AddHook).
struct DispatchedCall {
  CallKind mKind = CallKind::kRequest;
  std::string mMethod;   ///< UTF-8, as received (also for methods nobody registered)
  std::int64_t mID = 0;  ///< the request's "id", the exchange's "xid"; 0 for a notification
  std::uint64_t mSessionID = 0;
};

/// How a call ended.
enum class CallEnd {
  kAnswered,    ///< a request's result was sent; an exchange ended without an error answer; a
                ///< notification's handler returned
  kFailed,      ///< an error was answered (for an exchange: the last it answered before it
                ///< ended), mCode; a notification the library dropped or whose handler raised
  kCancelled,   ///< the client cancelled it (-10006), its deadline passed (-10005) or its
                ///< session closed (-10001), mCode
  kUnanswered,  ///< every copy of a request's Responder was released without an answer
};

struct CallOutcome {
  CallEnd mEnd = CallEnd::kAnswered;
  std::int32_t mCode = 0;  ///< the error code for kFailed and kCancelled, 0 otherwise
  /// From the receipt of the message to the answer (for an exchange: to its end), on the clock
  /// of the session's task runner.
  std::chrono::microseconds mDuration{0};
};

/// A before-hook's refusal: the call is answered with this error instead of reaching its
/// handler (a request under its "id"; an exchange under its "xid", then ended; a notification
/// is dropped).
struct HookRefusal {
  std::int32_t mCode = 0;
  std::string mMessage;  ///< UTF-8
};

/// A pair of callbacks around every call a server dispatches: requests, exchanges and
/// notifications, to registered methods, to unknown ones and to the built-in methods alike
/// (not the cancellation notification "rpc.cancel", which the server handles itself).
/// Either may be empty.
///
/// Threads: mBefore runs on the transport thread that delivered the message, after the
///   message was read and logged and before anything else (the lookup of the handler, the
///   library's checks, the handler itself). mAfter runs once per call whose before-hooks ran, on
///   the thread that ended it: the one that answered (a deferred answer may come from any
///   thread), that cancelled it, the task runner's at a deadline, the one that closed the
///   session. Several calls run them concurrently; no library lock is held.
/// Throwing: a before-hook that throws refuses the call with -10000 "Got std::exception
///   '<what()>'" (or "Got unknown exception"); an after-hook that throws is ignored (the other
///   hooks still run).
struct ServerHook {
  /// Empty result: the call goes on. The first refusal wins; the later before-hooks do not run,
  /// and the after-hooks see the call end kFailed with the refusal's code.
  std::function<std::optional<HookRefusal>(const DispatchedCall&)> mBefore;
  std::function<void(const DispatchedCall&, const CallOutcome&)> mAfter;
};

}  // namespace quillmarshal
