#pragma once

#include <quilltransport/PeerIdentity.h>
#include <quilltransport/TLSOptions.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/shared_ptr.hpp>

#include <string>

namespace quilltransport {

// The OpenSSL side of tls: sessions: the contexts made from a network's TLSOptions, what a
// client checks of the server's name, and what a finished handshake tells of the peer.

// The contexts of the two ends. Both throw std::runtime_error naming the file that cannot be
// read or used and OpenSSL's reason, e.g. "cannot use the private key file 'k.pem': ...".
boost::shared_ptr<boost::asio::ssl::context> MakeServerTLSContext(const TLSOptions& options);
boost::shared_ptr<boost::asio::ssl::context> MakeClientTLSContext(const TLSOptions& options);

// Makes the client `ssl` expect `name` in the server's certificate (an IP address among its IP
// address names, any other text among its DNS names) and sends it as the server name
// indication when it is a DNS name. False when OpenSSL refuses the name.
bool ExpectServerName(SSL* ssl, const std::string& name);

// What the handshake of `ssl` established about the peer's certificate: whether one was
// verified, its subject and its subject alternative names (PeerIdentity.h).
void ReadPeerCertificate(SSL* ssl, PeerIdentity& peer);

// Why a handshake failed, for people: asio's `error` text and, when verifying the peer's
// certificate failed, the verifier's reason ("certificate has expired").
std::string HandshakeFailureText(SSL* ssl, const boost::system::error_code& error);

}  // namespace quilltransport
