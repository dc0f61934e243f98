#include "StreamAcceptor.h"

#include "StreamSession.h"
#include "TransportSpec.h"
#include "TransportTrace.h"

#include <boost/asio/error.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>

#include <chrono>

namespace quilltransport {

namespace {

// How long accepting rests after the system ran out of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptPause(100);

bool IsResourceShortage(const boost::system::error_code& error) {
  return error == boost::asio::error::no_descriptors || error == boost::asio::error::no_memory ||
         error == boost::asio::error::no_buffer_space ||
         error == boost::system::errc::too_many_files_open_in_system;
}

// Readies an accepted socket and returns the spec of its peer.
std::string PreparePeer(boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>& socket,
                        const std::string& serverSpec) {
  boost::system::error_code error;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), error);
  const boost::asio::ip::tcp::endpoint peer = socket.remote_endpoint(error);
  return error ? serverSpec : FormatTCPSpec(peer);
}

// Unix-domain peers are unnamed: they are described by the server's socket.
std::string PreparePeer(
    boost::asio::basic_stream_socket<boost::asio::local::stream_protocol, Executor>&,
    const std::string& serverSpec) {
  return serverSpec;
}

}  // namespace

template <typename Protocol>
StreamAcceptor<Protocol>::StreamAcceptor(const boost::shared_ptr<NetworkCore>& core,
                                         const boost::shared_ptr<ServerListeners>& listeners,
                                         Acceptor&& acceptor,
                                         std::unique_ptr<UnixSocketFile> socketFile)
    : mCore(core),
      mListeners(listeners),
      mAcceptor(std::move(acceptor)),
      mPause(mAcceptor.get_executor()),
      mSocketFile(std::move(socketFile)),
      mClosed(false) {}

template <typename Protocol>
bool StreamAcceptor<Protocol>::Start() {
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
    mAcceptor.close(ignored);
    mPause.cancel();
    if (mSocketFile) mSocketFile->Remove();
  }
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
  if (mClosed || error == boost::asio::error::operation_aborted) return;
  if (error) {
    TraceTransport("cannot accept on " + mListeners->mSpec + ": " + error.message());
    if (IsResourceShortage(error)) {
      const boost::shared_ptr<StreamAcceptor> self = this->shared_from_this();
      mPause.expires_after(kAcceptPause);
      mPause.async_wait([self](const boost::system::error_code& waited) { self->OnPause(waited); });
      return;
    }
  } else {
    const std::string spec = PreparePeer(socket, mListeners->mSpec);
    StreamSession::Socket stream(std::move(socket));
    boost::system::error_code failure;
    // A socket that cannot be made non-blocking is closed as `stream` goes.
    if (StreamSession::MakeNonBlocking(stream, spec, failure)) {
      boost::make_shared<StreamSession>(mCore, mListeners, std::move(stream), spec)->Open();
    }
  }
  Accept();
}

template <typename Protocol>
void StreamAcceptor<Protocol>::OnPause(const boost::system::error_code& error) {
  boost::lock_guard<boost::mutex> lock(mMutex);
  if (!error) Accept();
}

template class StreamAcceptor<boost::asio::ip::tcp>;
template class StreamAcceptor<boost::asio::local::stream_protocol>;

}  // namespace quilltransport
