#pragma once

#include "DispatchMessage.h"

#include <quillmarshal/RPCClient.h>
#include <quillmarshal/ValueTree.h>
#include <quillmarshal/detail/TypedCalls.h>

#include <cstdint>
#include <memory>
#include <string>

namespace quillmarshal {

// The error callback that the typed client stores in an RPCClient, for a request or an
// exchange, in place of a plain one. The client's answer routing recognises it
// (DeliverTypedError below) and hands it an error answer's members apart: the message and the
// original request, both with the server's escaping undone, instead of the one text that it
// gives plain callbacks. The ends that the client reports itself (-10001, -10005, -10006)
// arrive through the plain call operators, with the text as given, and go to `onLocalEnd`
// when there is one (a subscription, for which they are the last callback), otherwise to
// `onError`. Either way the application's handler gets an RPCError; what it throws is caught
// and traced.
//
// Owns: the handlers, shared by the copies (RPCClient's callbacks copy their functors).
// Threads: called on the thread that delivers the answer or ends the request; the handlers
//   must tolerate that.
class TypedErrorCallback {
 public:
  TypedErrorCallback(detail::ErrorHandler onError, std::string method,
                     detail::ErrorHandler onLocalEnd = detail::ErrorHandler());

  void operator()(std::int32_t code, const WString& message) const;
  void operator()(std::int64_t xid, std::int32_t code, const WString& message) const;

  // The members of an error answer as read: "message" after EscapeJSONText, "originalRequest"
  // after EscapeQuotes and EscapeJSONText (empty when absent or not read).
  void DeliverAnswer(std::int32_t code, const WString& message,
                     const WString& originalRequest) const;

 private:
  struct Target {
    detail::ErrorHandler mOnError;
    detail::ErrorHandler mOnLocalEnd;  // mOnError when empty
    std::string mMethod;
  };

  std::shared_ptr<const Target> mTarget;  // one allocation for all
};

// When `answer` is an error (as `content`, its ReadAnswerContent, says) and `onError` holds a
// TypedErrorCallback, hands that the answer's members and returns true; otherwise calls
// nothing and returns false, so the plain delivery follows. The members it reads are those
// ReadAnswerContent read, so it raises nothing that reading `content` did not.
bool DeliverTypedError(const Variant& answer, const AnswerContent& content,
                       const RPCClient::ErrorCallback& onError);
bool DeliverTypedError(const Variant& answer, const AnswerContent& content,
                       const RPCClient::ExchangeErrorCallback& onError);

}  // namespace quillmarshal
