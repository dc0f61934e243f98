/*
 * Runs the accept loop of a listening socket. Start arms one asynchronous accept; its completion
 * turns the socket into a session, which keeps itself going from there, and arms the next. When
 * the system lacks descriptors or memory, a timer takes the place of the next accept and rearms
 * the loop when it expires. Close sets a flag under the same mutex as these steps, so a handler
 * that was already queued does nothing afterwards.
 */
#include "StreamAcceptor.h"

#include "SocketOptions.h"
#include "StreamSession.h"
#include "TransportSpec.h"
#include "TransportTrace.h"

#include <boost/asio/error.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace quilltransport {

namespace {

// How long accepting rests after the system ran out of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptPause(100);

// Shortages of the process or the whole system, not faults of one connection: accepting again at
// once would most likely fail the same way and spin.
bool IsResourceShortage(const boost::system::error_code& error) {
  return error == boost::asio::error::no_descriptors || error == boost::asio::error::no_memory ||
         error == boost::asio::error::no_buffer_space ||
         error == boost::system::errc::too_many_files_open_in_system;
}

// Descriptors kept free of sessions under the process's limit, for everything else the
// process opens; half the limit when that is smaller.
constexpr rlim_t kDescriptorReserve = 64;

// The cap in force: `maxSessions` (0: none), and under the descriptor limit.
std::size_t SessionCap(std::size_t maxSessions) {
  // No configured cap becomes the largest value, so that the minimum taken below needs no special
  // case.
  std::size_t cap = maxSessions == 0 ? std::numeric_limits<std::size_t>::max() : maxSessions;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    // A limit of 1024 leaves 1024 - min(64, 512) = 960 sessions, a limit of 100 leaves 100 - 50 =
    // 50. The limit is read on every call, so a change at run time counts from the next
    // connection.
    const rlim_t usable = limit.rlim_cur - std::min(kDescriptorReserve, limit.rlim_cur / 2);
    cap = static_cast<std::size_t>(std::min<rlim_t>(cap, std::max<rlim_t>(usable, 1)));
  }
  return cap;
}

// Holds one of an endpoint's session slots while it lives.
class SessionSlot {
 public:
  // Shares ownership of the counter, because a session and its slot can outlive the acceptor.
  explicit SessionSlot(const std::shared_ptr<std::atomic<std::size_t>>& sessions)
      : mSessions(sessions) {
    mSessions->fetch_add(1);
  }
  // A session resets its slot when it closes its socket, so the count falls then, even if the
  // session object lives on.
  ~SessionSlot() { mSessions->fetch_sub(1); }

  // A copy would subtract twice for one addition.
  SessionSlot(const SessionSlot&) = delete;
  SessionSlot& operator=(const SessionSlot&) = delete;

 private:
  const std::shared_ptr<std::atomic<std::size_t>> mSessions;
};

// The spec of an accepted socket's peer.
std::string PeerSpec(boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>& socket,
                     const std::string& serverSpec, bool tls) {
  boost::system::error_code error;
  // Fails when the peer has already gone; the server's spec then stands in for its address.
  const boost::asio::ip::tcp::endpoint peer = socket.remote_endpoint(error);
  return error ? serverSpec : FormatTCPSpec(peer, tls ? TransportKind::kTLS : TransportKind::kTCP);
}

// Unix-domain peers are unnamed: they are described by the server's socket.
std::string PeerSpec(
    boost::asio::basic_stream_socket<boost::asio::local::stream_protocol, Executor>&,
    const std::string& serverSpec, bool) {
  return serverSpec;
}

// Readies an accepted socket for its session.
void PreparePeer(boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>& socket,
                 const NetworkOptions& options, const std::string& peerSpec) {
  std::string refused;
  // A refused option is traced and the connection still becomes a session.
  if (!ApplyTCPOptions(socket.native_handle(), options, refused)) {
    TraceTransport("accepting " + peerSpec + ": " + refused);
  }
}

void PreparePeer(boost::asio::basic_stream_socket<boost::asio::local::stream_protocol, Executor>&,
                 const NetworkOptions&, const std::string&) {}

}  // namespace

// The timer takes its executor from mAcceptor, which must therefore stay declared before mPause.
// Nothing is armed here, as shared_from_this does not work until a shared_ptr owns the object.
template <typename Protocol>
StreamAcceptor<Protocol>::StreamAcceptor(const boost::shared_ptr<NetworkCore>& core,
                                         const boost::shared_ptr<ServerListeners>& listeners,
                                         Acceptor&& acceptor,
                                         std::unique_ptr<UnixSocketFile> socketFile,
                                         const boost::shared_ptr<boost::asio::ssl::context>& tls)
    : mCore(core),
      mListeners(listeners),
      mTLS(tls),
      mAcceptor(std::move(acceptor)),
      mPause(mAcceptor.get_executor()),
      mSocketFile(std::move(socketFile)),
      mClosed(false),
      mShort(false),
      mSessions(std::make_shared<std::atomic<std::size_t>>(0)) {}

template <typename Protocol>
bool StreamAcceptor<Protocol>::Start() {
  // Close may run between the registration and the lock; Accept then finds mClosed set and arms
  // nothing, though Start still returns true.
  if (!mCore->RegisterEndpoint(this->shared_from_this())) return false;
  boost::lock_guard<boost::mutex> lock(mMutex);
  Accept();
  return true;
}

