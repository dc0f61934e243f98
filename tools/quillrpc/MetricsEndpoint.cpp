/*
 * Serves a metrics text over HTTP from one background thread. The constructor parses the spec,
 * listens and queues the first accept before it starts the thread, so a bad spec or a failed bind
 * reaches the caller as an exception. Accept then hands each socket to a Connection, which goes
 * from Read through OnRead and Answer to OnWritten and back. All handlers run on that one thread,
 * so connections share the text source without locks.
 */
#include "MetricsEndpoint.h"

#include "UsageError.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace quillrpc {

namespace {

namespace http = boost::beast::http;

// Set afresh before each read and each write, so it ends both an idle kept-alive connection and
// one whose peer does not take its answer.
constexpr std::chrono::seconds kRequestTimeout{30};
constexpr char kMetricsPath[] = "/metrics";
constexpr char kMetricsType[] = "text/plain; version=0.0.4";

// One connection: reads requests and answers them, one at a time, until the peer closes,
// asks to close or stays silent past kRequestTimeout. Owned by the handlers it has pending.
template <typename Protocol>
class Connection final : public std::enable_shared_from_this<Connection<Protocol>> {
 public:
  Connection(typename Protocol::socket socket, const MetricsEndpoint::TextSource& text)
      : mStream(std::move(socket)), mText(text) {}

  void Read() {
    // Each request needs an empty message, as reading adds to what the message holds. mBuffer is
    // kept, since it may already hold the start of the next request.
    mRequest = {};
    mStream.expires_after(kRequestTimeout);
    http::async_read(mStream, mBuffer, mRequest,
                     [self = this->shared_from_this()](boost::beast::error_code error,
                                                       std::size_t) { self->OnRead(error); });
  }

 private:
  void OnRead(boost::beast::error_code error) {
    if (error) return;  // closed, timed out or malformed: the connection ends with its owner
    // Kept in a member because async_write uses the response until its handler runs; a local would
    // be gone by then.
    mResponse = Answer(mRequest);
    mStream.expires_after(kRequestTimeout);
    http::async_write(mStream, mResponse,
                      [self = this->shared_from_this()](boost::beast::error_code error,
                                                        std::size_t) { self->OnWritten(error); });
  }

  void OnWritten(boost::beast::error_code error) {
    if (error) return;
    if (!mResponse.keep_alive()) {
      boost::beast::error_code ignored;
      // Tells the peer that no more follows. No new operation is queued, so the last owner goes
      // and the socket closes.
      mStream.socket().shutdown(Protocol::socket::shutdown_send, ignored);
      return;
    }
    Read();
  }

  http::response<http::string_body> Answer(const http::request<http::string_body>& request) {
    const boost::beast::string_view target = request.target();
    // Ignores a query: "/metrics?x=1" is compared as "/metrics". Without a '?' find gives npos,
    // and substr keeps the whole target.
    const boost::beast::string_view path = target.substr(0, target.find('?'));
    http::response<http::string_body> response;
    response.version(request.version());
    response.keep_alive(request.keep_alive());
    // The path is tested before the method, so a POST to another path gets 404, and only one to
    // /metrics gets 405.
    if (path != kMetricsPath) {
      response.result(http::status::not_found);
      response.set(http::field::content_type, "text/plain");
      response.body() = "not found: the metrics are at /metrics\n";
    } else if (request.method() != http::verb::get) {
      response.result(http::status::method_not_allowed);
      response.set(http::field::allow, "GET");
      response.set(http::field::content_type, "text/plain");
      response.body() = "method not allowed: /metrics answers GET\n";
    } else {
      response.result(http::status::ok);
      response.set(http::field::content_type, kMetricsType);
      // Runs on the thread that serves all connections, so a slow source delays the others too.
      response.body() = mText();
    }
    // Sets Content-Length from the body, so it must follow the branches above. A kept-alive peer
    // needs it to find the end of the answer.
    response.prepare_payload();
    return response;
  }

