#pragma once

#include <quillmarshal/Export.h>
#include <quillmarshal/Sender.h>
#include <quillmarshal/ValueTree.h>

#include <quilltransport/PeerIdentity.h>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

namespace quillmarshal {

class ServerCallAccess;
class SessionCalls;

/// Sends to one session's peer: push notifications, and any number of answers to its
/// exchange requests. An RPCServer keeps one per session; copies are independent and keep the
/// session alive.
///
/// The Pusher of an RPCServer also follows the session's exchanges while they are live: from
/// the moment the exchange request is handed to its handler until the client cancels it
/// ("rpc.cancel", which its RPCClient sends when it completes or cancels the exchange), its
/// deadline ("rpc.timeout") passes, the server ends it (EndExchange) or the session closes.
/// Answers sent after that are harmless: the client drops them.
///
/// Threads: any. No lock but the exchanges' table's, never held while a callback runs. The
/// bool results say whether the transport took the message; a refused send disconnects the
/// session.
class QUILLMARSHAL_EXPORT Pusher : public Sender {
 public:
  Pusher(boost::shared_ptr<quilltransport::Session> session, const WString& ownerName,
         std::int64_t ownerID);

  /// Adds "push": true to `message` (an Object; the caller's own tree gains the member) and
  /// sends it. The tree must not be used by another thread during the call. A tree that
  /// quillcore::GetJSONString cannot write (a node of another type, text that is not UTF-8,
  /// ...) raises nothing: nothing is sent or logged, the error is traced on the channel
  /// "quillmarshal" and the result is false; the tree keeps its "push" member.
  bool SendPushNotification(Variant message);

  /// Answers exchange `xid` with a result. A result that quillcore::GetJSONString cannot write
  /// raises nothing: the exchange is answered instead with the error -10000 "Got
  /// std::exception '" + the writer's what() + "'", as a request whose handler raised it would
  /// be, and the result is false.
  bool SendResponseExGeneral(std::int64_t xid, Variant result);
  /// Answers exchange `xid` with an error; never carries "originalRequest".
  bool SendResponseEx(std::int64_t xid, std::int32_t code, const WString& message);

  /// Ends exchange `xid`: sends its end marker, the error answer -10007 kErrorExchangeEnded
  /// "Exchange ended", after which the client completes the exchange, and stops following it
  /// (its cancellation callbacks never run). Send answers of `xid` no more after it.
  bool EndExchange(std::int64_t xid);

  /// True once exchange `xid` is no longer live: cancelled, past its deadline, ended, its session
  /// closed, or never received on this session. Always false for a Pusher that no RPCServer
  /// made.
  bool IsCancelled(std::int64_t xid) const;
  /// Runs `callback` once when exchange `xid` is cancelled (by the client, at its deadline or as
  /// its session closes), on the thread that cancels it, as Responder::OnCancelled; at once on
  /// the calling thread when the exchange is not live. Never runs once the server ended it, nor
  /// for a Pusher that no RPCServer made.
  void OnCancelled(std::int64_t xid, boost::function<void()> callback) const;
  /// The time left before exchange `xid`'s deadline, as Responder::GetTimeLeft; empty when it has
  /// none or is not live.
  std::optional<std::chrono::milliseconds> GetTimeLeft(std::int64_t xid) const;

  std::uint64_t GetSessionID() const;
  bool IsDisconnected() const;
  /// Who the session's peer is, as its transport knows it (quilltransport/PeerIdentity.h): the
  /// caller of every exchange on the session. Empty once the session has closed. From any
  /// thread; asks the session each time and keeps nothing.
  quilltransport::PeerIdentity GetPeer() const;

 private:
  friend class ServerCallAccess;
  boost::shared_ptr<SessionCalls> mCalls;  ///< empty unless an RPCServer made it
};

}  // namespace quillmarshal
