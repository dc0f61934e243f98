#pragma once

#include <quillmarshal/Pusher.h>
#include <quillmarshal/RPCClient.h>
#include <quillmarshal/ValueTree.h>

#include <quilltransport/Session.h>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <utility>

namespace quillmarshal {

class SessionCalls;

// The three delivery paths of a parsed message to its registered handler. Each returns true
// when the handler operation was called and returned normally. Errors raised while reading
// "id", "xid", "method" or "params" are not caught: they reach the caller before anything is
// logged or answered. No lock is held while a handler runs.

// A message with "id": answered through a Responder, or with the library's error answers. With
// `calls` (the session's calls in progress, may be empty) the Responder handed to the handler
// follows the request until it is answered (ServerCalls.h).
bool DispatchRequest(const boost::shared_ptr<quilltransport::Session>& session,
                     const WString& ownerName, std::int64_t ownerID, const WString& text,
                     const Variant& message, const boost::shared_ptr<SessionCalls>& calls = {});

// A message with "xid": handed to HandleExchange with `pusher`, whose table of calls (if any)
// follows the exchange from then on. The library's failures (no handler, a notification
// handler, another number of params, a handler that raised) are dropped, or, with
// `answerFailures`, answered as the request path answers them, then ended with the end marker.
bool DispatchExchange(const boost::shared_ptr<quilltransport::Session>& session,
                      boost::shared_ptr<Pusher> pusher, const WString& ownerName,
                      std::int64_t ownerID, const WString& text, const Variant& message,
                      bool answerFailures = false);

// A notification (or a push received by a client): never answered.
bool DispatchNotification(const boost::shared_ptr<quilltransport::Session>& session,
                          const WString& ownerName, std::int64_t ownerID, const WString& text,
                          const Variant& message);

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
