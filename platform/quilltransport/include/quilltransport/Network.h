#pragma once

#include <quilltransport/Export.h>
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

// The transport: a pool of I/O threads that carries sessions over three kinds of endpoint,
// named by a spec:
//   "memory:NAME"      in-process, registered in this Network only; no sockets
//   "unix:PATH"        a Unix-domain stream socket
//   "tcp:HOST:PORT"    TCP; HOST is a name, an IPv4 address or a bracketed IPv6 address
//                      ("tcp:[::1]:80"); port 0 listens on a free port
// On sockets every message is a frame: its length as 4 bytes, little-endian, then its bytes.
//
//   auto network = quilltransport::Network::Create();
//   auto server = network->Listen("tcp:127.0.0.1:0");  // server->GetSpec() names the port
//   server->AddRequestListener(onRequest);
//   auto session = network->Connect(server->GetSpec());
//   session->Send(bytes, count);
//
// Listeners. All listener calls run on the network's threads with no lock of the transport
// held, so they may call back into it (Send, Disconnect, Add*Listener, RemoveListener). The
// calls of one session are serialised and in order: the server's start listeners, then each
// received message (the server's request listeners, then the session's own), then the close
// listeners (the server's, then the session's). Each session is bound to one of the I/O
// threads, taken in turn as sessions open, and all of its calls run there; sessions on
// different threads run concurrently, while a listener that blocks holds up the other
// sessions of its thread (and the tasks, when they share it). The transport catches and
// traces (channel "quilltransport") whatever a listener throws and carries on with the
// session; it ignores the results of request and close listeners.
// - Start (server only): once per accepted session, before any of its messages. A non-zero
//   result (kTransportErrorSessionRefused by convention) makes the server close the session;
//   its close listeners then run once as usual. An exception counts as acceptance. A session
//   that the Network's destruction closes before it was started gets neither call.
// - Close: once per session on each end, however it ends: Disconnect at either end, the peer
//   vanishing, a protocol error, a refusal, or the Network's destruction. A close listener
//   added to a session that has already closed is called once, soon, on a network thread
//   (unless the Network is being or has been destroyed).
// - Request: once per received message. While a session has no request listener (its own or
//   its server's), received messages are held, in order, and delivered once one is added
//   through the session's AddRequestListener; a session that closes drops what it holds.
//   Holding is bounded by mMaxBacklogBytes: past it the session stops reading from its peer
//   until a listener is added. The server's request listeners are meant to be registered
//   before sessions arrive.
// - RemoveListener retires the listener; a call that is already in progress may finish.
//
// Sessions. Connect blocks until the session is open (a socket is connected) and returns it
// open; it never calls a listener itself. Send copies the message, queues it and returns at
// once; it never waits for the peer. It answers 0 when queued, kTransportErrorDisconnected
// once the session is closing, kTransportErrorBacklogFull when the backlog would pass
// mMaxBacklogBytes and kTransportErrorSendFailed for a message longer than mMaxMessageBytes.
// Disconnect closes the session at once: IsDisconnected is true when it returns, no further
// message is delivered to it, and its close listeners run soon on a network thread. What
// Send had accepted still reaches the peer (a socket lingers up to 10 seconds to write it;
// destroying the Network drops it). Disconnecting either end of a memory: pair closes both.
// GetSessionID is unique within the Network. GetTransporter returns the Network while it
// lives, and empty once its destruction has begun.
//
// Owns: the I/O threads; every open session and every endpoint still listening, until the
//   Network is destroyed. Sessions, servers and the task runner keep only the machinery they
//   need alive, never the Network itself, so they may outlive it: a session then answers
//   IsDisconnected true and Send kTransportErrorDisconnected, and a server accepts nothing.
// Threads: every member from any thread. Destroying the last reference closes every session
//   and endpoint (their close listeners run), stops the threads and joins them, so no
//   listener or task runs once the destructor returns. When the last reference goes on one
//   of the network's own threads (inside a listener or task), that thread cannot be joined:
//   the sessions are then closed and the threads end, detached, once the running listener
//   or task returns.
// Locks: one network mutex around its registries of sessions and endpoints; one mutex per
//   listener list, per session send queue (for memory: its inbox) and per listening socket
//   (taken before the network mutex). None is held during a call out.
class QUILLTRANSPORT_EXPORT Network final : public Transporter {
 public:
  // Starts the I/O threads.
  static boost::shared_ptr<Network> Create(const NetworkOptions& options = NetworkOptions());
  ~Network() override;

  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Starts accepting sessions on `spec`. The server listens until its last reference goes or
  // the Network is destroyed. Unix sockets are created readable and writable by the owner
  // only (0600); a stale socket file that nobody listens on is replaced, any other file at
  // PATH is left alone and refused, and the file is removed when the server stops. Throws
  // TransportFailure, e.g. "cannot listen on unix:/tmp/x: Address already in use".
  boost::shared_ptr<Server> Listen(const std::string& spec);

  // Opens a session to `spec`, blocking until connected. Throws TransportFailure, e.g.
  // "cannot connect to memory:x: no such endpoint".
  boost::shared_ptr<Session> Connect(const std::string& spec);

  // Runs posted tasks one at a time, in the order posted, on the network's threads. The same
  // runner for every call. A task that throws is traced; the next one runs. Tasks posted once
  // the Network's destruction has begun are dropped.
  boost::shared_ptr<TaskRunner> GetTaskRunner() override;

 private:
  explicit Network(const NetworkOptions& options);

  boost::shared_ptr<NetworkCore> mCore;       // shared with sessions, servers and threads
  boost::shared_ptr<TaskRunner> mTaskRunner;  // created with the Network
  std::unique_ptr<NetworkThreads> mThreads;   // joined or detached by the destructor
};

}  // namespace quilltransport
