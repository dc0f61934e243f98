#pragma once

#include <quilltransport/NetworkOptions.h>

#include <CLI/CLI.hpp>

#include <string>

namespace quillhosts {

// The connection settings that both ends of quill_hosts_peer take on their command line, read
// into the Network's options: TCP keepalive and user timeout (so that a test can shorten the
// bound within which a partition is detected), the TLS files and, for a server, whether plain
// TCP may listen on an address other than loopback. Unset flags keep the Network's defaults.
// Plain data, one thread.
struct PeerOptions {
  int mKeepAliveIdleSeconds = -1;  // -1: the default
  int mKeepAliveIntervalSeconds = -1;
  int mKeepAliveCount = -1;
  int mUserTimeoutMilliseconds = -1;
  std::string mCertificateFile;
  std::string mPrivateKeyFile;
  std::string mCAFile;
  std::string mServerName;
  bool mRequireClientCertificate = false;
  bool mInsecure = false;
};

// Adds --keepalive-idle, --keepalive-interval, --keepalive-count, --user-timeout, --cert,
// --key, --ca and --server-name to `command`, and --require-client-cert and --insecure when
// `server` is true.
void AddPeerOptions(CLI::App& command, PeerOptions& options, bool server);

// The Network's options with those that were given.
quilltransport::NetworkOptions ToNetworkOptions(const PeerOptions& options);

}  // namespace quillhosts
