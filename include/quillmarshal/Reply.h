#pragma once

#include <quillmarshal/Convert.h>
#include <quillmarshal/ErrorCodes.h>
#include <quillmarshal/ValueTree.h>
#include <quillmarshal/detail/ReplyBase.h>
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

/// The answer of one call of a deferred typed method, the callable's first parameter:
///   RegisterMethod("lookup", [](Reply<Entry> reply, std::string key) { ... reply.Send(entry); });
/// Made by the typed layer for a request (it wraps a copy of the request's Responder) or, when
/// the method is called as an exchange, for that exchange (the Pusher and the xid); copy it to
/// answer later, from any thread.
///
/// Answer once, through any copy: Send or Fail (below and in detail/ReplyBase.h). A second
/// answer of a request raises quillcore::Error (the Responder's contract check) and sends
/// nothing; a second answer of an exchange is dropped. A call that is never answered stays
/// unanswered: the peer's client ends it locally at its deadline or when its session ends.
///
/// Cancellation, shared by the copies (the Responder's, or the Pusher's for the exchange):
/// - IsCancelled(): true once the client cancelled the call (rpc.cancel), its deadline passed
///   or its session closed; an answer sent then is still sent, and the client drops it.
/// - OnCancelled(callback): runs `callback` once, on the thread that cancels (the transport
///   thread that delivered rpc.cancel, the session's task runner thread at the deadline, the
///   thread that closes the session), with no library lock held; at once on the calling thread
///   when the call is cancelled already; never once the call was answered. It is the place to
///   stop work that nobody waits for any more; an empty callback is ignored.
/// - GetTimeLeft(): the time left before the call's deadline (the "rpc.timeout" the client
///   sent, counted from the call's receipt, never negative); empty when the client sent none.
/// A call that reached no RPCServer (a Responder or Pusher made by hand) is never cancelled.
///
/// The caller: GetPeer() says who sent the call, as its session's transport knows it
/// (quilltransport/PeerIdentity.h: the process of a unix: peer, the certificate of a tls:
/// one), to decide what the caller may do:
///   RegisterMethod("remove", [](Reply<void> reply, std::string key) {
///     const quilltransport::PeerIdentity caller = reply.GetPeer();
///     if (!caller.mProcess || caller.mProcess->mUID != 0) return reply.Fail(403, "root only");
///     ...
///   });
/// It is empty once the session has closed. It asks the session each time, from any thread.
///
/// Owns: the copy of the Responder, shared by the copies of the Reply (it keeps the session
/// alive), or the Pusher. Threads: any, but one call must not be answered from two threads at
/// once. No lock but the Responder's or Pusher's own, never held while a callback runs.
template <typename R>
class Reply : public detail::ReplyBase {
  static_assert(!std::is_reference<R>::value && !std::is_const<R>::value,
                "a Reply carries a plain value type");

 public:
  /// Sends ToTree(value) as the result. A value that does not convert is answered with
  /// kErrorHandlerException (-10000) "Got std::exception '<the conversion error>'", as a plain
  /// method's unconvertible result is; nothing is thrown.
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

 private:
  template <typename F>
  friend class detail::MethodHandler;
  explicit Reply(detail::ReplyChannel channel) : ReplyBase(std::move(channel)) {}
};

/// The answer of a deferred method without a result value: Send() answers null.
template <>
class Reply<void> : public detail::ReplyBase {
 public:
  void Send() const { mChannel.SendResult(ToTree(nullptr)); }

 private:
  template <typename F>
  friend class detail::MethodHandler;
  explicit Reply(detail::ReplyChannel channel) : ReplyBase(std::move(channel)) {}
};

}  // namespace quillmarshal
