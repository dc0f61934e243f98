#pragma once

#include <quillmarshal/Convert.h>
#include <quillmarshal/ErrorCodes.h>
#include <quillmarshal/RPCClient.h>
#include <quillmarshal/RPCError.h>
#include <quillmarshal/Subscription.h>
#include <quillmarshal/TypedServer.h>
#include <quillmarshal/detail/TypedCalls.h>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace quillmarshal {

// Typed calls over an RPCClient: the arguments are converted with ToTree (Convert.h) into
// "params", in order, argument i at the path "params[i]"; the result, or each item of a
// subscription, with FromTree from the path "result".
//
//   Call<std::int64_t>(client, "add", 2, 3, [](std::int64_t sum) { ... },
//                      [](const RPCError& error) { ... });
//   std::future<Entry> entry = CallFuture<Entry>(client, "lookup", "key");
//   Status status = CallSync<Status>(client, "status", std::chrono::seconds(5));
//   Subscription ticks = Subscribe<Tick>(client, "ticker", "EUR", onTick, onError);
//   Notify(client, "note", "hello");
//   OnPush("tick", [](Tick tick) { ... });
//
// Method names are UTF-8. Arguments are converted on the calling thread before anything is
// sent: one that does not convert, or a method name that is not UTF-8, throws ConversionError
// from the call and nothing is sent. Callbacks are copied into the client (they must be copy
// constructible) and released once the call has ended.
//
// Failure: a call ends exactly once, through onResult or through onError with an RPCError:
// - an error answer: its code and message; for the codes whose answers carry the failed
//   request (kErrorOriginalRequestFirst to kErrorOriginalRequestLast) that request's text in
//   GetOriginalRequest(), never appended to the message (unlike the text RPCClient gives a
//   plain ErrorCallback). Both are the texts the server's handler and transport had: the
//   escaping the server applies to them is undone.
// - kErrorConnectionTerminated "RPC connection terminated": the session ended, the client was
//   destroyed or its requests were cleared before the answer came (see RPCClient.h).
// - kErrorInvalidParams with the ConversionError's what(), e.g. "result: expected an integer,
//   got a string": the result does not convert to R. The code is the one a typed handler
//   answers for params that do not convert: either way the two ends disagree on the types.
//   Such an error carries no original request.
// Nothing is thrown on a transport thread: what a callback throws is caught and traced on the
// channel "quillmarshal" (when it is on), and the call counts as ended.
//
// Threads: the functions may be called from any thread, as RPCClient's members. onResult and
// onError run on the transport thread that delivered the answer, with no library lock held,
// and may call the client; kErrorConnectionTerminated comes on the thread that ends the
// session or destroys the client, or on the client's task runner after ClearRequest.

// Sends a request; the last two arguments are the callbacks: onResult takes R (nothing for
// R = void, whatever the result holds) and onError takes const RPCError&.
template <typename R, typename... A>
void Call(RPCClient& client, const std::string& method, A&&... argsThenCallbacks) {
  detail::SendWithCallbacks<R>(detail::SendTypedRequest, client, method,
                               std::forward<A>(argsThenCallbacks)...);
}

// Sends a request whose end is the returned future's: the converted result, or an RPCError
// (get() throws it). The future can be waited on from any thread but the ones that deliver
// this client's answers.
template <typename R, typename... A>
std::future<R> CallFuture(RPCClient& client, const std::string& method, A&&... args) {
  const auto promise = std::make_shared<std::promise<R>>();
  std::future<R> future = promise->get_future();
  Call<R>(
      client, method, std::forward<A>(args)...,
      [promise](auto&&... result) {
        promise->set_value(std::forward<decltype(result)>(result)...);
      },
      [promise](const RPCError& error) { promise->set_exception(std::make_exception_ptr(error)); });
  return future;
}

// Sends a request and blocks the calling thread until it ends: returns the converted result or
// throws its RPCError. When `timeout` passes first, throws RPCError(kErrorDeadlineExceeded,
// "RPC deadline exceeded"); the request then stays pending in the client (which cannot remove
// a single request) until its answer comes, which is dropped, or until the connection ends.
// For tools and tests: never call it on a thread that delivers this client's answers (in one
// of its callbacks, or on its task runner), which would wait out the whole timeout.
template <typename R, typename Rep, typename Period, typename... A>
R CallSync(RPCClient& client, const std::string& method, std::chrono::duration<Rep, Period> timeout,
           A&&... args) {
  std::future<R> future = CallFuture<R>(client, method, std::forward<A>(args)...);
  if (future.wait_for(timeout) != std::future_status::ready) {
    throw RPCError(kErrorDeadlineExceeded, "RPC deadline exceeded");
  }
  return future.get();
}

// Starts an exchange; the last two arguments are the callbacks: onItem takes T and runs for
// every result the server sends, onError takes const RPCError& and runs for every error it
// sends or item that does not convert (see Failure above). Neither ends the subscription: it
// lasts until the returned handle completes it (Subscription.h), and the client's callbacks
// stop then. The end of the connection is not reported to a subscription (RPCClient ends
// requests only); when the request cannot be sent at all, onError gets
// kErrorConnectionTerminated on the calling thread before Subscribe returns, and the handle
// returned holds nothing. Callbacks run on the transport thread that delivered the answer.
// The RPCClient must outlive the handle.
template <typename T, typename... A>
[[nodiscard]] Subscription Subscribe(RPCClient& client, const std::string& method,
                                     A&&... argsThenCallbacks) {
  static_assert(!std::is_void<T>::value, "the items of a subscription have a type");
  return detail::SendWithCallbacks<T>(detail::StartSubscription, client, method,
                                      std::forward<A>(argsThenCallbacks)...);
}

// Sends a notification; nothing is answered.
template <typename... A>
void Notify(RPCClient& client, const std::string& method, A&&... args) {
  detail::SendTypedNotification(
      client, method,
      detail::ToParams(std::forward_as_tuple(args...), std::index_sequence_for<A...>()));
}

// Handles the pushes named `name` that the servers of this process's clients send: a push
// reaches the client's process as a notification, so this registers `callable`, void f(A...),
// as the notification handler of that name (RegisterNotification in TypedServer.h, whose rules
// apply: the process-wide registrar, so notifications of that name that this process's
// servers receive come to it too; the first registration of a name wins; register before the
// clients deliver messages; MessageRegistrar::UnRegister removes it). It runs on the transport
// thread that delivered the push; params that do not convert and what it throws are dropped
// and traced.
template <typename F>
void OnPush(const char* name, F callable) {
  RegisterNotification(name, std::move(callable));
}

}  // namespace quillmarshal
