#pragma once

#include <quilltransport/TransportError.h>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <vector>

namespace quilltransport {

class Session;

/// One whole received message.
typedef std::vector<std::uint8_t> ByteVector;
typedef boost::shared_ptr<ByteVector> ByteVectorPtr;

// What every transport keeps for the listeners registered with its Servers and Sessions:
// - Threads: listeners are called on the transport's own threads with no lock of the
//   transport held, so they may call back into it (Send, Disconnect, Add*Listener,
//   RemoveListener). Different sessions may be served concurrently.
// - Order: the calls of one session are serialised and in order: the server's start
//   listeners, then each received message (the server's request listeners, then the
//   session's own), then the close listeners (the server's, then the session's).
// - Exceptions: the transport catches whatever a listener throws, traces it and carries on
//   with the session.
// - Results: see Server::AddSessionStartListener for a start listener's; the results of
//   request and close listeners are ignored.
// - RemoveListener retires the listener; a call of the listener already in progress may
//   finish, so a listener must tolerate being called once more while RemoveListener runs.

/// A start or close listener. A close listener is called once per session on each end,
/// however the session ends: Disconnect at either end, the peer vanishing, a protocol error, a
/// refusal, or the end of the transport itself.
typedef boost::function<TransportError(boost::shared_ptr<Session>)> SessionListener;

/// A request listener: called once per received message, with the message's bytes.
typedef boost::function<TransportError(boost::shared_ptr<Session>, ByteVectorPtr)> MessageListener;

/// A task posted to a TaskRunner.
typedef boost::function<void()> Task;

}  // namespace quilltransport
