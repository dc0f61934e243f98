#pragma once

#include <quillmarshal/Convert.h>
#include <quillmarshal/ErrorCodes.h>
#include <quillmarshal/Pusher.h>
#include <quillmarshal/ValueTree.h>
#include <quillmarshal/detail/TypedAnswers.h>

#include <quilltransport/PeerIdentity.h>

#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace quillmarshal {

namespace detail {
template <typename F>
class MethodHandler;
}  // namespace detail

/// The answers of one exchange (a message with "xid"), the first parameter of a streaming
/// typed method:
///   RegisterMethod("watch", [](Stream<Event> events, std::string topic) { ... events.Send(e); });
/// Made by the typed layer from the session's Pusher and the exchange's xid; copy it to keep
/// answering later, from any thread, as often as the method likes, until the exchange ends:
/// End() here, or the client's side, which completes or cancels it (rpc.cancel), lets its
/// deadline pass ("rpc.timeout"), or closes the session. Answers sent after that are
/// harmless: the client drops them.
///
/// The state of the exchange, the Pusher's (Pusher.h), shared by the copies:
/// - IsCancelled(): true once the exchange is no longer live: cancelled by the client, past its
///   deadline, ended by End(), or its session closed.
/// - OnCancelled(callback): runs `callback` once when the exchange is cancelled (by the client,
///   at its deadline or as its session closes), on the thread that cancels it (the transport
///   thread that delivered rpc.cancel, the session's task runner thread at the deadline, the
///   thread that closes the session), with no library lock held; at once on the calling thread
///   when the exchange is no longer live. End() runs none of the callbacks registered before
///   it. A producer stops there:
///     RegisterMethod("ticker", [](Stream<Tick> ticks) {
///       ticks.OnCancelled([feed = Feed::Open(ticks)] { feed->Close(); });
///     });
/// - GetTimeLeft(): the time left before the exchange's deadline (the "rpc.timeout" the client
///   sent, counted from its receipt; never negative); empty when it has none or is not live.
///
/// GetPeer() says who subscribed, as the session's transport knows it
/// (quilltransport/PeerIdentity.h), as Reply's does: empty once the session has closed; it asks
/// the session each time, from any thread.
///
/// Owns: a strong reference to the Pusher (which keeps the session alive), shared by the
/// copies. Threads: any; no state of its own; no lock but the Pusher's table's, never held
/// while a callback runs. The bool results of the sends say whether the transport took the
/// answer; a refused send disconnects the session.
template <typename T>
class Stream {
  static_assert(!std::is_reference<T>::value && !std::is_const<T>::value,
                "a Stream carries a plain value type");

 public:
  /// Answers the exchange with ToTree(value) as a result. A value that does not convert is
  /// answered with the error kErrorHandlerException (-10000) "Got std::exception '<the
  /// conversion error>'" instead, and the result is false; nothing is thrown.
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

  /// Answers the exchange with the error `code` and `message` (UTF-8).
  bool Fail(std::int32_t code, const std::string& message) const {
    return mPusher->SendResponseEx(mXID, code, detail::TypedText(message));
  }

  /// Ends the exchange: sends its end marker ({"xid": N, "error": {"code": kErrorExchangeEnded,
  /// "message": "Exchange ended"}}), after which the client's subscription hears onEnd, once,
  /// and no answer of the exchange; send nothing more after it. Runs no OnCancelled callback.
  /// The result says whether the transport took the marker.
  bool End() const { return mPusher->EndExchange(mXID); }

  bool IsCancelled() const { return mPusher->IsCancelled(mXID); }
  /// An empty callback is ignored.
  void OnCancelled(std::function<void()> callback) const {
    if (callback) mPusher->OnCancelled(mXID, std::move(callback));
  }
  std::optional<std::chrono::milliseconds> GetTimeLeft() const {
    return mPusher->GetTimeLeft(mXID);
  }
  quilltransport::PeerIdentity GetPeer() const { return mPusher->GetPeer(); }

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
