#pragma once

#include <quillmarshal/CallOptions.h>
#include <quillmarshal/Convert.h>
#include <quillmarshal/ErrorCodes.h>
#include <quillmarshal/RPCClient.h>
#include <quillmarshal/RPCError.h>
#include <quillmarshal/Subscription.h>
#include <quillmarshal/TypedServer.h>
#include <quillmarshal/detail/TypedCalls.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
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
// Call, CallFuture and Subscribe also take the CallOptions (CallOptions.h) of the call right
// after the client; without them the client's default deadline applies:
//   const CallOptions options{std::chrono::seconds(2)};
//   const std::int64_t id = Call<Entry>(client, options, "lookup", "key", onEntry, onError);
//   client.CancelRequest(id);  // onError: kErrorRequestCancelled, rpc.cancel sent
//   Subscription ticks = Subscribe<Tick>(client, options, "ticker", "EUR", onTick, onError,
//                                        [] { ... });  // onEnd: the server ended the stream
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
// - kErrorDeadlineExceeded "RPC deadline exceeded": the call's deadline passed first.
// - kErrorRequestCancelled "Request cancelled": RPCClient::CancelRequest (CancelRequestEx for
//   a subscription) with the id the call returned.
// - kErrorInvalidParams with the ConversionError's what(), e.g. "result: expected an integer,
//   got a string": the result does not convert to R. The code is the one a typed handler
//   answers for params that do not convert: either way the two ends disagree on the types.
//   Such an error carries no original request.
// An answer that comes after the call ended is dropped.
// Nothing is thrown on a transport thread: what a callback throws is caught and traced on the
// channel "quillmarshal" (when it is on), and the call counts as ended.
//
// Threads: the functions may be called from any thread, as RPCClient's members. onResult and
// onError run with no library lock held, and may call the client: answers on the transport
// thread that delivered them; kErrorConnectionTerminated on the thread that ends the session
// or destroys the client, or on the client's task runner after ClearRequest;
// kErrorDeadlineExceeded on the client's task runner thread (a client without a task runner
// that can delay tasks cannot end a call at its deadline: the server still hears it); and
// kErrorRequestCancelled on the thread that cancels, before CancelRequest returns.

/// Sends a request and returns its id (for RPCClient::CancelRequest); the last two arguments
/// are the callbacks: onResult takes R (nothing for R = void, whatever the result holds) and
/// onError takes const RPCError&.
template <typename R, typename... A>
std::int64_t Call(RPCClient& client, const CallOptions& options, const std::string& method,
                  A&&... argsThenCallbacks) {
  return detail::SendTypedRequest(
      client, options, method,
      detail::SplitCall<R, 2>(method, std::forward<A>(argsThenCallbacks)...));
}

template <typename R, typename... A>
std::int64_t Call(RPCClient& client, const std::string& method, A&&... argsThenCallbacks) {
  return Call<R>(client, CallOptions(), method, std::forward<A>(argsThenCallbacks)...);
}

/// Sends a request whose end is the returned future's: the converted result, or an RPCError
/// (get() throws it). The future can be waited on from any thread but the ones that deliver
/// this client's answers.
template <typename R, typename... A>
std::future<R> CallFuture(RPCClient& client, const CallOptions& options, const std::string& method,
                          A&&... args) {
  const auto promise = std::make_shared<std::promise<R>>();
  std::future<R> future = promise->get_future();
  detail::SendIntoPromise<R>(promise, client, options, method, std::forward<A>(args)...);
  return future;
}

template <typename R, typename... A>
std::future<R> CallFuture(RPCClient& client, const std::string& method, A&&... args) {
  return CallFuture<R>(client, CallOptions(), method, std::forward<A>(args)...);
}

