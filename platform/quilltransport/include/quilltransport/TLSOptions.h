#pragma once

#include <chrono>
#include <string>

namespace quilltransport {

/// Settings of the tls: sessions of one Network (NetworkOptions::mTLS), fixed when it is
/// created. TLS is OpenSSL's, through Boost.Asio's SSL streams: version 1.2 at least, OpenSSL's
/// default cipher policy. The files are PEM and are read when the network first listens on or
/// connects to a tls: spec; a file that cannot be read or used makes that Listen or Connect
/// throw TransportFailure naming the file and OpenSSL's reason.
struct TLSOptions {
  /// The certificate chain (the own certificate first) and its private key. A server needs
  /// both; a client sends them when the server asks for a certificate (mutual TLS).
  std::string mCertificateFile;
  std::string mPrivateKeyFile;
  /// The certificates trusted to sign the peer's certificate. Empty: the system's store.
  std::string mCAFile;
  /// On a server: whether a client must present a certificate that mCAFile (or the system
  /// store) verifies; without one the handshake fails. Off, a server with an mCAFile still asks
  /// for a certificate: one that a client sends is verified all the same (a certificate that
  /// fails fails the handshake), and it becomes the session's peer identity. Off and without
  /// an mCAFile, the server asks for none.
  bool mRequireClientCertificate = false;
  /// On a client: whether the server's certificate is verified, against mCAFile (or the system
  /// store) and the name of mServerName. Switching it off makes the connection open to anyone
  /// in the path; it is meant for tests only.
  bool mVerifyServer = true;
  /// On a client: the name the server's certificate must carry (a DNS name, or an IP address
  /// matched against the certificate's IP address names). Empty: the HOST of the spec. Also
  /// sent as the server name indication when it is a DNS name.
  std::string mServerName;
  /// Longest time a handshake may take once the connection is made: past it the session is
  /// closed. A server warns of it (kTLSHandshake), as of every failed handshake; on a client
  /// Connect throws TransportFailure with the reason. A Connect may so take mConnectTimeout
  /// and this. 0: no limit.
  std::chrono::milliseconds mHandshakeTimeout{10000};
};

}  // namespace quilltransport
