#pragma once

#include <quillmarshal/Convert.h>
#include <quillmarshal/ErrorCodes.h>
#include <quillmarshal/ValueTree.h>
#include <quillmarshal/detail/ReplyChannel.h>
#include <quillmarshal/detail/TypedAnswers.h>

#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

namespace quillmarshal {

namespace detail {
template <typename F>
class MethodHandler;
}  // namespace detail

// The answer of one call of a deferred typed method, the callable's first parameter:
//   RegisterMethod("lookup", [](Reply<Entry> reply, std::string key) { ... reply.Send(entry); });
// Made by the typed layer for a request (it wraps a copy of the request's Responder) or, when
// the method is called as an exchange, for that exchange (the Pusher and the xid); copy it to
// answer later, from any thread.
//
// Answer once, through any copy: Send or Fail. A second answer of a request raises
// quillcore::Error (the Responder's contract check) and sends nothing; a second answer of an
// exchange is dropped. A call that is never answered stays unanswered: the peer's client ends
// it locally when its session ends.
//
// Owns: the copy of the Responder, shared by the copies of the Reply (it keeps the session
// alive), or the Pusher. Threads: any, but one call must not be answered from two threads at
// once. No lock.
template <typename R>
class Reply {
  static_assert(!std::is_reference<R>::value && !std::is_const<R>::value,
                "a Reply carries a plain value type");

 public:
  // Sends ToTree(value) as the result. A value that does not convert is answered with
  // kErrorHandlerException (-10000) "Got std::exception '<the conversion error>'", as a plain
  // method's unconvertible result is; nothing is thrown.
  void Send(const R& value) const {
    Variant result;
    try {
      result = ToTree(value);
    } catch (const ConversionError&) {
      mChannel.SendError(kErrorHandlerException,
                         detail::HandlerExceptionText(std::current_exception()));
      return;
    }
    mChannel.SendResult(std::move(result));
  }

  // Sends the error `code` with `message` (UTF-8).
  void Fail(std::int32_t code, const std::string& message) const {
    mChannel.SendError(code, message);
  }

 private:
  template <typename F>
  friend class detail::MethodHandler;
  explicit Reply(detail::ReplyChannel channel) : mChannel(std::move(channel)) {}

  detail::ReplyChannel mChannel;
};

// The answer of a deferred method without a result value: Send() answers null.
template <>
class Reply<void> {
 public:
  void Send() const { mChannel.SendResult(ToTree(nullptr)); }

  // Sends the error `code` with `message` (UTF-8).
  void Fail(std::int32_t code, const std::string& message) const {
    mChannel.SendError(code, message);
  }

 private:
  template <typename F>
  friend class detail::MethodHandler;
  explicit Reply(detail::ReplyChannel channel) : mChannel(std::move(channel)) {}

  detail::ReplyChannel mChannel;
};

}  // namespace quillmarshal
