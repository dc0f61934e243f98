/*
 * Builds a session listener that accepts a session only if its peer matches an allow list.
 * AuthorizePeers captures the list, and on each call Authorize reads the peer from the session,
 * tests it with IsAllowed and either accepts it or warns and refuses. An exception on the way also
 * ends in a refusal.
 */
#include <quilltransport/PeerAuthorization.h>

#include <quilltransport/PeerIdentity.h>
#include <quilltransport/Session.h>
#include <quilltransport/TransportError.h>
#include <quilltransport/Warnings.h>

#include <boost/shared_ptr.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace quilltransport {

namespace {

template <typename T>
bool Contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// One matching rule is enough, and an empty list admits nobody.
bool IsAllowed(const PeerAllowList& rules, const PeerIdentity& peer) {
  if (Contains(rules.mOpenTransports, peer.mTransport)) return true;
  if (peer.mProcess && Contains(rules.mUIDs, peer.mProcess->mUID)) return true;
  // Names from an unverified certificate are only the peer's own claim, so the subject and the
  // alternative names are compared only after verification.
  if (!peer.mCertificateVerified) return false;
  if (Contains(rules.mCertificateSubjects, peer.mCertificateSubject)) return true;
  return std::any_of(
      peer.mSubjectAltNames.begin(), peer.mSubjectAltNames.end(),
      [&](const std::string& name) { return Contains(rules.mSubjectAltNames, name); });
}

// The peer as it identified itself, e.g.
//   unix: peer uid 1000 gid 1000 pid 4242
//   tls: peer 127.0.0.1:40312 certificate "CN=client" (DNS:client.example)
//   tcp: peer 127.0.0.1:40312 with no identity
std::string Describe(const PeerIdentity& peer) {
  std::string text = peer.mTransport.empty() ? "peer" : peer.mTransport + ": peer";
  if (!peer.mAddress.empty()) text += " " + peer.mAddress;
  if (peer.mProcess) {
    text += " uid " + std::to_string(peer.mProcess->mUID) + " gid " +
            std::to_string(peer.mProcess->mGID) + " pid " + std::to_string(peer.mProcess->mPID);
  }
  if (peer.mCertificateVerified) {
    text += " certificate \"" + peer.mCertificateSubject + "\"";
    std::string names;
    for (const std::string& name : peer.mSubjectAltNames) {
      names += (names.empty() ? "" : ", ") + name;
    }
    // The names are joined with commas, so two of them read "(DNS:a.example, DNS:b.example)";
    // without names the brackets are left out.
    if (!names.empty()) text += " (" + names + ")";
  } else if (peer.mTransport == "tls") {
    text += " without a verified certificate";
  } else if (!peer.mProcess) {
    text += " with no identity";
  }
  return text;
}

std::string Where(Session& session) {
  return session.GetSpec() + " session " + std::to_string(session.GetSessionID());
}

TransportError Authorize(const PeerAllowList& rules, Session& session) {
  const PeerIdentity peer = session.GetPeer();
  if (IsAllowed(rules, peer)) return kTransportErrorNone;
  Warn(WarningKind::kPeerRefused, Where(session),
       Describe(peer) + " matches no rule of the allow list: refused");
  return kTransportErrorSessionRefused;
}

// Reports a refusal for want of a decision; best effort, like Warn itself.
void WarnUndecided(Session& session, const std::exception_ptr& failure) noexcept {
  try {
    std::string reason = "unknown exception";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      reason = error.what();
    } catch (...) {
      // keeps "unknown exception"
    }
    Warn(WarningKind::kPeerRefused, Where(session),
         "cannot decide on the peer (" + reason + "): refused");
  } catch (...) {
    // The session is refused all the same; only its warning is lost.
  }
}

}  // namespace

SessionListener AuthorizePeers(PeerAllowList allowList) {
  // Copies of the listener share this one list, and being const it can be read from several
  // threads without a lock.
  const auto rules = std::make_shared<const PeerAllowList>(std::move(allowList));
  return [rules](const boost::shared_ptr<Session>& session) {
    // No exception may leave the listener: CallSessionListener in NetworkSession.cpp treats a
    // throwing start listener as having accepted the session.
    try {
      return Authorize(*rules, *session);
    } catch (...) {
      WarnUndecided(*session, std::current_exception());
      return kTransportErrorSessionRefused;
    }
  };
}

}  // namespace quilltransport
