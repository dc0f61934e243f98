#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace quillrpc {

// A plain HTTP/1.1 endpoint for a metrics scraper, on a thread of its own: GET /metrics is
// answered 200 with the text of `text` as "text/plain; version=0.0.4" (the Prometheus text
// format), any other path 404, any other method 405. Connections are kept alive as HTTP/1.1
// allows, and closed after 30 s without a whole request.
//
// Owns: the thread, the listening socket and the connections; a unix: socket's file, which
//   it removes when destroyed. Threads: construct and destroy on one thread; `text` runs on
//   the endpoint's thread, once per GET /metrics, until the destructor has returned, so what it
//   uses must outlive this object.
class MetricsEndpoint {
 public:
  typedef std::function<std::string()> TextSource;

  // `spec`: unix:PATH, or tcp:HOST:PORT with HOST an IP address (PORT 0: a free port).
  // A tcp: address other than loopback needs `allowInsecure`. Throws UsageError for any other
  // spec, and std::runtime_error naming the spec and the reason when it cannot listen.
  MetricsEndpoint(const std::string& spec, TextSource text, bool allowInsecure);
  ~MetricsEndpoint();

  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // The spec listened on, with the port that tcp: was given for port 0.
  const std::string& Spec() const { return mSpec; }

 private:
  const TextSource mText;
  std::string mSpec;
  std::string mSocketPath;  // unix: only
  boost::asio::io_context mContext;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> mTCPAcceptor;                  // used on mThread
  std::unique_ptr<boost::asio::local::stream_protocol::acceptor> mUnixAcceptor;  // once it runs
  std::thread mThread;  // last: starts once the members above exist
};

}  // namespace quillrpc
