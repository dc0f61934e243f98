#pragma once

#include <quilltransport/Listeners.h>

#include <quillcore/Guid.h>

#include <string>

namespace quilltransport {

/// An endpoint that accepts sessions. Its listeners are called for every session it accepted,
/// as Listeners.h describes.
///
/// Threads: every member from any thread.
class Server {
 public:
  virtual ~Server() = default;

  /// Called once per accepted session, before any of its messages. A non-zero result
  /// (kTransportErrorSessionRefused by convention) makes the server close the session; its
  /// close listeners then run once as usual. An exception counts as acceptance.
  virtual quillcore::Guid AddSessionStartListener(const SessionListener& listener) = 0;
  /// Called once when a session it accepted ends.
  virtual quillcore::Guid AddSessionCloseListener(const SessionListener& listener) = 0;
  /// Called once per message received by a session it accepted. Meant to be registered
  /// before sessions arrive.
  virtual quillcore::Guid AddRequestListener(const MessageListener& listener) = 0;
  virtual void RemoveListener(const quillcore::Guid& listenerID) = 0;
  /// Describes the endpoint, for logs.
  virtual std::string GetSpec() = 0;
};

}  // namespace quilltransport
