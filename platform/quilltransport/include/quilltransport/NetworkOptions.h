#pragma once

#include <quilltransport/TLSOptions.h>

#include <chrono>
#include <cstddef>

namespace quilltransport {

/// Settings of one Network, fixed when it is created. The events that the limits below cause
/// are reported on the warning channel (Warnings.h) and counted (NetworkCounters.h).
struct NetworkOptions {
  /// The value of mIOThreads that asks for one I/O thread per core that the process may use
  /// (the cores of the creating thread's affinity mask, which taskset, cpusets and container
  /// limits narrow; at least 1), counted when the Network is created.
  static constexpr std::size_t kIOThreadsPerCore = static_cast<std::size_t>(-1);

  /// Threads that run the network's I/O, listeners and tasks: by default one per core
  /// (kIOThreadsPerCore); any other value is the exact count, which caps them on a large
  /// machine, and 0 counts as 1. Sessions and endpoints are spread over them in turn, and each
  /// keeps to its thread, so sessions that are busy at once need as many threads to be served
  /// at once. Each thread holds its stack and, once it has allocated, a heap arena of its own.
  std::size_t mIOThreads = kIOThreadsPerCore;
  /// Threads that deliver large messages to the request listeners (see mWorkerMessageBytes),
  /// so that a listener working long on one does not hold up the other sessions of its I/O
  /// thread. They also bound how many large messages are worked on at once, and with it the
  /// memory their parsing takes: each worker more lets one more such message be parsed in
  /// parallel. 0: one per core that the process may use (as for kIOThreadsPerCore).
  std::size_t mWorkerThreads = 2;
  /// A received message of at least this many bytes is handed to the request listeners on a
  /// worker thread, and the messages of its session that follow it wait until that call has
  /// returned; smaller ones are delivered on the session's I/O thread, at once. 0: every
  /// message goes to the workers; SIZE_MAX: none does.
  std::size_t mWorkerMessageBytes = std::size_t{64} * 1024;
  /// Largest message a session accepts, in bytes. A socket peer announcing a longer frame is
  /// disconnected before anything is allocated for it; Send refuses longer messages with
  /// kTransportErrorSendFailed. Values past 4 GiB - 1 (the largest length the 4-byte frame
  /// header holds) count as that.
  std::size_t mMaxMessageBytes = std::size_t{64} * 1024 * 1024;
  /// Largest backlog of a session, in bytes of message payload: what Send has queued and the
  /// socket has not yet taken (for memory: what the peer has not yet delivered). A Send that
  /// would pass it fails with kTransportErrorBacklogFull. The same figure bounds the messages
  /// a session holds back while it has no request listener.
  std::size_t mMaxBacklogBytes = std::size_t{64} * 1024 * 1024;
  /// Bytes the network holds on behalf of its peers, shared by all of its sessions: messages
  /// received and not yet delivered (or being delivered), frames being received (counted as
  /// allocated) and send backlogs. It is not a cap on allocation but a threshold for
  /// back-pressure: once it is reached, every socket session that holds 64 KiB or more of it
  /// (or holds messages for want of a listener) stops reading from its socket, so no frame
  /// grows and no request is taken, until memory frees (a backlog drains, a message is
  /// delivered, a session closes); sessions holding less keep reading, so that small requests
  /// are still served, and so does a session whose frame is already allocated in full. So that
  /// frames that all wait for room cannot stall each other for good, while frames being
  /// received hold half the budget or more one session at a time may go on growing its frame
  /// past the budget (at most mMaxMessageBytes more). Each pause warns once (kMemoryBudget).
  /// Besides, a socket session whose own send backlog and undelivered received messages pass
  /// its share, max(4 MiB, budget / 64), stops reading until its peer has taken enough of its
  /// answers, so a peer that does not read cannot make its session produce answers without
  /// end. Time spent in either pause counts towards mFrameTimeout. memory: sessions count
  /// against the budget but never pause. The figures are payload bytes: the process's memory
  /// for them is larger by the buffers' spare capacity and what listeners make of them.
  std::size_t mMemoryBudgetBytes = std::size_t{512} * 1024 * 1024;

  /// Most sessions open at once on one listening socket (unix: or tcp:), counting those that
  /// still write their last bytes after closing. The cap in force is also kept under the
  /// process's descriptor limit (the soft RLIMIT_NOFILE, read at every accept, less a reserve
  /// of 64, or of half the limit when it is under 128). A connection past the cap is accepted
  /// and closed at once, without a session or any listener call (kSessionCap). 0: only the
  /// descriptor limit caps. memory: servers have no cap.
  std::size_t mMaxSessions = 4096;

  /// TCP keepalive of every tcp: session, accepted or connected: after mKeepAliveIdle without
  /// traffic the system probes the peer every mKeepAliveInterval, and gives up after
  /// mKeepAliveCount unanswered probes (SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL,
  /// TCP_KEEPCNT; whole seconds, at least 1). An mKeepAliveIdle of 0 switches keepalive off.
  std::chrono::seconds mKeepAliveIdle{30};
  std::chrono::seconds mKeepAliveInterval{10};
  int mKeepAliveCount = 3;
  /// Longest time data sent on a tcp: session may stay unacknowledged before the system gives
  /// the connection up (TCP_USER_TIMEOUT); 0 leaves the system's own rule. A session that the
  /// system gives up, by this or by keepalive, closes with kKeepalive.
  std::chrono::milliseconds mTCPUserTimeout{60000};

  /// A socket session with no traffic either way for this long, while nothing waits to be sent
  /// and nothing received waits for a request listener, is closed (kIdleTimeout). A request
  /// that a listener is still working on does not count as traffic: choose a limit longer than
  /// the longest call. 0: no limit. memory: sessions are never idle-closed.
  std::chrono::milliseconds mIdleTimeout{0};
  /// Once the first byte of a frame has arrived on a socket session, the whole frame must
  /// arrive within this time, else the session is closed (kFrameTimeout). Time while the
  /// session does not read (its held messages fill the backlog) does not count. 0: no limit.
  std::chrono::milliseconds mFrameTimeout{30000};

  /// Longest time Network::Connect waits for a unix: or tcp: connection to be made (name
  /// resolution not included); past it Connect throws TransportFailure (kConnectTimeout).
  /// 0: no limit.
  std::chrono::milliseconds mConnectTimeout{10000};

  /// The certificates and checks of tls: sessions (TLSOptions.h).
  TLSOptions mTLS;
  /// Whether Listen may open a tcp: server on an address other than loopback, where anyone who
  /// can reach the port could call it in clear text. Off: such a Listen throws TransportFailure
  /// that names tls: as the alternative. tls: and loopback tcp: are always allowed.
  bool mAllowInsecureTCP = false;
};

}  // namespace quilltransport
