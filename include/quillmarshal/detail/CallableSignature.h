#pragma once

#include <boost/callable_traits/args.hpp>
#include <boost/callable_traits/return_type.hpp>

#include <cstddef>
#include <tuple>
#include <type_traits>

namespace quillmarshal {

template <typename R>
class Reply;
template <typename T>
class Stream;

namespace detail {

/// What the typed layer reads from the signature of a callable it registers: a function
/// pointer, a lambda or functor with one (not overloaded, not generic) operator(), or a
/// std::function. Member function pointers are refused: bind the object in a lambda.
///
/// Kinds, by the first parameter (decayed):
///   kPlain     R f(A...)                    answers with the return value
///   kDeferred  void f(Reply<R>, A...)       answers through the Reply, now or later
///   kStream    void f(Stream<T>, A...)      answers an exchange any number of times
/// `Params` holds the declared types of the parameters that come from "params" (A...), so
/// kParameterCount is the number of params a message must carry.
enum class CallableKind { kPlain, kDeferred, kStream };

template <typename T>
struct ReplyValue {
  static constexpr bool kIsReply = false;
};
template <typename R>
struct ReplyValue<Reply<R>> {
  static constexpr bool kIsReply = true;
};

template <typename T>
struct StreamItem {
  static constexpr bool kIsStream = false;
};
template <typename T>
struct StreamItem<Stream<T>> {
  static constexpr bool kIsStream = true;
};

template <typename Tuple>
struct FirstAndRest {
  using First = void;
  using Rest = std::tuple<>;
};
template <typename Head, typename... Tail>
struct FirstAndRest<std::tuple<Head, Tail...>> {
  using First = Head;
  using Rest = std::tuple<Tail...>;
};

template <typename F>
struct CallableSignature {
  static_assert(!std::is_member_pointer<F>::value,
                "a member function cannot be registered: bind its object in a lambda");

  using Args = boost::callable_traits::args_t<F>;
  using Result = boost::callable_traits::return_type_t<F>;
  /// The declared type of the first parameter (void when there is none).
  using First = typename FirstAndRest<Args>::First;

  static constexpr CallableKind kKind =
      ReplyValue<std::decay_t<First>>::kIsReply    ? CallableKind::kDeferred
      : StreamItem<std::decay_t<First>>::kIsStream ? CallableKind::kStream
                                                   : CallableKind::kPlain;

  using Params =
      std::conditional_t<kKind == CallableKind::kPlain, Args, typename FirstAndRest<Args>::Rest>;
  static constexpr std::size_t kParameterCount = std::tuple_size<Params>::value;

  static_assert(kKind == CallableKind::kPlain || std::is_void<Result>::value,
                "a method that answers through a Reply or a Stream returns void");
};

}  // namespace detail
}  // namespace quillmarshal
