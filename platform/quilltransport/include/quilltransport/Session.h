#pragma once

#include <quilltransport/Listeners.h>
#include <quilltransport/Transporter.h>

#include <quillcore/Guid.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace quilltransport {

// One connection that carries whole byte messages both ways.
//
// Threads: every member from any thread. Listeners are called on the implementation's
// threads; the messages of one session arrive in order.
class Session {
 public:
  virtual ~Session() = default;

  virtual quillcore::Guid AddSessionCloseListener(const SessionListener& listener) = 0;
  virtual quillcore::Guid AddRequestListener(const MessageListener& listener) = 0;
  virtual void RemoveListener(const quillcore::Guid& listenerID) = 0;
  // Stable while the session lives, unique among open sessions.
  virtual std::uint64_t GetSessionID() = 0;
  // Sends `count` bytes as one message; 0 when accepted.
  virtual TransportError Send(const std::uint8_t* bytes, std::size_t count) = 0;
  virtual void Disconnect() = 0;
  virtual bool IsDisconnected() = 0;
  // May be empty.
  virtual boost::shared_ptr<Transporter> GetTransporter() = 0;
  // Describes the peer, for logs.
  virtual std::string GetSpec() = 0;
};

}  // namespace quilltransport
