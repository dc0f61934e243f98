#pragma once

#include <cstdint>

namespace quilltransport {

/// Result of every listener and of Session::Send. 0 means handled or accepted.
enum TransportError : std::int32_t {
  kTransportErrorNone = 0,
  kTransportErrorTargetGone = 1,      ///< a listener's target object no longer exists
  kTransportErrorSendFailed = 2,      ///< the transport could not take the message
  kTransportErrorSessionRefused = 3,  ///< a start listener refused the session
  kTransportErrorNotRecognised = 4,   ///< a client could not classify the message
  kTransportErrorDisconnected = 5,    ///< the session is closed
  kTransportErrorBacklogFull = 6,     ///< the session's queue of unsent bytes is full
};

}  // namespace quilltransport
