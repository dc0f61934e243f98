#pragma once

#include <quilltransport/Export.h>
#include <quilltransport/NetworkCounters.h>
#include <quilltransport/NetworkOptions.h>
#include <quilltransport/Server.h>
#include <quilltransport/Session.h>
#include <quilltransport/TaskRunner.h>
#include <quilltransport/Transporter.h>

#include <boost/shared_ptr.hpp>

#include <memory>
#include <string>

namespace quilltransport {

class NetworkCore;
struct NetworkThreads;

/// The transport: a pool of I/O threads that carries sessions over four kinds of endpoint,
/// named by a spec:
///   "memory:NAME"      in-process, registered in this Network only; no sockets
///   "unix:PATH"        a Unix-domain stream socket
///   "tcp:HOST:PORT"    TCP; HOST is a name, an IPv4 address or a bracketed IPv6 address
///                      ("tcp:[::1]:80"); port 0 listens on a free port. Listening off
///                      loopback takes NetworkOptions::mAllowInsecureTCP
///   "tls:HOST:PORT"    TCP with TLS (TLSOptions.h): a handshake first, with the network's
///                      certificates and checks, then the same frames inside the TLS stream
/// On sockets every message is a frame: its length as 4 bytes, little-endian, then its bytes.
/// Each session tells who its peer is (Session::GetPeer, PeerIdentity.h).
///
///   auto network = quilltransport::Network::Create();
///   auto server = network->Listen("tcp:127.0.0.1:0");  // server->GetSpec() names the port
///   server->AddRequestListener(onRequest);
///   auto session = network->Connect(server->GetSpec());
///   session->Send(bytes, count);
///
/// Its sessions, servers and task runner keep the contracts of Session, Server, TaskRunner and
/// Listeners.h; what follows is particular to the Network.
///
/// Threads of the listeners. Each session is bound to one of the I/O threads, taken in turn as
///   sessions open, and its listener calls run there, with one exception: a received message
///   of at least mWorkerMessageBytes (64 KiB by default) goes to the request listeners on one
///   of the mWorkerThreads worker threads, so that parsing or handling it, however long it
///   takes, does not hold up the other sessions of its I/O thread. Per session the calls stay
///   one at a time and in order: the messages that follow a large one, and the close
///   listeners, wait until its call has returned (they count as held, see Sessions). Small
///   messages are delivered on the I/O thread at once, without a hop: a listener that blocks
///   on one of them holds up the other sessions of its thread (and the tasks, when they share
///   it), so such a listener should hand slow work to a thread of its own. Sessions on
///   different threads run concurrently. What a listener or task throws is traced on the
///   channel "quilltransport", like everything else the transport traces.
/// Sessions. Connect blocks until the session is open (a socket is connected) and returns it
///   open; it never calls a listener itself. Send's limits are mMaxMessageBytes and
///   mMaxBacklogBytes of the NetworkOptions. The messages a session holds while it has no
///   request listener, or while a worker delivers one of its messages, are bounded by
///   mMaxBacklogBytes (the one on the worker included): past it the session stops reading
///   from its peer until a listener is added or the worker is done. After Disconnect, a
///   socket lingers up to 10 seconds to write what Send had accepted (destroying the Network
///   drops it). Disconnecting either end of a memory: pair closes both. GetSessionID is
///   unique within the Network. GetTransporter returns the Network while it lives, and empty
///   once its destruction has begun.
/// Limits. Each is a setting of NetworkOptions, and each event it causes is one warning line
///   (Warnings.h) and a count (GetCounters):
///   - session cap: past mMaxSessions open sessions of a listening socket (kept under the
///     descriptor limit), a new connection is accepted and closed at once, never left waiting
///     in the listen queue; no listener is called for it (kSessionCap).
///   - descriptors: when accepting fails for want of descriptors or memory, accepting rests
///     for 100 ms and tries again, until it succeeds or the server stops; one warning per run
///     of failures (kDescriptors), however many retries it takes; the connections wait in the
///     listen queue meanwhile.
///   - frames and backlogs: see mMaxMessageBytes and mMaxBacklogBytes (kFrameTooLarge,
///     kBacklogFull).
///   - time: a frame that does not arrive in full within mFrameTimeout of its first byte
///     (kFrameTimeout) and, when mIdleTimeout is set, a session idle for that long
///     (kIdleTimeout) close the socket session, dropping what it held: its close listeners run
///     as for any other close. tcp: sessions have keepalive and TCP_USER_TIMEOUT set; one that
///     the system gives up on closes (kKeepalive).
///   - connecting: Connect gives up after mConnectTimeout (kConnectTimeout).
/// Memory. Every session charges what it holds for its peer against the network's
///   mMemoryBudgetBytes (512 MiB by default): received messages until they are delivered,
///   the frame being received as allocated, the send backlog. Rather than allocate past it,
///   socket sessions stop reading (back-pressure) and read again as memory frees; those
///   holding under 64 KiB keep reading, so small requests are still served, and a session
///   whose send backlog and undelivered messages pass its share (max(4 MiB, budget / 64))
///   stops reading until its peer takes its answers (see mMemoryBudgetBytes for the rules;
///   kMemoryBudget, GetCounters). After a
///   release of 1 MiB or more, the heap is trimmed (glibc malloc_trim) a second later, at most
///   once a second, so that the pages of a burst go back to the system.
/// Sockets. A socket that cannot be made non-blocking (a write on it could stall an I/O
///   thread) never becomes a session: the failure is traced and the socket closed. For an
///   accepted one no listener is called; Connect throws TransportFailure.
/// Destruction. A session that the Network's destruction closes before it was started gets
///   neither a start nor a close call. A close listener added to a closed session is not
///   called once the Network's destruction has begun.
///
/// Owns: the I/O threads and the worker threads; every open session and every endpoint still
///   listening, until the Network is destroyed. Sessions, servers and the task runner keep
///   only the machinery they need alive, never the Network itself, so they may outlive it: a
///   session then answers IsDisconnected true and Send kTransportErrorDisconnected, and a
///   server accepts nothing.
/// Threads: every member from any thread. Destroying the last reference closes every session
///   and endpoint (their close listeners run), stops the threads and joins them, so no
///   listener or task runs once the destructor returns. When the last reference goes on one
///   of the network's own threads (inside a listener or task), that thread cannot be joined:
///   the sessions are then closed and the threads end, detached, once the running listener
///   or task returns.
/// Locks: one network mutex around its registries of sessions and endpoints; one mutex per
///   listener list, per session send queue (for memory: its inbox) and per listening socket
///   (taken before the network mutex). None is held during a call out.
class QUILLTRANSPORT_EXPORT Network final : public Transporter {
 public:
  /// Starts the I/O threads and the worker threads.
  static boost::shared_ptr<Network> Create(const NetworkOptions& options = NetworkOptions());
  ~Network() override;  // NOLINT(bugprone-exception-escape): see Network.cpp

  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  /// Starts accepting sessions on `spec`. The server listens until its last reference goes or
  /// the Network is destroyed. Unix sockets are created readable and writable by the owner
  /// only (0600); a stale socket file that nobody listens on is replaced, any other file at
  /// PATH is left alone and refused, and the file is removed when the server stops. Throws
  /// TransportFailure, e.g. "cannot listen on unix:/tmp/x: Address already in use".
  boost::shared_ptr<Server> Listen(const std::string& spec);

