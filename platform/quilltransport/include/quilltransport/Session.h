#pragma once

#include <quilltransport/Listeners.h>
#include <quilltransport/PeerIdentity.h>
#include <quilltransport/Transporter.h>

#include <quillcore/Guid.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace quilltransport {

/// One connection that carries whole byte messages both ways. Its listeners are called as
/// Listeners.h describes.
///
/// Threads: every member from any thread.
class Session {
 public:
  virtual ~Session() = default;

  /// Called once when the session ends. A close listener added once the session has closed is
  /// called once, soon, on a transport thread.
  virtual quillcore::Guid AddSessionCloseListener(const SessionListener& listener) = 0;
  /// Called once per received message. While the session has no request listener (its own or
  /// its server's), received messages are held, in order, and delivered once one is added
  /// here; how much is held is bounded by the implementation. A session that closes drops
  /// what it holds.
  virtual quillcore::Guid AddRequestListener(const MessageListener& listener) = 0;
  virtual void RemoveListener(const quillcore::Guid& listenerID) = 0;
  /// Stable while the session lives, unique among open sessions.
  virtual std::uint64_t GetSessionID() = 0;
  /// Sends `count` bytes as one message. Copies the message, queues it and returns at once;
  /// never waits for the peer. Answers 0 when queued, kTransportErrorDisconnected once the
  /// session is closing, kTransportErrorBacklogFull when the queue of unsent bytes would pass
  /// the implementation's limit, and kTransportErrorSendFailed for a message it cannot take
  /// (e.g. one longer than its largest message).
  virtual TransportError Send(const std::uint8_t* bytes, std::size_t count) = 0;
  /// Closes the session at once: IsDisconnected is true when it returns, no further message is
  /// delivered to it, and its close listeners run soon on a transport thread. What Send had
  /// accepted still reaches the peer.
  virtual void Disconnect() = 0;
  virtual bool IsDisconnected() = 0;
  /// The transport that carries the session. May be empty.
  virtual boost::shared_ptr<Transporter> GetTransporter() = 0;
  /// Describes the peer, for logs.
  virtual std::string GetSpec() = 0;
  /// Who the peer is, as far as the transport knows (PeerIdentity.h); fixed once the session
  /// is open, so a start listener may decide on it. The default knows nothing.
  virtual PeerIdentity GetPeer() { return PeerIdentity(); }
  /// The longest message Send takes, in bytes; a longer one is refused with
  /// kTransportErrorSendFailed. The default: no limit of its own.
  virtual std::size_t GetMaxMessageBytes() { return static_cast<std::size_t>(-1); }
};

}  // namespace quilltransport
