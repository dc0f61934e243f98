#pragma once

#include "WireFormat.h"

#include <quillmarshal/Pusher.h>
#include <quillmarshal/RPCClient.h>
#include <quillmarshal/ValueTree.h>

#include <quilltransport/Session.h>
#include <quilltransport/TaskRunner.h>
#include <quilltransport/Warnings.h>

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace quillmarshal {

class BuiltinMethods;
class MethodMetricsTable;
class SessionCalls;
struct HookList;

// What a server's dispatch counts, for RPCServer::GetCounters. Any thread.
struct DispatchCounts {
  std::atomic<std::uint64_t> mBusyAnswers{0};  // calls refused with kErrorServerBusy
  std::atomic<std::uint64_t> mOutOfMemory{0};  // std::bad_alloc while a message was handled
};

// A server's settings for the dispatch of one message.
struct DispatchSettings {
  // Answer the library's failures of an exchange (RPCServer::SetAnswerFailedExchanges).
  bool mAnswerFailedExchanges = false;
  // The most calls a session may have in progress (SessionCalls::Begin); 0: no limit.
  std::size_t mMaxCalls = 0;
  DispatchCounts* mCounts = nullptr;  // counted into when set
  // The calls of registered methods are counted into it when set (built-ins are not).
  MethodMetricsTable* mMetrics = nullptr;
  // Run around every call when set (CallRecord.h), the built-ins' included.
  boost::shared_ptr<const HookList> mHooks;
  // Answers the requests to the built-in methods when set, before any handler.
  const BuiltinMethods* mBuiltins = nullptr;
  // The clock calls are timed on (its Now()); the steady clock when null.
  quilltransport::TaskRunner* mClock = nullptr;
  // When the message was received, on that clock.
  quilltransport::TaskRunner::Clock::time_point mReceived;
};

// The three delivery paths of a parsed message to its registered handler. With mMetrics or
// mHooks set, each call is followed by a CallRecord: the before-hooks run once the message
// was read and logged (a refusal is answered as a busy server's answer is, and a refused
// notification dropped), and the call's end is counted and told to the after-hooks, at once
// for what the library answers itself, and otherwise when the handler's answer ends the call. Each
// returns true when the handler operation was called and returned normally. Errors raised while
// reading "id", "xid", "method" or "params" are not caught: they reach the caller before anything
// is logged or answered, with one exception: std::bad_alloc once "id" or "xid" was read (see
// below). No lock is held while a handler runs.
//
// Out of memory: a std::bad_alloc raised while a request or exchange is dispatched, its
// handler included, is counted, warned (kOutOfMemory) and answered, unless the call had been
// answered (a request) or had ended (an exchange) already, with -10000 "Got std::exception
// 'std::bad_alloc'": a request under its "id", an exchange under its "xid" followed by the end
// marker, whatever mAnswerFailedExchanges says. Should that answer too run out of memory, it
// is sent once more without "originalRequest"; nothing raised escapes.

// A message with "id": answered through a Responder, or with the library's error answers. With
// `calls` (the session's calls in progress, may be empty) the Responder handed to the handler
// follows the request until it is answered (ServerCalls.h); a request past the session's
// mMaxCalls is answered kErrorServerBusy "Server busy" (with "originalRequest", as every
// request error is), warned (kServerBusy) and not handed to its handler.
bool DispatchRequest(const boost::shared_ptr<quilltransport::Session>& session,
                     const WString& ownerName, std::int64_t ownerID, const MessageText& text,
                     const Variant& message, const boost::shared_ptr<SessionCalls>& calls = {},
                     const DispatchSettings& settings = DispatchSettings());

// A message with "xid": handed to HandleExchange with `pusher`, whose table of calls (if any)
// follows the exchange from then on. The library's failures (no handler, a notification
// handler, another number of params, a handler that raised) are dropped, or, with
// mAnswerFailedExchanges, answered as the request path answers them, then ended with the end
// marker. An exchange past the session's mMaxCalls is always answered so, with
// kErrorServerBusy "Server busy", warned (kServerBusy) and not handed to its handler.
bool DispatchExchange(const boost::shared_ptr<quilltransport::Session>& session,
                      const boost::shared_ptr<Pusher>& pusher, const WString& ownerName,
                      std::int64_t ownerID, const MessageText& text, const Variant& message,
                      const DispatchSettings& settings = DispatchSettings());

// The out-of-memory handling above for a parsed message that ran out of memory before its
// dispatch path took it: a request or exchange is answered (as far as memory allows), anything
// else dropped; counted into `counts` (may be null) and warned either way. Raises only what
// reading "id" or "xid" raises.
void AnswerOutOfMemory(const boost::shared_ptr<quilltransport::Session>& session,
                       const WString& ownerName, std::int64_t ownerID, const MessageText& text,
                       const Variant& message, DispatchCounts* counts);

// A notification (or a push received by a client): never answered.
bool DispatchNotification(const boost::shared_ptr<quilltransport::Session>& session,
                          const WString& ownerName, std::int64_t ownerID, const MessageText& text,
                          const Variant& message,
                          const DispatchSettings& settings = DispatchSettings());

// Reports a warning (quilltransport/Warnings.h) about a server session: "SPEC session ID:
// reason". Never throws, also when the line cannot be made for want of memory.
void WarnAboutSession(quilltransport::WarningKind kind,
                      const boost::shared_ptr<quilltransport::Session>& session,
                      const std::string& reason) noexcept;

// A pending request's callbacks, result first.
typedef std::pair<RPCClient::ResultCallback, RPCClient::ErrorCallback> PendingRequest;
// A pending exchange's callbacks, result first.
typedef std::pair<RPCClient::ExchangeResultCallback, RPCClient::ExchangeErrorCallback>
    PendingExchange;

// What an answer delivers: "result", or the code and the message text of "error" (the
// original request appended for codes -10004 to -10000). Reading it raises the value tree's
// type error for a "code", "message" or "originalRequest" of the wrong kind, so a client reads
// it before it takes the pending entry, and a malformed answer leaves the entry pending.
struct AnswerContent {
  bool mIsResult = false;
  Variant mResult;
  std::int32_t mCode = 0;
  WString mMessage;
};
AnswerContent ReadAnswerContent(const Variant& answer);

// Calls the result callback with the result, or the error callback with code and message;
// an empty callback is skipped.
void DeliverAnswer(const AnswerContent& content, const PendingRequest& callbacks);
void DeliverExchangeAnswer(std::int64_t xid, const AnswerContent& content,
                           const PendingExchange& callbacks);

// ReadAnswerContent, then delivery. Always true.
bool DispatchResponse(const Variant& answer, const PendingRequest& callbacks);
bool DispatchExchangeResponse(std::int64_t xid, const Variant& answer,
                              const PendingExchange& callbacks);

}  // namespace quillmarshal
