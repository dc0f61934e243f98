#pragma once

#include <quillmarshal/Convert.h>
#include <quillmarshal/MessageHandlerBase.h>
#include <quillmarshal/MessageRegistrar.h>
#include <quillmarshal/RPCError.h>
#include <quillmarshal/Reply.h>
#include <quillmarshal/Stream.h>
#include <quillmarshal/detail/TypedHandlers.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <string>
#include <type_traits>
#include <utility>

namespace quillmarshal {

// Typed methods: a callable registered by name with MessageRegistrar::Instance(), its params
// converted with FromTree and its answer with ToTree (Convert.h). The callable is a function
// pointer, a lambda or functor with one (not overloaded, not generic) operator(), or a
// std::function; a member function is bound in a lambda. Its parameters that come from
// "params" are converted to their decayed types in order, parameter i from the path
// "params[i]"; their number is the handler's GetParameterCount, so a message with another
// number of params takes the library's path for that (-10003 for a request, dropped
// otherwise) and the callable is not called.
//
//   RegisterMethod("add", [](std::int64_t a, std::int64_t b) { return a + b; });
//   RegisterMethod("lookup", [](Reply<Entry> reply, std::string key) { ... });  // answers later
//   RegisterMethod("watch", [](Stream<Event> events, std::string topic) { ... });  // exchange
//   RegisterNotification("log", [](std::string line) { ... });
//
// A request (a message with "id") to a method:
// - R f(A...): answered with ToTree of the return value as the result; a void callable
//   answers null.
// - void f(Reply<R>, A...): answered through the Reply or a copy of it, now or later, from any
//   thread (see Reply.h).
// - void f(Stream<T>, A...): serves exchanges only; a request is answered -10002
//   kErrorUnknownRequest "Handler exists but answers exchanges only." without calling it.
// Failures, in the order they can happen (answers go through the request's Responder):
// - params that do not convert: -10004 kErrorInvalidParams "Invalid params: " and the
//   ConversionError's what(), which names the parameter ("Invalid params: params[1].count:
//   expected an integer from 0 to 4294967295, got -1"); the callable is not called.
// - the callable throws RPCError(code, message) before the request is answered: that code and
//   message (an RPCError after the answer is dropped, as below).
// - the callable throws anything else, or the return value does not convert (ToTree throws
//   ConversionError): the exception reaches the library's dispatch, which answers -10000
//   kErrorHandlerException "Got std::exception '<what()>'" (or its texts for
//   boost::bad_any_cast and unknown exceptions) unless the request was answered already.
// A deferred callable that throws before answering has its request answered so; no copy of
// its Reply may answer after that.
//
// An exchange (a message with "xid", which the library itself never answers):
// - void f(Stream<T>, A...): answered through the Stream or its copies any number of times;
//   the callable decides when to stop, and may end the exchange (Stream::End) and watch for
//   the client giving up (Stream::IsCancelled, OnCancelled). Params that do not convert are
//   answered with the error -10004 as above, and a callable that throws is answered with one
//   last error: the RPCError's code and message, otherwise -10000 with the dispatch's texts
//   above, whatever it sent before.
// - a plain or deferred method answers the exchange once through the session's Pusher, with
//   the answers and errors it gives a request (including -10004 and the -10000 texts, which the
//   typed layer sends itself here); a Reply answers the exchange the same way.
//
// A notification (neither "id" nor "xid") to a notification callable void f(A...): never
// answered. Params that do not convert and whatever the callable throws are dropped, traced on
// the channel "quillmarshal" when it is on ("Notification '<name>' dropped: <reason>"). A
// request or exchange to it gets the library's answers for notification handlers; a
// notification to a method is dropped by the library.
//
// Threads: the callable runs on the transport thread that delivered the message, with no
// library lock held, possibly for several messages at once: it must tolerate concurrent calls
// (a mutable lambda's state is not guarded by anything). RegisterMethod and
// RegisterNotification follow the registrar's rule: not while messages are delivered.
// Owns: the registrar's handler owns a copy of the callable (moved in) and keeps it until it is
// unregistered or the registrar is terminated. The first registration of a name wins; a later
// one is released at once (and the callable with it).

/// The handlers that RegisterMethod and RegisterNotification register, for code that registers
/// them itself or wraps them in a handler of its own (which then forwards the calls it keeps).
/// `name` names the notification in traces.
template <typename F>
boost::shared_ptr<MessageHandlerBase> MakeMethodHandler(F callable) {
  return boost::make_shared<detail::MethodHandler<std::decay_t<F>>>(std::move(callable));
}

template <typename F>
boost::shared_ptr<MessageHandlerBase> MakeNotificationHandler(const char* name, F callable) {
  return boost::make_shared<detail::NotificationHandler<std::decay_t<F>>>(std::string(name),
                                                                          std::move(callable));
}

/// True when a method of type F serves exchanges only (its first parameter is a Stream).
template <typename F>
constexpr bool kIsStreamMethod =
    detail::CallableSignature<std::decay_t<F>>::kKind == detail::CallableKind::kStream;

template <typename F>
void RegisterMethod(const char* name, F callable) {
  MessageRegistrar::Instance()->Register(name, MakeMethodHandler(std::move(callable)));
}

template <typename F>
void RegisterNotification(const char* name, F callable) {
  MessageRegistrar::Instance()->Register(name, MakeNotificationHandler(name, std::move(callable)));
}

}  // namespace quillmarshal
