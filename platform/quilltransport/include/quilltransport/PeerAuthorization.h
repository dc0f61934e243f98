#pragma once

#include <quilltransport/Export.h>
#include <quilltransport/Listeners.h>

#include <sys/types.h>

#include <string>
#include <vector>

namespace quilltransport {

/// The peers a server accepts (AuthorizePeers). A peer is accepted when its identity
/// (Session::GetPeer, PeerIdentity.h) matches at least one rule; every list is empty by
/// default, so an empty allow list accepts nobody.
struct PeerAllowList {
  /// unix: peers whose process runs as one of these user ids (PeerIdentity::mProcess).
  std::vector<uid_t> mUIDs;
  /// tls: peers whose certificate was verified and whose subject is one of these, compared
  /// exactly as PeerIdentity gives it ("CN=client,O=Example").
  std::vector<std::string> mCertificateSubjects;
  /// tls: peers whose certificate was verified and carries one of these subject alternative
  /// names, compared exactly as PeerIdentity gives them ("DNS:client.example",
  /// "URI:spiffe://example/client").
  std::vector<std::string> mSubjectAltNames;
  /// Transports whose every peer is accepted, whoever it is, by PeerIdentity::mTransport:
  /// "memory" (sessions within this process), "tcp" (which proves no identity), and so on.
  /// Not listed, a peer of a transport that proves no identity (memory:, tcp:, or a session
  /// whose transport does not say) is refused, as is a tls: peer without a verified
  /// certificate.
  std::vector<std::string> mOpenTransports;
};

/// A start listener for Server::AddSessionStartListener that refuses every session whose peer
/// matches no rule of `allowList`: it answers kTransportErrorSessionRefused, so the server
/// closes the session before any of its messages is delivered, and reports the refusal once
/// as a warning (WarningKind::kPeerRefused, Warnings.h) that names the session and the peer
/// as it identified itself. Add it before the server's other start listeners, so that they
/// see accepted sessions only.
///
/// Owns: a copy of `allowList`, shared by the copies of the listener.
/// Threads: the listener may run on any thread, for several sessions at once; it takes no
/// lock but the warning channel's. Throws nothing: a failure while deciding refuses the
/// session (a start listener's exception would count as acceptance).
QUILLTRANSPORT_EXPORT SessionListener AuthorizePeers(PeerAllowList allowList);

}  // namespace quilltransport
