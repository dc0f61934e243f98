#pragma once

#include <quilltransport/Export.h>

#include <cstdint>
#include <string>

namespace quilltransport {

/// The events that drop data or refuse a peer. Each is reported once as it happens, as one line
/// on the warning channel (quillcore::kWarningChannel, "quillwarning"), which is on unless the
/// application switches it off; quillcore::SetTraceSink redirects it with every other channel:
///   "<quillwarning> frame-too-large: unix:/run/app.sock session 7: a frame of 70000000 bytes
///    is over the limit of 67108864"
enum class WarningKind {
  kFrameTooLarge,   ///< a peer announced a frame over mMaxMessageBytes
  kBacklogFull,     ///< a send would pass the session's backlog
  kMemoryBudget,    ///< the network's memory budget stopped a session's reading
  kNodeBudget,      ///< a text's tree would pass the reader's node budget
  kSessionCap,      ///< a connection past the cap of open sessions
  kDescriptors,     ///< accepting failed for want of file descriptors
  kOutOfMemory,     ///< memory ran out while a message was read or handled
  kFrameTimeout,    ///< a frame did not arrive in full within its time limit
  kIdleTimeout,     ///< a session was idle past its limit
  kKeepalive,       ///< a peer stopped answering the transport's keepalive
  kServerBusy,      ///< a session had too many calls in progress
  kConnectTimeout,  ///< a connect did not finish in time
  kTLSHandshake,    ///< a tls: handshake failed or did not finish in time
  kPeerRefused,     ///< AuthorizePeers refused a session's peer (no Network counts it)
};

/// The kind's name in warning lines, e.g. "frame-too-large".
QUILLTRANSPORT_EXPORT const char* WarningName(WarningKind kind);

/// Writes the warning line "<quillwarning> NAME: WHERE: REASON\r\n" when the channel is on.
/// `where` names the endpoint, the session and the peer as far as they are known. Lines are
/// rate-limited process-wide (a burst of 20, then 10 a second); the first line after some were
/// held back says how many ("(N more warnings held back)"). Never throws.
///
/// Threads: any. Locks: one mutex around the rate limit; the line is written outside it.
QUILLTRANSPORT_EXPORT void Warn(WarningKind kind, const std::string& where,
                                const std::string& reason);

/// How many warnings of `kind` this process has reported (written or held back), since start.
QUILLTRANSPORT_EXPORT std::uint64_t WarningCount(WarningKind kind);

}  // namespace quilltransport
