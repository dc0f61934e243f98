/*
 * Builds the OpenSSL contexts for the server and client ends of TLS connections, and handles the
 * per-connection steps around the handshake. Both context makers start from the same protocol
 * settings, then add the own certificate, the trusted CAs and the verify mode; any step that fails
 * throws, so a returned context is fully configured. ExpectServerName has to run before the
 * handshake, because it changes what the verification compares. ReadPeerCertificate and
 * HandshakeFailureText read the verification result that the handshake leaves in the SSL object.
 */
#include "TLSContext.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/make_shared.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace quilltransport {

namespace {

typedef boost::asio::ssl::context Context;

// The loaders use the error_code overloads and come here, so that the exception names the file as
// well as the reason.
[[noreturn]] void CannotUse(const char* what, const std::string& file,
                            const boost::system::error_code& error) {
  throw std::runtime_error(std::string("cannot use the ") + what + " '" + file +
                           "': " + error.message());
}

// TLS 1.2 at least, OpenSSL's default ciphers; a peer that ends the connection without its
// closing alert is read as having closed it: every message is framed, so a cut frame is
// still seen as such.
boost::shared_ptr<Context> MakeContext(Context::method method) {
  auto context = boost::make_shared<Context>(method);
  context->set_options(Context::default_workarounds | Context::no_sslv2 | Context::no_sslv3 |
                       Context::no_tlsv1 | Context::no_tlsv1_1 | Context::single_dh_use);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  // This option and SSL_get1_peer_certificate below need OpenSSL 3.0 or newer.
  SSL_CTX_set_options(context->native_handle(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  return context;
}

void LoadOwnCertificate(Context& context, const TLSOptions& options) {
  boost::system::error_code error;
  context.use_certificate_chain_file(options.mCertificateFile, error);
  if (error) CannotUse("certificate file", options.mCertificateFile, error);
  context.use_private_key_file(options.mPrivateKeyFile, Context::pem, error);
  if (error) CannotUse("private key file", options.mPrivateKeyFile, error);
  // Compares the key and certificate already held by the context, so it has to follow both loads.
  if (SSL_CTX_check_private_key(context.native_handle()) != 1) {
    // OpenSSL's error queue belongs to the thread; entries left here could be taken for the
    // failure of a later, unrelated call.
    ERR_clear_error();
    throw std::runtime_error("the private key file '" + options.mPrivateKeyFile +
                             "' does not belong to the certificate in '" +
                             options.mCertificateFile + "'");
  }
}

// A CA file replaces the system's trusted certificates, it does not add to them.
void LoadTrust(Context& context, const TLSOptions& options) {
  boost::system::error_code error;
  if (options.mCAFile.empty()) {
    context.set_default_verify_paths(error);
    if (error) CannotUse("system's trusted certificates", "default paths", error);
  } else {
    context.load_verify_file(options.mCAFile, error);
    if (error) CannotUse("CA file", options.mCAFile, error);
  }
}

// Gives the name in RFC 2253 order, last component first: O=Example followed by CN=host becomes
// "CN=host,O=Example". Empty when printing fails.
std::string NameText(X509_NAME* name) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return std::string();
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied out before `bio` frees it.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// Goes by the stored length, not a terminator: an ASN.1 string may contain zero bytes, and these
// stay in the result.
std::string StringText(const ASN1_STRING* text) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                     static_cast<std::size_t>(ASN1_STRING_length(text)));
}

// "IP:" and the address, for the 4 or 16 bytes of an IP address name.
std::string AddressText(const ASN1_OCTET_STRING* bytes) {
  const unsigned char* data = ASN1_STRING_get0_data(bytes);
  const int length = ASN1_STRING_length(bytes);
  if (length == 4) {
    boost::asio::ip::address_v4::bytes_type v4;
    std::copy(data, data + 4, v4.begin());
    return "IP:" + boost::asio::ip::address_v4(v4).to_string();
  }
  if (length == 16) {
    boost::asio::ip::address_v6::bytes_type v6;
    std::copy(data, data + 16, v6.begin());
    return "IP:" + boost::asio::ip::address_v6(v6).to_string();
  }
  return std::string();
}

std::vector<std::string> AltNames(X509* certificate) {
  std::vector<std::string> names;
  GENERAL_NAMES* all = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  // Null when the certificate has no such extension or it cannot be decoded; both give an empty
  // list.
  if (all == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(all); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(all, i);
    std::string text;
    switch (name->type) {
      case GEN_DNS:
        text = "DNS:" + StringText(name->d.dNSName);
        break;
      case GEN_IPADD:
        text = AddressText(name->d.iPAddress);
        break;
      case GEN_URI:
        text = "URI:" + StringText(name->d.uniformResourceIdentifier);
        break;
      case GEN_EMAIL:
        text = "email:" + StringText(name->d.rfc822Name);
        break;
      default:
        break;
    }
    if (!text.empty()) names.push_back(text);
  }
  // The decoded list is owned here; `names` holds copies, so it outlives the list.
  GENERAL_NAMES_free(all);
  return names;
}

}  // namespace

