#pragma once

#include "Endpoint.h"
#include "NetworkCore.h"
#include "ServerListeners.h"
#include "UnixSocketFile.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace quilltransport {

// A listening socket of `Protocol` (boost::asio::ip::tcp or boost::asio::local::stream_protocol)
// that turns every accepted connection into a StreamSession of its server. The acceptor runs
// on one of the core's io_contexts; each accepted socket is made on the next one in turn, so
// that the sessions spread over the I/O threads.
//
// Owns: the acceptor and, for unix:, its socket file. The pending accept holds a strong
//   reference to this object until Close cancels it.
// Threads: every member from any thread. Locks: mMutex, around every use of the acceptor, so
//   that Close does its work before it returns; it is taken before the core's mutex.
template <typename Protocol>
class StreamAcceptor final : public Endpoint,
                             public boost::enable_shared_from_this<StreamAcceptor<Protocol>> {
 public:
  typedef typename Protocol::acceptor Acceptor;
  // An accepted socket, on the io_context its session will keep to.
  typedef typename Protocol::socket::template rebind_executor<Executor>::other Socket;

  // `acceptor` listens already; `socketFile` is empty for tcp:. With `tls`, every session
  // speaks TLS as the server of its handshake (tls:).
  StreamAcceptor(const boost::shared_ptr<NetworkCore>& core,
                 const boost::shared_ptr<ServerListeners>& listeners, Acceptor&& acceptor,
                 std::unique_ptr<UnixSocketFile> socketFile,
                 const boost::shared_ptr<boost::asio::ssl::context>& tls = nullptr);

  // Registers with the core and accepts the first connection. False when the core is closed.
  bool Start();
  void Close() override;

 private:
  void Accept();  // under mMutex
  void OnAccepted(const boost::system::error_code& error, Socket socket);
  void OnPause(const boost::system::error_code& error);
  // Turns an accepted socket into a session, or closes it past the cap. Under mMutex.
  void TakeSocket(Socket socket);
  // Counts an accept that failed for want of resources and reports the first of a run.
  void ReportShortage(const boost::system::error_code& error);

  const boost::shared_ptr<NetworkCore> mCore;
  const boost::shared_ptr<ServerListeners> mListeners;
  const boost::shared_ptr<boost::asio::ssl::context> mTLS;  // tls: only

  boost::mutex mMutex;
  Acceptor mAcceptor;                           // guarded by mMutex
  boost::asio::steady_timer mPause;             // guarded by mMutex: waits after accept errors
  std::unique_ptr<UnixSocketFile> mSocketFile;  // guarded by mMutex
  bool mClosed;                                 // guarded by mMutex
  bool mShort;  // guarded by mMutex: the last accept failed for want of resources
  // Sessions of this endpoint whose sockets are open; shared with their slots.
  const std::shared_ptr<std::atomic<std::size_t>> mSessions;
};

extern template class StreamAcceptor<boost::asio::ip::tcp>;
extern template class StreamAcceptor<boost::asio::local::stream_protocol>;

}  // namespace quilltransport
