/*
 * Carries connection settings from the command line to the Network in two steps. AddPeerOptions
 * binds flags to the fields of a PeerOptions, parsing fills them, and ToNetworkOptions then copies
 * them over a default NetworkOptions. It must therefore be called after the parse.
 */
#include "PeerOptions.h"

#include <chrono>

namespace quillhosts {

// CLI11 keeps references to the fields and writes them while parsing, so `options` must outlive
// the parse. The ranges are inclusive and exclude negatives, which leaves -1 free to mean "not
// given".
void AddPeerOptions(CLI::App& command, PeerOptions& options, bool server) {
  command.add_option("--keepalive-idle", options.mKeepAliveIdleSeconds, "TCP keepalive idle time")
      ->type_name("S")
      ->check(CLI::Range(0, 86400));
  command.add_option("--keepalive-interval", options.mKeepAliveIntervalSeconds, "between probes")
      ->type_name("S")
      ->check(CLI::Range(1, 86400));
  command.add_option("--keepalive-count", options.mKeepAliveCount, "unanswered probes")
      ->type_name("N")
      ->check(CLI::Range(1, 100));
  command.add_option("--user-timeout", options.mUserTimeoutMilliseconds, "TCP_USER_TIMEOUT")
      ->type_name("MS")
      ->check(CLI::Range(0, 86400000));
  command.add_option("--cert", options.mCertificateFile, "own certificate chain (PEM)");
  command.add_option("--key", options.mPrivateKeyFile, "its private key (PEM)");
  command.add_option("--ca", options.mCAFile, "certificates trusted to sign the peer's");
  command.add_option("--server-name", options.mServerName, "name the server's certificate holds");
  // A client's command line rejects these two flags, so their fields keep the default false.
  if (server) {
    command.add_flag("--require-client-cert", options.mRequireClientCertificate,
                     "refuse clients without a certificate");
    command.add_flag("--insecure", options.mInsecure, "allow plain TCP on any address");
  }
}

quilltransport::NetworkOptions ToNetworkOptions(const PeerOptions& options) {
  quilltransport::NetworkOptions network;
  // 0 counts as given: --keepalive-idle 0 sets zero seconds, while an absent flag leaves -1 and
  // skips the assignment.
  if (options.mKeepAliveIdleSeconds >= 0) {
    network.mKeepAliveIdle = std::chrono::seconds(options.mKeepAliveIdleSeconds);
  }
  if (options.mKeepAliveIntervalSeconds >= 0) {
    network.mKeepAliveInterval = std::chrono::seconds(options.mKeepAliveIntervalSeconds);
  }
  if (options.mKeepAliveCount >= 0) network.mKeepAliveCount = options.mKeepAliveCount;
  if (options.mUserTimeoutMilliseconds >= 0) {
    network.mTCPUserTimeout = std::chrono::milliseconds(options.mUserTimeoutMilliseconds);
  }
  // These have no "not given" marker and are copied every time, replacing what NetworkOptions
  // started with.
  network.mTLS.mCertificateFile = options.mCertificateFile;
  network.mTLS.mPrivateKeyFile = options.mPrivateKeyFile;
  network.mTLS.mCAFile = options.mCAFile;
  network.mTLS.mServerName = options.mServerName;
  network.mTLS.mRequireClientCertificate = options.mRequireClientCertificate;
  network.mAllowInsecureTCP = options.mInsecure;
  return network;
}

}  // namespace quillhosts
