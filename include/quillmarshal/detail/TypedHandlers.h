#pragma once

#include <quillmarshal/Convert.h>
#include <quillmarshal/ErrorCodes.h>
#include <quillmarshal/MessageHandlerBase.h>
#include <quillmarshal/Pusher.h>
#include <quillmarshal/RPCError.h>
#include <quillmarshal/Reply.h>
#include <quillmarshal/Responder.h>
#include <quillmarshal/Stream.h>
#include <quillmarshal/ValueTree.h>
#include <quillmarshal/detail/CallableSignature.h>
#include <quillmarshal/detail/JSONTypeNames.h>
#include <quillmarshal/detail/ReplyChannel.h>
#include <quillmarshal/detail/TypedAnswers.h>

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillmarshal {
namespace detail {

/// The converted params of a callable whose "params" parameters have the declared types A...:
/// each is held decayed, converted in order (the first failure is thrown, its path
/// "params[<index>]..."), and handed on as its declared type asks (moved into a by-value or
/// rvalue-reference parameter).
template <typename Params>
struct ParamValues;

template <typename... A>
struct ParamValues<std::tuple<A...>> {
  using Values = std::tuple<std::decay_t<A>...>;

  static std::vector<std::string> TypeNames() { return {JSONTypeNameOf<A>()...}; }

  /// Throws ConversionError.
  static Values Convert(const Array& params) {
    return ConvertAt(params, std::index_sequence_for<A...>());
  }

  /// Calls `callable` with `prefix` and then the values.
  template <typename F, typename... Prefix>
  static decltype(auto) Invoke(F& callable, Values& values, Prefix&&... prefix) {
    return InvokeAt(callable, values, std::index_sequence_for<A...>(),
                    std::forward<Prefix>(prefix)...);
  }

 private:
  template <std::size_t... I>
  static Values ConvertAt([[maybe_unused]] const Array& params, std::index_sequence<I...>) {
    const TreePath root("params");
    return Values{FromTree<std::decay_t<A>>(params[I], root.Element(I))...};
  }

  template <typename F, std::size_t... I, typename... Prefix>
  static decltype(auto) InvokeAt(F& callable, [[maybe_unused]] Values& values,
                                 std::index_sequence<I...>, Prefix&&... prefix) {
    return std::invoke(callable, std::forward<Prefix>(prefix)...,
                       std::forward<A>(std::get<I>(values))...);
  }
};

/// The handler that RegisterMethod makes for a plain, deferred or streaming callable; see
/// TypedServer.h for what it answers on each path.
///
/// Owns: the callable. Threads: the library calls it on transport threads, possibly for
/// several messages at once, and so calls the callable concurrently.
template <typename F>
class MethodHandler final : public MessageHandlerBase {
  using Signature = CallableSignature<F>;
  using Params = ParamValues<typename Signature::Params>;
  using Values = typename Params::Values;
  using First = typename Signature::First;

 public:
  explicit MethodHandler(F callable) : mCallable(std::move(callable)) {}

  /// Never called: this handler serves requests and exchanges.
  void HandleNotification(Array& /*params*/) override {}

  void HandleRequest(Responder& responder, Array& params) override {
    if constexpr (Signature::kKind == CallableKind::kStream) {
      responder.SendError(kErrorUnknownRequest,
                          WString(u"Handler exists but answers exchanges only."));
    } else {
      Answer(ReplyChannel(responder), params);
    }
  }

  void HandleExchange(boost::shared_ptr<Pusher> pusher, std::int64_t xid, Array& params) override {
    if constexpr (Signature::kKind == CallableKind::kStream) {
      AnswerStream(std::decay_t<First>(std::move(pusher), xid), params);
    } else {
      const ReplyChannel channel(std::move(pusher), xid);
      try {
        Answer(channel, params);
      } catch (...) {
        if (!channel.DidSendResponse()) {
          channel.SendError(kErrorHandlerException, HandlerExceptionText(std::current_exception()));
        }
      }
    }
  }

  std::uint32_t GetParameterCount() const override {
    return static_cast<std::uint32_t>(Signature::kParameterCount);
  }

  bool IsNotificationHandler() const override { return false; }

  MethodDescription Describe() const override {
    MethodDescription description;
    description.mKind =
        Signature::kKind == CallableKind::kStream ? CallKind::kExchange : CallKind::kRequest;
    description.mParameterCount = static_cast<std::int64_t>(Signature::kParameterCount);
    description.mTyped = true;
    description.mParameterTypes = Params::TypeNames();
    if constexpr (Signature::kKind == CallableKind::kPlain) {
      description.mResultType = JSONTypeNameOf<typename Signature::Result>();
    } else {
      description.mResultType = AnswerTypeName<std::decay_t<First>>::Get();
    }
    return description;
  }

 private:
  /// Answers -10004 when the params do not convert, the code and message of an RPCError the
  /// callable throws before the call is answered, and otherwise the callable's answer. Lets
  /// every other exception escape (also an RPCError of a call answered already).
  void Answer(const ReplyChannel& channel, Array& params) {
    std::optional<Values> values;
    try {
      values.emplace(Params::Convert(params));
    } catch (const ConversionError& failure) {
      channel.SendError(kErrorInvalidParams, InvalidParamsText(failure));
      return;
    }
    try {
      Call(channel, *values);
    } catch (const RPCError& failure) {
      if (channel.DidSendResponse()) throw;
      channel.SendError(failure.GetCode(), failure.GetMessage());
    }
  }

  void Call(const ReplyChannel& channel, Values& values) {
    if constexpr (Signature::kKind == CallableKind::kDeferred) {
      std::decay_t<First> reply(channel);
      Params::Invoke(mCallable, values, std::forward<First>(reply));
    } else if constexpr (std::is_void<typename Signature::Result>::value) {
      Params::Invoke(mCallable, values);
      channel.SendResult(ToTree(nullptr));
    } else {
      channel.SendResult(ToTree(Params::Invoke(mCallable, values)));
    }
  }

  /// Answers -10004 when the params do not convert, and ends with an error answer when the
  /// callable throws: the RPCError's code and message, otherwise -10000.
  template <typename StreamType>
  void AnswerStream(const StreamType& stream, Array& params) {
    std::optional<Values> values;
    try {
      values.emplace(Params::Convert(params));
    } catch (const ConversionError& failure) {
      stream.Fail(kErrorInvalidParams, InvalidParamsText(failure));
      return;
    }
    try {
      StreamType argument = stream;
      Params::Invoke(mCallable, *values, std::forward<First>(argument));
    } catch (const RPCError& failure) {
      stream.Fail(failure.GetCode(), failure.GetMessage());
    } catch (...) {
      stream.Fail(kErrorHandlerException, HandlerExceptionText(std::current_exception()));
    }
  }

  F mCallable;
};

/// The handler that RegisterNotification makes. Params that do not convert and whatever the
/// callable throws are traced on "quillmarshal" (when it is on) and dropped.
///
/// Owns: the callable and the method name. Threads: as MethodHandler.
template <typename F>
class NotificationHandler final : public MessageHandlerBase {
  using Signature = CallableSignature<F>;
  using Params = ParamValues<typename Signature::Params>;
  using Values = typename Params::Values;

  static_assert(Signature::kKind == CallableKind::kPlain &&
                    std::is_void<typename Signature::Result>::value,
                "a notification callable takes neither a Reply nor a Stream and returns void");

 public:
  NotificationHandler(std::string method, F callable)
      : mMethod(std::move(method)), mCallable(std::move(callable)) {}

  void HandleNotification(Array& params) override {
    std::optional<Values> values;
    try {
      values.emplace(Params::Convert(params));
    } catch (const ConversionError& failure) {
      TraceDroppedNotification(mMethod, InvalidParamsText(failure));
      return;
    }
    try {
      Params::Invoke(mCallable, *values);
    } catch (...) {
      TraceDroppedNotification(mMethod, HandlerExceptionText(std::current_exception()));
    }
  }

  /// Never called: this handler serves notifications only.
  void HandleRequest(Responder& /*responder*/, Array& /*params*/) override {}
  void HandleExchange(boost::shared_ptr<Pusher> /*pusher*/, std::int64_t /*xid*/,
                      Array& /*params*/) override {}

  std::uint32_t GetParameterCount() const override {
    return static_cast<std::uint32_t>(Signature::kParameterCount);
  }

  bool IsNotificationHandler() const override { return true; }

  MethodDescription Describe() const override {
    MethodDescription description;
    description.mKind = CallKind::kNotification;
    description.mParameterCount = static_cast<std::int64_t>(Signature::kParameterCount);
    description.mTyped = true;
    description.mParameterTypes = Params::TypeNames();
    description.mResultType = "null";
    return description;
  }

 private:
  const std::string mMethod;
  F mCallable;
};

}  // namespace detail
}  // namespace quillmarshal