/// Sends a request with `timeout` as its deadline (CallOptions, rounded up to whole
/// milliseconds) and blocks the calling thread until it ends: returns the converted result or
/// throws its RPCError. When the deadline passes first, throws RPCError(kErrorDeadlineExceeded,
/// "RPC deadline exceeded"): the client ends the call then, or, when it could not (no task
/// runner that delays tasks, or one that is late), CallSync cancels it (CancelRequest, so the
/// server hears rpc.cancel). Either way the request is no longer pending and a late answer is
/// dropped. For tools and tests: never call it on a thread that delivers this client's answers
/// (in one of its callbacks, or on its task runner), which would wait out the whole timeout.
template <typename R, typename Rep, typename Period, typename... A>
R CallSync(RPCClient& client, const std::string& method, std::chrono::duration<Rep, Period> timeout,
           A&&... args) {
  const auto promise = std::make_shared<std::promise<R>>();
  std::future<R> future = promise->get_future();
  const std::int64_t id = detail::SendIntoPromise<R>(
      promise, client, CallOptions{std::chrono::ceil<std::chrono::milliseconds>(timeout)}, method,
      std::forward<A>(args)...);
  if (future.wait_for(timeout) != std::future_status::ready) {
    client.CancelRequest(id);
    throw RPCError(kErrorDeadlineExceeded, "RPC deadline exceeded");
  }
  return future.get();
}

/// Starts an exchange; the last two or three arguments are the callbacks: onItem takes T and
/// runs for every result the server sends; onError takes const RPCError& and runs for every
/// error it sends or item that does not convert (see Failure above); onEnd, optional (told
/// from a value by being invocable without arguments), runs when the server ends the exchange
/// (Stream::End). Neither an item nor an error answer ends the subscription. It ends, and its
/// callbacks stop, when the returned handle completes it (Subscription.h), or with its last
/// callback, which runs once: onEnd (nothing when there is none), or onError with
/// kErrorConnectionTerminated (the connection ended or the client was destroyed),
/// kErrorDeadlineExceeded (its deadline passed) or kErrorRequestCancelled
/// (RPCClient::CancelRequestEx with GetXID()). When the request cannot be sent at all, onError
/// gets kErrorConnectionTerminated on the calling thread before Subscribe returns, and the
/// handle returned holds nothing. Callbacks run on the threads named above (onItem and onEnd:
/// the transport thread that delivered the answer). The RPCClient must outlive the handle
/// unless the subscription has ended.
template <typename T, typename... A>
[[nodiscard]] Subscription Subscribe(RPCClient& client, const CallOptions& options,
                                     const std::string& method, A&&... argsThenCallbacks) {
  static_assert(!std::is_void<T>::value, "the items of a subscription have a type");
  constexpr std::size_t kCallbacks = detail::EndsWithEndCallback<A...>() ? 3 : 2;
  return detail::StartSubscription(
      client, options, method,
      detail::SplitCall<T, kCallbacks>(method, std::forward<A>(argsThenCallbacks)...));
}

template <typename T, typename... A>
[[nodiscard]] Subscription Subscribe(RPCClient& client, const std::string& method,
                                     A&&... argsThenCallbacks) {
  return Subscribe<T>(client, CallOptions(), method, std::forward<A>(argsThenCallbacks)...);
}

/// Sends a notification; nothing is answered.
template <typename... A>
void Notify(RPCClient& client, const std::string& method, A&&... args) {
  detail::SendTypedNotification(
      client, method,
      detail::ToParams(std::forward_as_tuple(args...), std::index_sequence_for<A...>()));
}

/// Handles the pushes named `name` that the servers of this process's clients send: a push
/// reaches the client's process as a notification, so this registers `callable`, void f(A...),
/// as the notification handler of that name (RegisterNotification in TypedServer.h, whose rules
/// apply: the process-wide registrar, so notifications of that name that this process's
/// servers receive come to it too; the first registration of a name wins; register before the
/// clients deliver messages; MessageRegistrar::UnRegister removes it). It runs on the transport
/// thread that delivered the push; params that do not convert and what it throws are dropped
/// and traced.
template <typename F>
void OnPush(const char* name, F callable) {
  RegisterNotification(name, std::move(callable));
}

}  // namespace quillmarshal