  boost::beast::basic_stream<Protocol> mStream;
  const MetricsEndpoint::TextSource& mText;  // the endpoint's, which outlives the connection
  boost::beast::flat_buffer mBuffer;
  http::request<http::string_body> mRequest;
  http::response<http::string_body> mResponse;
};

template <typename Acceptor>
void Accept(Acceptor& acceptor, const MetricsEndpoint::TextSource& text) {
  typedef typename Acceptor::protocol_type Protocol;
  acceptor.async_accept(
      [&acceptor, &text](boost::system::error_code error, typename Protocol::socket socket) {
        if (error == boost::asio::error::operation_aborted) return;
        // Read calls shared_from_this, which needs a shared_ptr owner. This temporary one is
        // enough, as the pending read then holds its own.
        if (!error) std::make_shared<Connection<Protocol>>(std::move(socket), text)->Read();
        Accept(acceptor, text);
      });
}

template <typename Acceptor, typename Endpoint>
void Listen(Acceptor& acceptor, const Endpoint& endpoint, const std::string& spec) {
  // The first step that fails leaves its error in place and skips the rest, so the message gives
  // that step's reason.
  boost::system::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(boost::asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
  if (error) throw std::runtime_error("cannot serve metrics on " + spec + ": " + error.message());
}

}  // namespace

MetricsEndpoint::MetricsEndpoint(const std::string& spec, TextSource text, bool allowInsecure)
    : mText(std::move(text)), mSpec(spec) {
  const std::string unixPrefix = "unix:";
  const std::string tcpPrefix = "tcp:";
  // A bare "unix:" fails the size test and ends in the last branch's UsageError.
  if (spec.compare(0, unixPrefix.size(), unixPrefix) == 0 && spec.size() > unixPrefix.size()) {
    mSocketPath = spec.substr(unixPrefix.size());
    mUnixAcceptor = std::make_unique<boost::asio::local::stream_protocol::acceptor>(mContext);
    Listen(*mUnixAcceptor, boost::asio::local::stream_protocol::endpoint(mSocketPath), spec);
    Accept(*mUnixAcceptor, mText);
  } else if (spec.compare(0, tcpPrefix.size(), tcpPrefix) == 0) {
    const std::string rest = spec.substr(tcpPrefix.size());
    // The last colon parts host and port, as an IPv6 address has colons of its own: "[::1]:9100"
    // gives the host "::1", once its brackets are off, and the port "9100".
    const std::size_t colon = rest.rfind(':');
    boost::system::error_code error;
    std::string host = colon == std::string::npos ? "" : rest.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    const boost::asio::ip::address address = boost::asio::ip::make_address(host, error);
    unsigned long port = 0;
    try {
      std::size_t used = 0;
      port = std::stoul(rest.substr(colon + 1), &used);
      // stoul stops at the first non-digit, so "80x" uses 2 of 3 characters and is refused here.
      // "70000" parses whole and falls to the range test below.
      if (used != rest.size() - colon - 1) error = boost::asio::error::invalid_argument;
    } catch (const std::exception&) {
      error = boost::asio::error::invalid_argument;
    }
    if (error || colon == std::string::npos || port > 65535) {
      throw UsageError("--metrics " + spec + ": not tcp:ADDRESS:PORT with an IP address");
    }
    if (!address.is_loopback() && !allowInsecure) {
      throw UsageError("--metrics " + spec +
                       ": an address other than loopback needs --insecure, as anyone who can "
                       "reach it could read the metrics");
    }
    mTCPAcceptor = std::make_unique<boost::asio::ip::tcp::acceptor>(mContext);
    const boost::asio::ip::tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    Listen(*mTCPAcceptor, endpoint, spec);
    // Read back from the socket, since for port 0 the system picks the port while binding.
    const boost::asio::ip::tcp::endpoint bound = mTCPAcceptor->local_endpoint();
    mSpec = tcpPrefix + (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) +
            ":" + std::to_string(bound.port());
    Accept(*mTCPAcceptor, mText);
  } else {
    throw UsageError("--metrics " + spec + ": not unix:PATH or tcp:ADDRESS:PORT");
  }
  // Last, since run() returns at once when no work is queued, and a throw above must not leave a
  // running thread behind.
  mThread = std::thread([this] { mContext.run(); });
}

MetricsEndpoint::~MetricsEndpoint() {
  // Stop lets a handler that is already running finish, and join waits for it. Only then may this
  // thread touch the acceptors.
  mContext.stop();
  mThread.join();
  // The connections go with the context's handlers, after the acceptors.
  mTCPAcceptor.reset();
  mUnixAcceptor.reset();
  // Closing a Unix socket leaves its file behind, and a later bind to the same path would fail on
  // it.
  if (!mSocketPath.empty()) ::unlink(mSocketPath.c_str());
}

}  // namespace quillrpc
