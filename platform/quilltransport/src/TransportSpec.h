#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

namespace quilltransport {

enum class TransportKind { kMemory, kUnix, kTCP, kTLS };

// A parsed endpoint spec: "memory:NAME", "unix:PATH", "tcp:HOST:PORT" or "tls:HOST:PORT".
struct TransportSpec {
  TransportKind mKind;
  std::string mText;     // the spec as given
  std::string mAddress;  // NAME, PATH or HOST (without the brackets of an IPv6 address)
  std::uint16_t mPort;   // tcp and tls only
};

// Throws TransportFailure "bad transport spec '<text>': <reason>".
TransportSpec ParseTransportSpec(const std::string& text);

// The address of a TCP endpoint: "127.0.0.1:5000", "[::1]:5000".
std::string FormatTCPAddress(const boost::asio::ip::tcp::endpoint& endpoint);
// The spec of a TCP endpoint: "tcp:127.0.0.1:5000", "tls:[::1]:5000".
std::string FormatTCPSpec(const boost::asio::ip::tcp::endpoint& endpoint,
                          TransportKind kind = TransportKind::kTCP);

}  // namespace quilltransport
