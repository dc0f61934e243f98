/*
 * Binds TLS command-line flags to the transport's option structs. Parsing writes through the
 * references, so the structs must outlive it. The server and client sets share --cert and --key
 * and differ in the rest.
 */
#include "TLSFlags.h"

namespace quillrpc {

namespace {

// Only the help text for --cert varies between the two ends. ExistingFile turns down a missing
// path during parsing, before any network is created.
void AddOwnCertificate(CLI::App& command, quilltransport::TLSOptions& options,
                       const char* purpose) {
  command.add_option("--cert", options.mCertificateFile, purpose)
      ->type_name("FILE")
      ->check(CLI::ExistingFile);
  command.add_option("--key", options.mPrivateKeyFile, "the private key of --cert (PEM) for tls:")
      ->type_name("FILE")
      ->check(CLI::ExistingFile);
}

}  // namespace

void AddServerTLSFlags(CLI::App& command, quilltransport::NetworkOptions& options) {
  AddOwnCertificate(command, options.mTLS,
                    "the server's certificate chain (PEM), which a tls: spec needs");
  command
      .add_option("--ca", options.mTLS.mCAFile,
                  "the CA certificates (PEM) that sign client certificates for tls:; with it "
                  "clients are asked for one")
      ->type_name("FILE")
      ->check(CLI::ExistingFile);
  command.add_flag("--require-client-cert", options.mTLS.mRequireClientCertificate,
                   "tls: clients must present a certificate that --ca (else the system's "
                   "store) verifies");
  // This setting lies in NetworkOptions, outside mTLS, which is why the server function takes the
  // larger struct while the client one takes TLSOptions alone.
  command.add_flag("--insecure", options.mAllowInsecureTCP,
                   "allow a tcp: spec on an address other than loopback, in clear text and "
                   "open to anyone who can reach it");
}

void AddClientTLSFlags(CLI::App& command, quilltransport::TLSOptions& options) {
  AddOwnCertificate(command, options,
                    "a client certificate chain (PEM) for tls: servers that ask for one");
  command
      .add_option("--ca", options.mCAFile,
                  "the CA certificates (PEM) that sign the tls: server's certificate "
                  "(default: the system's store)")
      ->type_name("FILE")
      ->check(CLI::ExistingFile);
  // No check is attached, since this is a name to compare with the certificate and not a file.
  command
      .add_option("--server-name", options.mServerName,
                  "the name the tls: server's certificate must carry (default: the spec's "
                  "HOST)")
      ->type_name("NAME");
}

}  // namespace quillrpc
