#pragma once

#include <quilltransport/Listeners.h>

#include <quillcore/Guid.h>

#include <string>

namespace quilltransport {

// An endpoint that accepts sessions.
//
// Threads: every member from any thread. Listeners are called on the implementation's
// threads, possibly concurrently, and may be called once more while RemoveListener runs.
class Server {
 public:
  virtual ~Server() = default;

  // Called once per new session; a non-zero result refuses it.
  virtual quillcore::Guid AddSessionStartListener(const SessionListener& listener) = 0;
  // Called once when a session ends.
  virtual quillcore::Guid AddSessionCloseListener(const SessionListener& listener) = 0;
  // Called once per received message.
  virtual quillcore::Guid AddRequestListener(const MessageListener& listener) = 0;
  virtual void RemoveListener(const quillcore::Guid& listenerID) = 0;
  // Describes the endpoint, for logs.
  virtual std::string GetSpec() = 0;
};

}  // namespace quilltransport
