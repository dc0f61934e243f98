#pragma once

#include <quillmarshal/Convert.h>
#include <quillmarshal/Export.h>
#include <quillmarshal/RPCError.h>
#include <quillmarshal/Subscription.h>
#include <quillmarshal/ValueTree.h>

#include <boost/function.hpp>

#include <cstddef>
#include <functional>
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

// Every failure of one typed call or subscription, on the thread that reports it.
typedef std::function<void(const RPCError&)> ErrorHandler;
// The "result" of an answer, on the transport thread that delivered it. Must not throw. Of the
// kind RPCClient stores (RPCClient::ResultCallback), so a call wraps its callback only once.
typedef boost::function<void(const Variant&)> ResultHandler;

// Sends {"method": method, "params": params} as a request of `client`. The client ends it
// once, through exactly one of the two: `onResult`, or `onError` with an error answer's code,
// message and original request (unescaped, not joined), or kErrorConnectionTerminated. What
// `onError` throws is caught and traced. Throws ConversionError, sending nothing, when
// `method` is not UTF-8.
QUILLMARSHAL_EXPORT void SendTypedRequest(RPCClient& client, const std::string& method,
                                          Array params, ResultHandler onResult,
                                          ErrorHandler onError);

// Sends the same message as an exchange; every answer calls `onItem` or `onError` until the
// returned handle completes it. When the message is not sent, the exchange is completed at
// once, `onError` gets kErrorConnectionTerminated on the calling thread and the handle holds
// nothing.
QUILLMARSHAL_EXPORT Subscription StartSubscription(RPCClient& client, const std::string& method,
                                                   Array params, ResultHandler onItem,
                                                   ErrorHandler onError);

QUILLMARSHAL_EXPORT void SendTypedNotification(RPCClient& client, const std::string& method,
                                               Array params);

// Call these inside a catch block only. The first hands the exception being handled, raised
// while converting a result, to `onError` as kErrorInvalidParams with its what() (the
// conversion error's text); the second traces it on the channel "quillmarshal" as thrown by
// the application's `callback` of `method`. Neither lets anything escape.
QUILLMARSHAL_EXPORT void ReportResultFailure(const ErrorHandler& onError,
                                             const std::string& method) noexcept;
QUILLMARSHAL_EXPORT void TraceCallbackFailure(const std::string& method,
                                              const char* callback) noexcept;

// Converts `result` to R and hands it to `onResult` (R = void: calls it without an argument,
// whatever the result holds). A result that does not convert goes to `onError` instead.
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

// The ResultHandler that delivers to a copy of `onResult`.
template <typename R, typename F>
ResultHandler MakeResultHandler(F&& onResult, ErrorHandler onError, std::string method) {
  return [onResult = std::decay_t<F>(std::forward<F>(onResult)), onError = std::move(onError),
          method = std::move(method)](const Variant& result) mutable {
    DeliverResult<R>(result, onResult, onError, method);
  };
}

// The params of a call: the elements I... of `args`, each converted at "params[i]".
template <typename Tuple, std::size_t... I>
Array ToParams(const Tuple& args, std::index_sequence<I...> /*elements*/) {
  const TreePath params("params");
  (void)params;  // unused when there are no arguments
  Array converted;
  (converted.push_back(ToTree(std::get<I>(args), params.Element(I))), ...);
  return converted;
}

// Element I of a tuple of forwarding references, as it was passed.
template <std::size_t I, typename Tuple>
decltype(auto) Forwarded(Tuple& all) {
  return std::forward<std::tuple_element_t<I, Tuple>>(std::get<I>(all));
}

// Splits the arguments of Call and Subscribe, the values followed by the two callbacks, and
// sends through `send` (SendTypedRequest or StartSubscription).
template <typename R, typename Send, typename... A>
decltype(auto) SendWithCallbacks(Send send, RPCClient& client, const std::string& method,
                                 A&&... argsThenCallbacks) {
  static_assert(sizeof...(A) >= 2, "pass the arguments, then the result and the error callbacks");
  constexpr std::size_t kValues = sizeof...(A) - 2;
  auto all = std::forward_as_tuple(std::forward<A>(argsThenCallbacks)...);
  Array params = ToParams(all, std::make_index_sequence<kValues>());
  ErrorHandler onError(Forwarded<kValues + 1>(all));
  ResultHandler onResult = MakeResultHandler<R>(Forwarded<kValues>(all), onError, method);
  return send(client, method, std::move(params), std::move(onResult), std::move(onError));
}

}  // namespace detail
}  // namespace quillmarshal