template <typename Protocol>
void StreamAcceptor<Protocol>::Close() {
  {
    boost::lock_guard<boost::mutex> lock(mMutex);
    if (mClosed) return;
    mClosed = true;
    boost::system::error_code ignored;
    // The pending accept completes with operation_aborted, which OnAccepted ignores.
    mAcceptor.close(ignored);
    mPause.cancel();
    if (mSocketFile) mSocketFile->Remove();
  }
  // Reached once at most, by the call that set mClosed.
  mCore->UnregisterEndpoint(this);
}

template <typename Protocol>
void StreamAcceptor<Protocol>::Accept() {
  if (mClosed) return;
  const boost::shared_ptr<StreamAcceptor> self = this->shared_from_this();
  mAcceptor.async_accept(mCore->NextContext(),
                         [self](const boost::system::error_code& error, Socket socket) {
                           self->OnAccepted(error, std::move(socket));
                         });
}

template <typename Protocol>
void StreamAcceptor<Protocol>::OnAccepted(const boost::system::error_code& error, Socket socket) {
  boost::lock_guard<boost::mutex> lock(mMutex);
  // The flag is needed besides the error: an accept that succeeded just before Close has its
  // handler queued with no error. Its socket closes when the parameter is destroyed.
  if (mClosed || error == boost::asio::error::operation_aborted) return;
  if (!error) {
    mShort = false;
    TakeSocket(std::move(socket));
  } else if (IsResourceShortage(error)) {
    ReportShortage(error);
    const boost::shared_ptr<StreamAcceptor> self = this->shared_from_this();
    mPause.expires_after(kAcceptPause);
    mPause.async_wait([self](const boost::system::error_code& waited) { self->OnPause(waited); });
    // Skips the Accept below; OnPause makes that call after the wait.
    return;
  } else {
    TraceTransport("cannot accept on " + mListeners->mSpec + ": " + error.message());
  }
  Accept();
}

template <typename Protocol>
void StreamAcceptor<Protocol>::TakeSocket(Socket socket) {
  const std::string spec = PeerSpec(socket, mListeners->mSpec, mTLS != nullptr);
  const std::size_t cap = SessionCap(mCore->Options().mMaxSessions);
  // Slots are added in this method alone, under mMutex, so between this test and the new slot the
  // count can fall but not grow: the cap is not overrun.
  if (mSessions->load() >= cap) {
    const std::string where =
        spec == mListeners->mSpec ? spec : mListeners->mSpec + " peer " + spec;
    mCore->Warn(WarningKind::kSessionCap, where,
                "connection closed at once: " + std::to_string(cap) +
                    " sessions are open, the most allowed");
    return;  // the socket closes as it goes
  }
  PreparePeer(socket, mCore->Options(), spec);
  // Both protocols continue with the session's one socket type. PreparePeer comes before this
  // because its overloads are chosen by the protocol's own type.
  StreamSession::Socket stream(std::move(socket));
  boost::system::error_code failure;
  // A socket that cannot be made non-blocking is closed as `stream` goes.
  if (!StreamSession::MakeNonBlocking(stream, spec, failure)) return;
  std::optional<StreamSession::TLSSetup> tls;
  // The flag selects the server's side of the handshake; a session on that side does not read the
  // server name.
  if (mTLS) tls = StreamSession::TLSSetup{mTLS, true, std::string()};
  // The session's constructor can throw, which destroys the slot and the socket with it. Caught
  // here, the exception does not keep OnAccepted from arming the next accept.
  try {
    boost::make_shared<StreamSession>(mCore, mListeners, std::move(stream), spec,
                                      boost::make_shared<SessionSlot>(mSessions), tls)
        ->Open();
  } catch (const std::exception& error) {
    TraceTransport("closing a connection to " + spec + ": " + error.what());
  }
}

template <typename Protocol>
void StreamAcceptor<Protocol>::ReportShortage(const boost::system::error_code& error) {
  mCore->CountAcceptShortage();
  TraceTransport("cannot accept on " + mListeners->mSpec + ": " + error.message());
  // Every failure is counted and traced, but a run gives one warning: a shortage of 3 s means
  // about 30 attempts. A successful accept ends the run; other errors leave it open.
  if (mShort) return;  // reported when the run began
  mShort = true;
  mCore->Warn(WarningKind::kDescriptors, mListeners->mSpec,
              "cannot accept: " + error.message() + "; accepting again every " +
                  std::to_string(kAcceptPause.count()) + " ms meanwhile");
}

template <typename Protocol>
void StreamAcceptor<Protocol>::OnPause(const boost::system::error_code& error) {
  boost::lock_guard<boost::mutex> lock(mMutex);
  // An error means that Close cancelled the wait. If the timer had expired just before, there is
  // none, and the test of mClosed in Accept stops the loop.
  if (!error) Accept();
}

// The template's members are defined in this source file, so a further protocol needs its
// instantiation here, its extern declaration in the header, and overloads of PeerSpec and
// PreparePeer.
template class StreamAcceptor<boost::asio::ip::tcp>;
template class StreamAcceptor<boost::asio::local::stream_protocol>;

}  // namespace quilltransport
