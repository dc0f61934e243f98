#pragma once

#include <quillmarshal/Export.h>
#include <quillmarshal/Pusher.h>
#include <quillmarshal/Responder.h>
#include <quillmarshal/ValueTree.h>

#include <quilltransport/PeerIdentity.h>

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quillmarshal {
namespace detail {

/// Where the one answer of a plain or deferred typed method goes: the Responder of a request,
/// or the Pusher and xid of an exchange (such a method answers an exchange once). Copies share
/// the answered state.
///
/// Owns: a copy of the Responder (shared by the copies of the channel; it keeps the session
/// alive), or a strong reference to the Pusher and a shared answered flag.
/// Threads: any, but one request must not be answered from two threads at once; no lock.
/// Failure: a second answer of a request raises quillcore::Error (the Responder's contract
/// check) and sends nothing; a second answer of an exchange is dropped.
/// Cancellation: the Responder's state, or the Pusher's for the xid (see Reply.h).
class QUILLMARSHAL_EXPORT ReplyChannel {
 public:
  explicit ReplyChannel(const Responder& responder);
  ReplyChannel(boost::shared_ptr<Pusher> pusher, std::int64_t xid);

  void SendResult(Variant result) const;
  /// `message` is UTF-8.
  void SendError(std::int32_t code, const std::string& message) const;

  /// True once answered through any copy.
  bool DidSendResponse() const;

  bool IsCancelled() const;
  /// Runs `callback` once when the call is cancelled, unless it was answered before; an empty
  /// callback is ignored.
  void OnCancelled(std::function<void()> callback) const;
  std::optional<std::chrono::milliseconds> GetTimeLeft() const;
  /// The caller: the Responder's or the Pusher's GetPeer.
  quilltransport::PeerIdentity GetPeer() const;

 private:
  /// Claims the exchange's one answer; false when it was answered before.
  bool ClaimExchangeAnswer() const;

  boost::shared_ptr<Responder> mResponder;  ///< null for an exchange
  boost::shared_ptr<Pusher> mPusher;        ///< null for a request
  std::int64_t mXID = 0;
  boost::shared_ptr<std::atomic<bool>> mExchangeAnswered;  ///< null for a request
};

}  // namespace detail
}  // namespace quillmarshal
