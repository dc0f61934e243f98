/*
 * Turns a spec text into a TransportSpec by trying the four prefixes in turn and checking what
 * follows the one that matches; tcp: and tls: share one parser for host and port. A failed check
 * ends in Reject, which throws, so the code after a check can rely on it. The two Format functions
 * go the other way, from an endpoint back to text.
 */
#include "TransportSpec.h"

#include <quilltransport/TransportFailure.h>

#include <sys/un.h>

#include <cctype>

namespace quilltransport {

namespace {

[[noreturn]] void Reject(const std::string& text, const std::string& reason) {
  throw TransportFailure("bad transport spec '" + text + "': " + reason);
}

// Leaves `rest` untouched when the prefix does not match, so ParseTransportSpec can pass the same
// string to one attempt after another. The comparison is case-sensitive: "TCP:" does not match
// "tcp:".
bool StartsWith(const std::string& text, const char* prefix, std::string& rest) {
  const std::string p(prefix);
  if (text.compare(0, p.size(), p) != 0) return false;
  rest = text.substr(p.size());
  return true;
}

std::uint16_t ParsePort(const std::string& text, const std::string& port) {
  // More than five characters are invalid from the start, so it does not matter what the loop
  // computes for them. "65535" passes, "65536" fails the range check below, and "" and "+80" fail
  // as no numbers. Port 0 is accepted.
  bool valid = !port.empty() && port.size() <= 5;
  unsigned long value = 0;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      valid = false;
      break;
    }
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (!valid || value > 65535) Reject(text, "port '" + port + "' is not a number from 0 to 65535");
  return static_cast<std::uint16_t>(value);
}

// Splits "[::1]:5000" at the closing bracket into "::1" and "5000", and "localhost:5000" at its
// last colon.
void ParseTCP(const std::string& text, const std::string& rest, TransportSpec& spec) {
  std::string host;
  std::string port;
  if (!rest.empty() && rest[0] == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string::npos) Reject(text, "missing ']' after the IPv6 address");
    host = rest.substr(1, close - 1);
    // For "[::1]" the position is the end of the string, where compare sees an empty text that
    // differs from ":" and the spec is rejected.
    if (rest.compare(close + 1, 1, ":") != 0) Reject(text, "missing ':PORT'");
    port = rest.substr(close + 2);
  } else {
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos) Reject(text, "missing ':PORT'");
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    // Without this check "::1", an address with no port, would pass as host ":" and port 1.
    if (host.find(':') != std::string::npos) {
      Reject(text, "an IPv6 address needs brackets, as in " + text.substr(0, text.find(':')) +
                       ":[::1]:PORT");
    }
  }
  if (host.empty()) Reject(text, "empty host");
  spec.mAddress = host;
  spec.mPort = ParsePort(text, port);
}

}  // namespace

TransportSpec ParseTransportSpec(const std::string& text) {
  TransportSpec spec{TransportKind::kMemory, text, std::string(), 0};
  std::string rest;
  if (StartsWith(text, "memory:", rest)) {
    if (rest.empty()) Reject(text, "empty endpoint name");
    spec.mAddress = rest;
  } else if (StartsWith(text, "unix:", rest)) {
    spec.mKind = TransportKind::kUnix;
    if (rest.empty()) Reject(text, "empty socket path");
    if (rest.find('\0') != std::string::npos) Reject(text, "the socket path holds a NUL byte");
    // One byte of sun_path is kept for the terminating NUL.
    const std::size_t longest = sizeof(sockaddr_un::sun_path) - 1;
    if (rest.size() > longest) {
      Reject(text, "the socket path is longer than " + std::to_string(longest) + " bytes");
    }
    spec.mAddress = rest;
  } else if (StartsWith(text, "tcp:", rest)) {
    spec.mKind = TransportKind::kTCP;
    ParseTCP(text, rest, spec);
  } else if (StartsWith(text, "tls:", rest)) {
    spec.mKind = TransportKind::kTLS;
    ParseTCP(text, rest, spec);
  } else {
    Reject(text, "expected memory:NAME, unix:PATH, tcp:HOST:PORT or tls:HOST:PORT");
  }
  return spec;
}

std::string FormatTCPAddress(const boost::asio::ip::tcp::endpoint& endpoint) {
  const boost::asio::ip::address address = endpoint.address();
  // The brackets keep the colons of an IPv6 address apart from the one before the port, in the
  // form that ParseTCP reads.
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

std::string FormatTCPSpec(const boost::asio::ip::tcp::endpoint& endpoint, TransportKind kind) {
  return (kind == TransportKind::kTLS ? "tls:" : "tcp:") + FormatTCPAddress(endpoint);
}

}  // namespace quilltransport
