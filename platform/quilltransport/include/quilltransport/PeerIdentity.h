#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace quilltransport {

/// Who is on the other end of a session, as its transport knows it (Session::GetPeer). Every
/// member a transport cannot vouch for stays empty.
struct PeerIdentity {
  /// The peer's process on a unix: socket, as the system reported it when the connection was
  /// made (SO_PEERCRED).
  struct Process {
    uid_t mUID;
    gid_t mGID;
    pid_t mPID;
  };

  /// "memory", "unix", "tcp" or "tls"; empty when the transport does not say.
  std::string mTransport;
  /// The peer's address: "HOST:PORT" (IPv6 hosts in brackets) for tcp: and tls:, the memory
  /// endpoint's name for memory:; empty for unix:.
  std::string mAddress;
  /// unix: only.
  std::optional<Process> mProcess;
  /// tls: only, when the peer presented a certificate that was verified: its subject in
  /// OpenSSL's one-line form as RFC 2253 writes it ("CN=client,O=Example"), and its subject
  /// alternative names as "DNS:name", "IP:address", "URI:uri" or "email:address".
  bool mCertificateVerified = false;
  std::string mCertificateSubject;
  std::vector<std::string> mSubjectAltNames;
};

}  // namespace quilltransport
