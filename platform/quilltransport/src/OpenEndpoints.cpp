/*
 * Turns a parsed spec into a listening server or a connected session, with one path for memory,
 * one for unix and a shared one for tcp and tls. Listening binds a socket on one of the core's
 * contexts and passes it to StartServer. Connecting reaches the peer on the calling thread within
 * a deadline, then OpenStream wraps the socket in a session and waits for its handshake outcome.
 * Memory connections use no socket: two sessions are linked directly. Failures found here leave
 * through CannotListen or CannotConnect, which do not return, so the code after a check may rely
 * on it.
 */
#include "OpenEndpoints.h"

#include "MemoryEndpoint.h"
#include "MemorySession.h"
#include "NetworkServer.h"
#include "SocketOptions.h"
#include "StreamAcceptor.h"
#include "StreamSession.h"
#include "SystemErrors.h"
#include "TimedConnect.h"
#include "TransportTrace.h"
#include "UnixSocketFile.h"

#include <quilltransport/TransportFailure.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/make_shared.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

namespace quilltransport {

namespace {

typedef boost::asio::ip::tcp TCP;
typedef boost::asio::local::stream_protocol Local;
// Sockets made for a session, on the io_context it will keep to.
typedef boost::asio::basic_stream_socket<TCP, Executor> TCPSocket;
// ConnectUnix and ConnectTCP both convert their socket to StreamSession::Socket, so one OpenStream
// serves both protocols.
typedef boost::asio::basic_stream_socket<Local, Executor> LocalSocket;

const char kShuttingDown[] = "the network is shutting down";

// Being noreturn, it can end a function such as ListenTCP without a return value after it. The
// message names the spec as requested, not the address that was bound.
[[noreturn]] void CannotListen(const TransportSpec& spec, const std::string& reason) {
  throw TransportFailure("cannot listen on " + spec.mText + ": " + reason);
}

[[noreturn]] void CannotConnect(const TransportSpec& spec, const std::string& reason) {
  throw TransportFailure("cannot connect to " + spec.mText + ": " + reason);
}

// The acceptor must already be listening. `spec` is what the caller asked for and is used in
// errors, while `serverSpec` is what the server is known by; for TCP it holds the bound address.
// `socketFile` is empty for TCP, and `tls` is empty unless accepted connections need a handshake.
template <typename Protocol>
boost::shared_ptr<Server> StartServer(const boost::shared_ptr<NetworkCore>& core,
                                      const TransportSpec& spec, const std::string& serverSpec,
                                      typename Protocol::acceptor&& acceptor,
                                      std::unique_ptr<UnixSocketFile> socketFile,
                                      const boost::shared_ptr<boost::asio::ssl::context>& tls) {
  const auto listeners = boost::make_shared<ServerListeners>(serverSpec);
  const auto endpoint = boost::make_shared<StreamAcceptor<Protocol>>(
      core, listeners, std::move(acceptor), std::move(socketFile), tls);
  if (!endpoint->Start()) {
    // The endpoint has taken over the acceptor and the socket file, so it is closed before the
    // throw.
    endpoint->Close();
    CannotListen(spec, kShuttingDown);
  }
  return boost::make_shared<NetworkServer>(listeners, endpoint);
}

boost::shared_ptr<Server> ListenMemory(const boost::shared_ptr<NetworkCore>& core,
                                       const TransportSpec& spec) {
  // The endpoint brings its own listener lists, and the server must share those same lists:
  // ConnectMemory gives them to each accepted session.
  const auto endpoint = MemoryEndpoint::Create(core, spec.mText, spec.mAddress);
  return boost::make_shared<NetworkServer>(endpoint->Listeners(), endpoint);
}

boost::shared_ptr<Server> ListenUnix(const boost::shared_ptr<NetworkCore>& core,
                                     const TransportSpec& spec) {
  // bind fails when the path already exists, so a file left behind has to go first.
  ClearStaleSocketFile(spec.mText, spec.mAddress);
  Local::acceptor acceptor(core->NextContext());
  boost::system::error_code error;
  acceptor.open(Local(), error);
  if (error) CannotListen(spec, error.message());
  // The socket file takes the socket's mode when it is bound: owner only from the start.
  if (::fchmod(acceptor.native_handle(), S_IRUSR | S_IWUSR) != 0) {
    CannotListen(spec, SystemErrorText(errno));
  }
  acceptor.bind(Local::endpoint(spec.mAddress), error);
  if (error) CannotListen(spec, error.message());
  // Created only after bind has succeeded, since before that a file at this path would not belong
  // to this socket.
  auto socketFile = std::make_unique<UnixSocketFile>(spec.mText, spec.mAddress);
  acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
  if (error) {
    // bind has already created the file, so a failed listen must take it away again.
    socketFile->Remove();
    CannotListen(spec, error.message());
  }
  return StartServer<Local>(core, spec, spec.mText, std::move(acceptor), std::move(socketFile),
                            nullptr);
}

// The server context of a tls: spec, or empty for tcp:.
boost::shared_ptr<boost::asio::ssl::context> ServerContext(
    const boost::shared_ptr<NetworkCore>& core, const TransportSpec& spec) {
  if (spec.mKind != TransportKind::kTLS) return nullptr;
  // A runtime_error from preparing the context is turned into the TransportFailure that callers of
  // ListenOn expect.
  try {
    return core->ServerTLSContext();
  } catch (const std::runtime_error& error) {
    CannotListen(spec, error.what());
  }
}

// Plain TCP off loopback lets anyone who reaches the port call the server in clear text: it
// takes the network's explicit consent.
void RequireConsentOffLoopback(const boost::shared_ptr<NetworkCore>& core,
                               const TransportSpec& spec, const TCP::endpoint& address) {
  if (spec.mKind != TransportKind::kTCP || core->Options().mAllowInsecureTCP) return;
  if (address.address().is_loopback()) return;
  CannotListen(spec, address.address().to_string() +
                         " is not a loopback address, and anyone who can reach it could call "
                         "the server in clear text: listen on tls:" +
                         spec.mText.substr(4) +
                         " instead, or allow plain TCP off loopback "
                         "(NetworkOptions::mAllowInsecureTCP, quillrpc serve --insecure)");
}

boost::shared_ptr<Server> ListenTCP(const boost::shared_ptr<NetworkCore>& core,
                                    const TransportSpec& spec) {
  // Fetched before any socket exists, so a TLS setup that cannot be loaded fails before a port is
  // taken.
  const boost::shared_ptr<boost::asio::ssl::context> tls = ServerContext(core, spec);
  boost::asio::io_context& context = core->NextContext();
  TCP::resolver resolver(context);
  boost::system::error_code error;
  const auto results =
      resolver.resolve(spec.mAddress, std::to_string(spec.mPort), TCP::resolver::passive, error);
  if (error) CannotListen(spec, error.message());
  for (const auto& result : results) {
    // This throws instead of moving on to the next result, so a host that resolves to a
    // non-loopback address is refused when that address is reached, even if a loopback one
    // follows.
    RequireConsentOffLoopback(core, spec, result.endpoint());
    TCP::acceptor acceptor(context);
    acceptor.open(result.endpoint().protocol(), error);
    // Lets a restarted server bind while connections of the previous one are still in TIME_WAIT.
    // Each step here runs only if those before it succeeded, so `error` keeps the first failure
    // for this address.
    if (!error) acceptor.set_option(TCP::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(result.endpoint(), error);
    if (!error) acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
    if (error) continue;
    // With port 0 the system picks the port at bind. Reading the address back gives the server a
    // spec that clients can connect to.
    const TCP::endpoint bound = acceptor.local_endpoint(error);
    if (error) continue;
    // The first address that can be bound wins; the remaining results are not listened on.
    return StartServer<TCP>(core, spec, FormatTCPSpec(bound, spec.mKind), std::move(acceptor),
                            nullptr, tls);
  }
  // After the loop `error` holds the failure of the last address tried. It is clear only when
  // there were no results.
  CannotListen(spec, error ? error.message() : "the host has no address");
}

// Opens the session of a connected socket; a tls: session once its handshake has finished.
boost::shared_ptr<Session> OpenStream(const boost::shared_ptr<NetworkCore>& core,
                                      const TransportSpec& spec, StreamSession::Socket&& socket,
                                      const std::string& peerSpec,
                                      const std::optional<StreamSession::TLSSetup>& tls) {
  boost::system::error_code error;
  if (!StreamSession::MakeNonBlocking(socket, peerSpec, error)) {
    CannotConnect(spec, "cannot make the socket non-blocking: " + error.message());
  }
  boost::shared_ptr<StreamSession> session;
  try {
    session =
        boost::make_shared<StreamSession>(core, nullptr, std::move(socket), peerSpec, nullptr, tls);
  } catch (const std::runtime_error& failure) {
    CannotConnect(spec, failure.what());
  }
  // The future is taken before Open, because after that the handshake may run and finish on the
  // I/O thread at any moment.
  std::future<std::string> handshake = session->HandshakeOutcome();
  if (!session->Open()) CannotConnect(spec, kShuttingDown);
  std::string failure;
  try {
    failure = handshake.get();
  } catch (const std::future_error&) {
    failure = kShuttingDown;  // the session went with the network before it finished
  }
  // An empty text means success; otherwise it is the reason the handshake failed.
  if (!failure.empty()) CannotConnect(spec, failure);
  return session;
}

boost::shared_ptr<Session> ConnectMemory(const boost::shared_ptr<NetworkCore>& core,
                                         const TransportSpec& spec) {
  const boost::shared_ptr<MemoryEndpoint> endpoint = core->FindMemoryEndpoint(spec.mAddress);
  if (!endpoint) CannotConnect(spec, "no such endpoint");
  const auto client =
      boost::make_shared<MemorySession>(core, core->NextContext(), nullptr, spec.mText);
  // Only this end gets the endpoint's listeners, which makes it the accepted session; the client
  // end has no server. The ends are linked before either is opened, so neither starts without its
  // peer.
  const auto server = boost::make_shared<MemorySession>(core, core->NextContext(),
                                                        endpoint->Listeners(), spec.mText);
  MemorySession::Link(client, server);
  // The server end first, so that its start listeners run before it sees any message.
  if (!server->Open()) CannotConnect(spec, kShuttingDown);
  if (!client->Open()) {
    // The server end is already registered and may have started, so it must be closed or it would
    // stay open without a client.
    server->Disconnect();
    CannotConnect(spec, kShuttingDown);
  }
  return client;
}

// When a connect started now must be done, from the network's mConnectTimeout.
std::chrono::steady_clock::time_point ConnectDeadline(const NetworkOptions& options) {
  const auto now = std::chrono::steady_clock::now();
  // A timeout of zero or less means no deadline. The second test subtracts instead of adding, so a
  // huge timeout cannot overflow the clock: it also becomes time_point::max(). A timeout of 5000
  // ms gives now plus five seconds.
  if (options.mConnectTimeout.count() <= 0 ||
      options.mConnectTimeout >= std::chrono::steady_clock::time_point::max() - now) {
    return std::chrono::steady_clock::time_point::max();
  }
  return now + options.mConnectTimeout;
}

[[noreturn]] void ConnectTimedOut(const boost::shared_ptr<NetworkCore>& core,
                                  const TransportSpec& spec) {
  const std::string reason =
      "timed out after " + std::to_string(core->Options().mConnectTimeout.count()) + " ms";
  // Warned about as well as thrown, unlike other connect failures here.
  core->Warn(WarningKind::kConnectTimeout, spec.mText, reason);
  CannotConnect(spec, reason);
}

boost::shared_ptr<Session> ConnectUnix(const boost::shared_ptr<NetworkCore>& core,
                                       const TransportSpec& spec) {
  const auto deadline = ConnectDeadline(core->Options());
  LocalSocket socket(core->NextContext());
  boost::system::error_code error;
  socket.open(Local(), error);
  if (error) CannotConnect(spec, error.message());
  const Local::endpoint address(spec.mAddress);
  error = ConnectBefore(socket.native_handle(), address.data(), address.size(), deadline);
  if (error == boost::asio::error::timed_out) ConnectTimedOut(core, spec);
  if (error) CannotConnect(spec, error.message());
  return OpenStream(core, spec, StreamSession::Socket(std::move(socket)), spec.mText, std::nullopt);
}

// The client side of a tls: spec's handshake, or nothing for tcp:. A tls: session is waited
// for, so it must not be on the calling thread's io_context.
std::optional<StreamSession::TLSSetup> ClientSetup(const boost::shared_ptr<NetworkCore>& core,
                                                   const TransportSpec& spec) {
  if (spec.mKind != TransportKind::kTLS) return std::nullopt;
  StreamSession::TLSSetup setup;
  try {
    setup.mContext = core->ClientTLSContext();
  } catch (const std::runtime_error& error) {
    CannotConnect(spec, error.what());
  }
  // The configured name takes precedence; without one, the host in the spec is used, so
  // "tls:rpc.example:9000" gives "rpc.example".
  const std::string& name = core->Options().mTLS.mServerName;
  setup.mServerName = name.empty() ? spec.mAddress : name;
  return setup;
}

boost::asio::io_context& ContextFor(const boost::shared_ptr<NetworkCore>& core,
                                    const TransportSpec& spec) {
  if (spec.mKind != TransportKind::kTLS) return core->NextContext();
  // OpenStream blocks the caller until the handshake is done. If the session were on the caller's
  // own context, the thread that should run the handshake would be the one waiting for it, and
  // neither would go on.
  boost::asio::io_context* const context = core->NextContextOfAnotherThread();
  if (context == nullptr) {
    CannotConnect(spec,
                  "a tls: connect waits for its handshake, which the network's only I/O "
                  "thread runs: do not connect from that thread");
  }
  return *context;
}

boost::shared_ptr<Session> ConnectTCP(const boost::shared_ptr<NetworkCore>& core,
                                      const TransportSpec& spec) {
  // The TLS setup and the choice of context can both fail, so they come before resolving and
  // connecting.
  const std::optional<StreamSession::TLSSetup> tls = ClientSetup(core, spec);
  boost::asio::io_context& context = ContextFor(core, spec);
  TCP::resolver resolver(context);
  boost::system::error_code error;
  const auto results = resolver.resolve(spec.mAddress, std::to_string(spec.mPort), error);
  if (error) CannotConnect(spec, error.message());
  // One deadline covers all addresses together. With 3000 ms, a first address that fails after
  // 2000 leaves 1000 for the rest.
  const auto deadline = ConnectDeadline(core->Options());
  TCPSocket socket(context);
  // Reported if the resolver returned no results, since the loop then never sets `error`.
  error = boost::asio::error::host_not_found;
  for (const auto& result : results) {
    boost::system::error_code ignored;
    // A socket that is still open from a failed attempt cannot be opened again, and the next
    // address may need another protocol, IPv4 or IPv6. On the first pass there is nothing to
    // close.
    socket.close(ignored);
    const TCP::endpoint address = result.endpoint();
    socket.open(address.protocol(), error);
    if (error) continue;
    error = ConnectBefore(socket.native_handle(), address.data(), address.size(), deadline);
    // The shared deadline has passed, so the remaining addresses are not tried.
    if (error == boost::asio::error::timed_out) ConnectTimedOut(core, spec);
    if (!error) break;
  }
  if (error) CannotConnect(spec, error.message());
  std::string refused;
  // Options that could not be applied are only traced; the connection goes on without them.
  if (!ApplyTCPOptions(socket.native_handle(), core->Options(), refused)) {
    TraceTransport("connecting to " + spec.mText + ": " + refused);
  }
  // The session is named after the address it reached, not the host name in the spec. The call can
  // fail if the peer has already dropped the connection.
  const TCP::endpoint peer = socket.remote_endpoint(error);
  if (error) CannotConnect(spec, error.message());
  return OpenStream(core, spec, StreamSession::Socket(std::move(socket)),
                    FormatTCPSpec(peer, spec.mKind), tls);
}

}  // namespace

boost::shared_ptr<Server> ListenOn(const boost::shared_ptr<NetworkCore>& core,
                                   const TransportSpec& spec) {
  // There is no default label, so a compiler can warn when a new kind is not handled; the throw
  // below covers a value outside the enumeration.
  switch (spec.mKind) {
    case TransportKind::kMemory:
      return ListenMemory(core, spec);
    case TransportKind::kUnix:
      return ListenUnix(core, spec);
    case TransportKind::kTCP:
    case TransportKind::kTLS:
      return ListenTCP(core, spec);
  }
  CannotListen(spec, "unknown kind of transport");
}

boost::shared_ptr<Session> ConnectTo(const boost::shared_ptr<NetworkCore>& core,
                                     const TransportSpec& spec) {
  switch (spec.mKind) {
    case TransportKind::kMemory:
      return ConnectMemory(core, spec);
    case TransportKind::kUnix:
      return ConnectUnix(core, spec);
    case TransportKind::kTCP:
    case TransportKind::kTLS:
      return ConnectTCP(core, spec);
  }
  CannotConnect(spec, "unknown kind of transport");
}

}  // namespace quilltransport