boost::shared_ptr<Context> MakeServerTLSContext(const TLSOptions& options) {
  if (options.mCertificateFile.empty() || options.mPrivateKeyFile.empty()) {
    throw std::runtime_error("a tls: server needs a certificate file and a private key file");
  }
  auto context = MakeContext(Context::tls_server);
  LoadOwnCertificate(*context, options);
  // With neither setting, clients are not asked for a certificate. With only a CA file, a client
  // may come without one, but one it presents must verify. When it is required, a client without
  // one fails the handshake.
  if (options.mRequireClientCertificate || !options.mCAFile.empty()) {
    LoadTrust(*context, options);
    context->set_verify_mode(options.mRequireClientCertificate
                                 ? boost::asio::ssl::verify_peer |
                                       boost::asio::ssl::verify_fail_if_no_peer_cert
                                 : boost::asio::ssl::verify_peer);
  }
  return context;
}

boost::shared_ptr<Context> MakeClientTLSContext(const TLSOptions& options) {
  auto context = MakeContext(Context::tls_client);
  // Either file alone is enough to try loading, so a half-filled pair throws instead of being
  // silently ignored.
  if (!options.mCertificateFile.empty() || !options.mPrivateKeyFile.empty()) {
    LoadOwnCertificate(*context, options);
  }
  LoadTrust(*context, options);
  // With verify_none the handshake goes on whatever the verification finds, and
  // ReadPeerCertificate then reports no identity.
  context->set_verify_mode(options.mVerifyServer ? boost::asio::ssl::verify_peer
                                                 : boost::asio::ssl::verify_none);
  return context;
}

bool ExpectServerName(SSL* ssl, const std::string& name) {
  boost::system::error_code error;
  boost::asio::ip::make_address(name, error);
  if (!error) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
  return SSL_set1_host(ssl, name.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
}

// Leaves `peer` untouched unless a certificate was presented, verified, and checking was switched
// on.
void ReadPeerCertificate(SSL* ssl, PeerIdentity& peer) {
  const std::unique_ptr<X509, decltype(&X509_free)> certificate(SSL_get1_peer_certificate(ssl),
                                                                X509_free);
  // The null test is needed besides the result, which is also X509_V_OK when the peer sent no
  // certificate.
  if (!certificate || SSL_get_verify_result(ssl) != X509_V_OK) return;
  if (SSL_get_verify_mode(ssl) == SSL_VERIFY_NONE) return;  // present, but nobody checked it
  peer.mCertificateVerified = true;
  peer.mCertificateSubject = NameText(X509_get_subject_name(certificate.get()));
  peer.mSubjectAltNames = AltNames(certificate.get());
}

std::string HandshakeFailureText(SSL* ssl, const boost::system::error_code& error) {
  std::string text = error.message();
  const long verified = SSL_get_verify_result(ssl);
  // Adds the specific cause, such as an expired certificate, which the general handshake error
  // does not tell; other failures keep their plain text.
  if (verified != X509_V_OK) {
    text += std::string(" (") + X509_verify_cert_error_string(verified) + ")";
  }
  return text;
}

}  // namespace quilltransport
