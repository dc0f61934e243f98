#pragma once

#include <cstddef>
#include <cstdint>

namespace quilltransport {

/// A snapshot of a Network's counters (Network::GetCounters). Counts run from the Network's
/// creation; the events counted are those of the warning kinds named (Warnings.h), whether or
/// not their lines were written.
struct NetworkCounters {
  /// Sessions open now, of every kind (both ends of a memory: pair count), including closed
  /// ones that still write their last bytes.
  std::uint64_t mSessionsOpen = 0;
  /// Sessions ever opened, accepted or connected.
  std::uint64_t mSessionsStarted = 0;
  /// Connections accepted and closed at once for the session cap (kSessionCap).
  std::uint64_t mSessionsRefused = 0;
  /// Frames over mMaxMessageBytes: received ones close their session, outgoing ones are
  /// refused by Send (kFrameTooLarge).
  std::uint64_t mFramesTooLarge = 0;
  /// Sends refused for a full backlog (kBacklogFull).
  std::uint64_t mSendsBacklogFull = 0;
  /// Sessions closed because a frame did not arrive in time (kFrameTimeout).
  std::uint64_t mFrameTimeouts = 0;
  /// Sessions closed for being idle (kIdleTimeout).
  std::uint64_t mIdleTimeouts = 0;
  /// tcp: sessions that the system gave up: keepalive or TCP_USER_TIMEOUT (kKeepalive).
  std::uint64_t mKeepaliveFailures = 0;
  /// Accepts that failed for want of descriptors or memory, every retry counted; warnings
  /// (kDescriptors) come once per run of such failures.
  std::uint64_t mAcceptShortages = 0;
  /// Connects that timed out (kConnectTimeout).
  std::uint64_t mConnectTimeouts = 0;
  /// tls: handshakes that failed or timed out, accepted or connected (kTLSHandshake).
  std::uint64_t mTLSHandshakeFailures = 0;
  /// Bytes held on behalf of peers against mMemoryBudgetBytes now, and the most they have
  /// been: messages received and not yet delivered, frames being received (as allocated),
  /// send backlogs.
  std::size_t mMemoryHeldBytes = 0;
  std::size_t mMemoryPeakBytes = 0;
  /// Times a session stopped reading because the budget was reached (kMemoryBudget): one per
  /// pause, however long it lasts.
  std::uint64_t mMemoryBudgetPauses = 0;
  /// Times a session stopped reading because its own send backlog passed its share of the
  /// budget (no warning: the peer does not read its answers, and is read again once it does).
  std::uint64_t mBacklogSharePauses = 0;
};

}  // namespace quilltransport
