#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

namespace quilltransport {

enum class TransportKind { kMemory, kUnix, kTCP };

// A parsed endpoint spec: "memory:NAME", "unix:PATH" or "tcp:HOST:PORT".
struct TransportSpec {
  TransportKind mKind;
  std::string mText;     // the spec as given
  std::string mAddress;  // NAME, PATH or HOST (without the brackets of an IPv6 address)
  std::uint16_t mPort;   // tcp only
};

// Throws TransportFailure "bad transport spec '<text>': <reason>".
TransportSpec ParseTransportSpec(const std::string& text);

// The spec of a TCP endpoint: "tcp:127.0.0.1:5000", "tcp:[::1]:5000".
std::string FormatTCPSpec(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace quilltransport