  /// Opens a session to `spec`, blocking until connected, at most mConnectTimeout, and for
  /// tls: until its handshake has finished, at most mTLS.mHandshakeTimeout more. Throws
  /// TransportFailure, e.g. "cannot connect to memory:x: no such endpoint", "cannot connect
  /// to tcp:10.0.0.1:80: timed out after 10000 ms", "cannot connect to tls:h:443: TLS
  /// handshake failed: certificate verify failed (hostname mismatch)". A tls: Connect waits
  /// for one of the network's I/O threads: on a network with one I/O thread, do not call it
  /// from that thread (it throws TransportFailure there).
  boost::shared_ptr<Session> Connect(const std::string& spec);

  /// Runs posted tasks on one of the network's threads, between the listener calls of the
  /// sessions bound to it. The same runner for every call. Delayed tasks (PostAfter) run on
  /// that same thread, their delays measured on the steady clock. Tasks posted once the
  /// Network's destruction has begun are dropped; from then PostAfter returns 0 (also through
  /// a runner kept after the Network is gone), and delayed tasks still waiting are dropped
  /// however long their delay, so they never hold up the destruction.
  boost::shared_ptr<TaskRunner> GetTaskRunner() override;

  /// The network's counters now (see NetworkCounters.h). Reads atomics only: cheap, and never
  /// waits for an I/O thread.
  NetworkCounters GetCounters() const;

 private:
  explicit Network(const NetworkOptions& options);

  boost::shared_ptr<NetworkCore> mCore;       ///< shared with sessions, servers and threads
  boost::shared_ptr<TaskRunner> mTaskRunner;  ///< created with the Network
  std::unique_ptr<NetworkThreads> mThreads;   ///< joined or detached by the destructor
};

}  // namespace quilltransport
