#pragma once

#include <quillmarshal/Export.h>
#include <quillmarshal/Sender.h>
#include <quillmarshal/ValueTree.h>

#include <quilltransport/PeerIdentity.h>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quillmarshal {

class ServerCallAccess;
class ServerCallHold;

/// Answers one request (a message with "id"), now or later through a copy. All copies share
/// one response state; a second answer through any of them is a contract violation, which
/// raises quillcore::Error and sends nothing.
///
/// A Responder that an RPCServer made also follows its request while it is in progress: the
/// client may cancel it ("rpc.cancel"), its deadline ("rpc.timeout") may pass, or its session
/// may close. Any of these cancels the request: IsCancelled turns true and the OnCancelled
/// callbacks run. An answer after that is harmless: it is sent, and the client drops it.
/// Answering the request, or the destruction of its last copy unanswered, ends that follow-up:
/// no cancellation is reported after it.
///
/// Owns: the session (shared) and the response state and the follow-up of the request (both
///   shared by the copies); a share of the request's text (for a Responder an RPCServer made,
///   the received message itself, which it keeps until its last copy is gone).
/// Threads: any, but one request must not be answered from two threads at once. No lock but
///   the follow-up's own, never held while a callback runs.
class QUILLMARSHAL_EXPORT Responder : public Sender {
 public:
  enum ResponseType : std::int32_t {
    ResponseType_kResponsePending = 0,
    ResponseType_kResultSent = 1,
    ResponseType_kErrorSent = 2,
  };

  Responder(boost::shared_ptr<quilltransport::Session> session, std::int64_t requestID,
            const WString& ownerName, std::int64_t ownerID, const WString& requestText);

  /// A result that quillcore::GetJSONString cannot write (a node of another type, text that is
  /// not UTF-8, ...) raises nothing: the request is answered instead as if its handler had
  /// raised that error, with SendError(-10000, "Got std::exception '" + its what() + "'").
  void SendGeneralResult(Variant result);
  /// Answers with an empty object as the result.
  void SendSimpleOK();
  void SendError(std::int32_t code, const WString& message);

  /// True once this request was answered through any copy.
  bool DidSendResponse() const;

  /// Marks this copy cancelled. Nothing reads the mark: answers are still sent, and IsCancelled
  /// does not report it (that is the client's cancellation).
  void Cancel();

  /// True once the request was cancelled: by its client, at its deadline or because its session
  /// closed. Always false for a Responder that no RPCServer made.
  bool IsCancelled() const;
  /// Runs `callback` once when the request is cancelled, on the thread that cancels it: the
  /// transport thread that delivered the client's "rpc.cancel", the session's task runner thread
  /// at the deadline, or the thread that closes the session; at once on the calling thread when
  /// it is cancelled already. Never runs once the request was answered (or its last copy went
  /// unanswered), nor for a Responder that no RPCServer made. No library lock is held. The
  /// request keeps the callback until then: one that holds a copy of this Responder keeps the
  /// request followed until it is answered, cancelled or its session closes.
  void OnCancelled(boost::function<void()> callback) const;
  /// The time left before the request's deadline, as its client gave it ("rpc.timeout")
  /// counted from receipt, in whole milliseconds and never negative; empty when it has none.
  std::optional<std::chrono::milliseconds> GetTimeLeft() const;

  std::uint64_t GetSessionID() const;
  bool IsDisconnected() const;
  /// Who sent the request, as the session's transport knows it (quilltransport/PeerIdentity.h):
  /// the same for every request of the session. Empty once the session has closed. From any
  /// thread; asks the session each time and keeps nothing.
  quilltransport::PeerIdentity GetPeer() const;

 private:
  /// As the public constructor, with the request's text shared where it lies (`requestUnits`
  /// units at `requestText`) instead of copied; for ServerCallAccess.
  Responder(boost::shared_ptr<quilltransport::Session> session, std::int64_t requestID,
            const WString& ownerName, std::int64_t ownerID,
            boost::shared_ptr<const char16_t> requestText, std::size_t requestUnits);

  std::int64_t mRequestID;
  /// The request's text, for the "originalRequest" of an error answer: shared, never copied
  /// unless such an answer is sent.
  boost::shared_ptr<const char16_t> mRequestText;
  std::size_t mRequestUnits;
  boost::shared_ptr<ResponseType> mResponse;
  bool mCancelled;

  friend class ServerCallAccess;
  boost::shared_ptr<ServerCallHold> mCall;  ///< empty unless an RPCServer follows the request
};

}  // namespace quillmarshal
