#pragma once

#include <quillmarshal/Pusher.h>
#include <quillmarshal/RPCClient.h>
#include <quillmarshal/ValueTree.h>

#include <quilltransport/Session.h>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <utility>

namespace quillmarshal {

// The three delivery paths of a parsed message to its registered handler. Each returns true
// when the handler operation was called and returned normally. Errors raised while reading
// "id", "xid", "method" or "params" are not caught: they reach the caller before anything is
// logged or answered. No lock is held while a handler runs.

// A message with "id": answered through a Responder, or with the library's error answers.
bool DispatchRequest(const boost::shared_ptr<quilltransport::Session>& session,
                     const WString& ownerName, std::int64_t ownerID, const WString& text,
                     const Variant& message);

// A message with "xid": handed to HandleExchange with `pusher`; never answered by the library.
bool DispatchExchange(const boost::shared_ptr<quilltransport::Session>& session,
                      boost::shared_ptr<Pusher> pusher, const WString& ownerName,
                      std::int64_t ownerID, const WString& text, const Variant& message);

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
