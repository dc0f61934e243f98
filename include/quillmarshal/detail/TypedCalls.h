#pragma once

#include <quillmarshal/CallOptions.h>
#include <quillmarshal/Convert.h>
#include <quillmarshal/Export.h>
#include <quillmarshal/RPCError.h>
#include <quillmarshal/Subscription.h>
#include <quillmarshal/ValueTree.h>

#include <boost/function.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace quillmarshal {

class RPCClient;

namespace detail {

// The parts of the typed client (TypedClient.h) below its templates. The templates convert
// values; these functions build and send the messages and deliver what comes back. `method` is
// UTF-8 and names the call in traces.

/// Every failure of one typed call or subscription, on the thread that reports it.
typedef std::function<void(const RPCError&)> ErrorHandler;
/// The "result" of an answer, on the transport thread that delivered it. Must not throw. Of the
/// kind RPCClient stores (RPCClient::ResultCallback), so a call wraps its callback only once.
typedef boost::function<void(const Variant&)> ResultHandler;
/// The server's end of a subscription, on the transport thread that delivered it.
typedef std::function<void()> EndHandler;

/// One typed call, its values converted: what the templates hand to the functions below.
struct TypedCall {
  Array mParams;
  ResultHandler mOnResult;
  ErrorHandler mOnError;
  EndHandler mOnEnd;  ///< a subscription's; may be empty
};

/// Sends {"method": method, "params": params} as a request of `client` with `options`, and
/// returns its id. The client ends it once, through exactly one of the two: `mOnResult`, or
/// `mOnError` with an error answer's code, message and original request (unescaped, not
/// joined), or with the end the client reports (-10001, -10005, -10006). What `mOnError`
/// throws is caught and traced. Throws ConversionError, sending nothing, when `method` is not
/// UTF-8.
QUILLMARSHAL_EXPORT std::int64_t SendTypedRequest(RPCClient& client, const CallOptions& options,
                                                  const std::string& method, TypedCall call);

/// Sends the same message as an exchange; every answer calls `mOnResult` or `mOnError` until
/// the exchange ends: the returned handle completes it, or its last callback runs (`mOnEnd` for
/// the server's end marker, `mOnError` for an end the client reports). When the message is not
/// sent, `mOnError` gets kErrorConnectionTerminated on the calling thread and the handle holds
/// nothing.
QUILLMARSHAL_EXPORT Subscription StartSubscription(RPCClient& client, const CallOptions& options,
                                                   const std::string& method, TypedCall call);

QUILLMARSHAL_EXPORT void SendTypedNotification(RPCClient& client, const std::string& method,
                                               Array params);

/// Call these inside a catch block only. The first hands the exception being handled, raised
/// while converting a result, to `onError` as kErrorInvalidParams with its what() (the
/// conversion error's text); the second traces it on the channel "quillmarshal" as thrown by
/// the application's `callback` of `method`. Neither lets anything escape.
QUILLMARSHAL_EXPORT void ReportResultFailure(const ErrorHandler& onError,
                                             const std::string& method) noexcept;
QUILLMARSHAL_EXPORT void TraceCallbackFailure(const std::string& method,
                                              const char* callback) noexcept;

/// Converts `result` to R and hands it to `onResult` (R = void: calls it without an argument,
/// whatever the result holds). A result that does not convert goes to `onError` instead.
template <typename R, typename F>
void DeliverResult(const Variant& result, F& onResult, const ErrorHandler& onError,
                   const std::string& method) noexcept {
  if constexpr (std::is_void<R>::value) {
    (void)result;
    (void)onError;
    try {
      onResult();
    } catch (...) {
      TraceCallbackFailure(method, "result");
    }
  } else {
    std::optional<R> value;  // R need not be default-constructible
    try {
      value.emplace(FromTree<R>(result, TreePath("result")));
    } catch (...) {
      ReportResultFailure(onError, method);
      return;
    }
    try {
      onResult(std::move(*value));
    } catch (...) {
      TraceCallbackFailure(method, "result");
    }
  }
}

/// The ResultHandler that delivers to a copy of `onResult`.
template <typename R, typename F>
ResultHandler MakeResultHandler(F&& onResult, ErrorHandler onError, std::string method) {
  return [onResult = std::decay_t<F>(std::forward<F>(onResult)), onError = std::move(onError),
          method = std::move(method)](const Variant& result) mutable {
    DeliverResult<R>(result, onResult, onError, method);
  };
}

/// The params of a call: the elements I... of `args`, each converted at "params[i]".
template <typename Tuple, std::size_t... I>
Array ToParams(const Tuple& args, std::index_sequence<I...> /*elements*/) {
  const TreePath params("params");
  (void)params;  // unused when there are no arguments
  Array converted;
  (converted.push_back(ToTree(std::get<I>(args), params.Element(I))), ...);
  return converted;
}

/// Element I of a tuple of forwarding references, as it was passed.
template <std::size_t I, typename Tuple>
decltype(auto) Forwarded(Tuple& all) {
  return std::forward<std::tuple_element_t<I, Tuple>>(std::get<I>(all));
}

/// True when the last of A... can be called without arguments: a subscription's onEnd.
template <typename... A>
constexpr bool EndsWithEndCallback() {
  if constexpr (sizeof...(A) == 0) {
    return false;
  } else {
    using Last = std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>;
    return std::is_invocable<std::decay_t<Last>&>::value;
  }
}

/// Splits the arguments of Call and Subscribe, the values followed by `kCallbacks` callbacks
/// (onResult, onError and, when three, onEnd), and converts the values.
template <typename R, std::size_t kCallbacks, typename... A>
TypedCall SplitCall(const std::string& method, A&&... argsThenCallbacks) {
  static_assert(sizeof...(A) >= kCallbacks, "pass the arguments, then the callbacks");
  constexpr std::size_t kValues = sizeof...(A) - kCallbacks;
  auto all = std::forward_as_tuple(std::forward<A>(argsThenCallbacks)...);
  TypedCall call;
  call.mParams = ToParams(all, std::make_index_sequence<kValues>());
  call.mOnError = ErrorHandler(Forwarded<kValues + 1>(all));
  call.mOnResult = MakeResultHandler<R>(Forwarded<kValues>(all), call.mOnError, method);
  if constexpr (kCallbacks == 3) call.mOnEnd = EndHandler(Forwarded<kValues + 2>(all));
  return call;
}

/// Sends the request of CallFuture and CallSync, whose end `promise` takes; returns its id.
template <typename R, typename... A>
std::int64_t SendIntoPromise(std::shared_ptr<std::promise<R>> promise, RPCClient& client,
                             const CallOptions& options, const std::string& method, A&&... args) {
  auto onResult = [promise](auto&&... result) {
    promise->set_value(std::forward<decltype(result)>(result)...);
  };
  auto onError = [promise](const RPCError& error) {
    promise->set_exception(std::make_exception_ptr(error));
  };
  return SendTypedRequest(
      client, options, method,
      SplitCall<R, 2>(method, std::forward<A>(args)..., std::move(onResult), std::move(onError)));
}

}  // namespace detail
}  // namespace quillmarshal
