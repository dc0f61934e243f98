#pragma once

#include <quillmarshal/Convert.h>
#include <quillmarshal/ErrorCodes.h>
#include <quillmarshal/Pusher.h>
#include <quillmarshal/ValueTree.h>
#include <quillmarshal/detail/TypedAnswers.h>

#include <boost/shared_ptr.hpp>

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

// The answers of one exchange (a message with "xid"), the first parameter of a streaming
// typed method:
//   RegisterMethod("watch", [](Stream<Event> events, std::string topic) { ... events.Send(e); });
// Made by the typed layer from the session's Pusher and the exchange's xid; copy it to keep
// answering later, from any thread, as often as the method likes. The exchange has no end on
// this side: the peer's client completes it.
//
// Owns: a strong reference to the Pusher (which keeps the session alive), shared by the
// copies. Threads: any; no state, no lock. The bool results say whether the transport took
// the answer; a refused send disconnects the session.
template <typename T>
class Stream {
  static_assert(!std::is_reference<T>::value && !std::is_const<T>::value,
                "a Stream carries a plain value type");

 public:
  // Answers the exchange with ToTree(value) as a result. A value that does not convert is
  // answered with the error kErrorHandlerException (-10000) "Got std::exception '<the
  // conversion error>'" instead, and the result is false; nothing is thrown.
  bool Send(const T& value) const {
    Variant result;
    try {
      result = ToTree(value);
    } catch (const ConversionError&) {
      Fail(kErrorHandlerException, detail::HandlerExceptionText(std::current_exception()));
      return false;
    }
    return mPusher->SendResponseExGeneral(mXID, std::move(result));
  }

  // Answers the exchange with the error `code` and `message` (UTF-8).
  bool Fail(std::int32_t code, const std::string& message) const {
    return mPusher->SendResponseEx(mXID, code, detail::TypedText(message));
  }

  std::int64_t GetXID() const { return mXID; }

 private:
  template <typename F>
  friend class detail::MethodHandler;
  Stream(boost::shared_ptr<Pusher> pusher, std::int64_t xid)
      : mPusher(std::move(pusher)), mXID(xid) {}

  boost::shared_ptr<Pusher> mPusher;
  std::int64_t mXID;
};

}  // namespace quillmarshal
