#pragma once

#include <quillmarshal/Export.h>
#include <quillmarshal/RPCClient.h>
#include <quillmarshal/ReconnectOptions.h>
#include <quillmarshal/ValueTree.h>

#include <quilltransport/Network.h>
#include <quilltransport/Session.h>
#include <quilltransport/TaskRunner.h>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace quillmarshal {

class ReconnectingClientCore;

enum class ConnectionState {
  kConnecting,  ///< an attempt to open a session has begun
  kReady,       ///< a session is open: GetClient returns its RPCClient
  kLost,        ///< the session ended, or an attempt failed; the next attempt is waiting
  kGivenUp,     ///< mGiveUpAfter attempts in a row failed; no attempt follows
};

/// One state change, as the listener of a ReconnectingClient hears it.
struct ConnectionEvent {
  ConnectionState mState = ConnectionState::kConnecting;
  /// kLost and kGivenUp: why, e.g. the text of the attempt's TransportFailure ("cannot connect
  /// to unix:/tmp/x.sock: Connection refused") or "the session with unix:/tmp/x.sock closed".
  /// Empty for the other states.
  std::string mReason;
  /// Attempts in a row that have failed so far (0 after kReady and after a lost session).
  std::size_t mFailures = 0;
  /// kLost: how long the next attempt waits, jitter included. Zero for the other states.
  std::chrono::milliseconds mRetryDelay{0};
};

/// A client that outlives its connections: it opens a session, makes an RPCClient on it and,
/// whenever the session ends, opens another after a delay (ReconnectOptions.h), until it is
/// stopped or gives up.
///
///   quillmarshal::ReconnectingClient client(network, "unix:/run/app.sock", u"app", options,
///                                           [](const quillmarshal::ConnectionEvent& event) {
///                                             ...
///                                           });
///   client.SetDefaultDeadline(std::chrono::seconds(5));
///   if (const auto rpc = client.GetClient()) Call<Status>(*rpc, "status", onStatus, onError);
///
/// Calls are not resent. A call belongs to the RPCClient, and so to the session, it was sent
/// on: when that session ends, every call still pending ends with -10001
/// kErrorConnectionTerminated "RPC connection terminated", once, exactly as RPCClient.h
/// describes, and the next session starts with nothing pending. Whether a call is safe to
/// repeat is the application's to judge; it may send it again on the next client.
/// Settings that carry over: the default deadline set here applies to every session's client.
/// Pushes reach the handlers registered in the process (OnPush in TypedClient.h,
/// MessageRegistrar.h) whichever session brings them, so handlers registered once serve every
/// session.
///
/// Owns: its inner object (ReconnectingClientCore), which owns the thread that makes the
///   attempts, the connector (for the first constructor: a reference to the Network), the task
///   runner, and the RPCClient of the current session. The RPCClient is shared with whoever
///   called GetClient: a handle kept past its session's end stays valid, and its calls fail
///   with -10001. Session listeners and delayed tasks hold weak references to the inner object.
/// Threads: every member from any thread. The connector and the listener run on the client's
///   own thread, one call at a time, so the listener hears the changes one at a time and in
///   order: each kConnecting is followed by one of kReady, kLost, kGivenUp; each kReady by
///   kLost, unless the client stops first. The delays are waited on the task runner's clock
///   (TaskRunner::PostAfter); its thread only wakes the client's own thread.
/// Locks: one mutex around the current client, the settings and the state of the loop, never
///   held while the connector, the listener or the transport runs; it is taken before the
///   request mutex of an RPCClient (SetDefaultDeadline is applied under it).
/// Failure: a connector that throws fails its attempt, the exception's what() being the
///   reason; one that returns an empty session fails it too. A task runner that cannot run
///   delayed tasks (PostAfter returns 0, as a Network's does once its destruction has begun)
///   makes the client give up. What the listener throws is caught and traced on the channel
///   "quillmarshal"; the client carries on.
/// Stop and destruction: stop the attempts, cancel the waiting delay, close the current session
///   (its pending calls end with -10001) and join the client's thread. An attempt in progress
///   is not interrupted: they wait until it returns, at most the connect timeout of the Network
///   (NetworkOptions::mConnectTimeout), and close the session it brings. The listener is not
///   called once Stop has returned. Called from inside the listener, Stop does not wait for the
///   thread, and destruction lets the thread end by itself once the listener returns. Do not
///   stop or destroy the client on one of the network's own threads (in a callback of a call or
///   a push handler): an attempt in progress may need that thread to finish (a tls: handshake),
///   so Stop would wait on itself; hand the stop to a thread of the application instead.
class QUILLMARSHAL_EXPORT ReconnectingClient {
 public:
  typedef boost::function<void(const ConnectionEvent&)> StateListener;
  /// Opens one session, blocking; throws (TransportFailure, or any std::exception) when it
  /// cannot.
  typedef boost::function<boost::shared_ptr<quilltransport::Session>()> Connector;

  /// Connects with network->Connect(spec); waits the delays on the network's task runner.
  /// `name` names the RPCClients (their log file). The first attempt starts at once; the
  /// listener (may be empty) hears it.
  ReconnectingClient(const boost::shared_ptr<quilltransport::Network>& network, std::string spec,
                     WString name, ReconnectOptions options = ReconnectOptions(),
                     StateListener listener = StateListener());
  /// Connects with `connect`; waits the delays on `runner` (an empty one counts as a runner that
  /// cannot run delayed tasks: the client gives up when it would wait).
  ReconnectingClient(Connector connect, boost::shared_ptr<quilltransport::TaskRunner> runner,
                     WString name, ReconnectOptions options = ReconnectOptions(),
                     StateListener listener = StateListener());
  ~ReconnectingClient();

  ReconnectingClient(const ReconnectingClient&) = delete;
  ReconnectingClient& operator=(const ReconnectingClient&) = delete;

  /// The RPCClient of the open session; empty while there is none (connecting, lost, given up,
  /// stopped). Empty from the moment the session's end reaches the client, before kLost is
  /// heard.
  boost::shared_ptr<RPCClient> GetClient() const;

  /// The default deadline of the current client and of every later one (RPCClient.h).
  void SetDefaultDeadline(std::optional<std::chrono::milliseconds> deadline);
  std::optional<std::chrono::milliseconds> GetDefaultDeadline() const;

  /// See "Stop and destruction" above. Idempotent; nothing restarts the client.
  void Stop();

 private:
  boost::shared_ptr<ReconnectingClientCore> mCore;
};

}  // namespace quillmarshal
