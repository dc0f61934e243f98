#pragma once

#include "NetworkSession.h"

#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quilltransport {

// One end of an in-process session pair. Send puts a copy of the message into the peer's
// inbox; the bytes count against the sender's backlog, and against the network's memory
// budget, until the peer has delivered them (or dropped them on closing); a memory: session
// never stops for the budget, its sender's backlog limit bounds it. Closing either end puts the
// close into the other's inbox, behind the messages already sent, so those are delivered first. The
// inbox keeps the order in which the sends happened, whichever threads they came from, and is
// drained on the receiver's own thread.
//
// Owns: nothing of its peer (a weak pointer, set by Link before the pair is shared).
// Threads: Session members from any thread. Locks: mInboxMutex, a leaf, around the inbox.
class MemorySession final : public NetworkSession {
 public:
  MemorySession(const boost::shared_ptr<NetworkCore>& core, boost::asio::io_context& context,
                const boost::shared_ptr<ServerListeners>& server, const std::string& spec);

  // Joins two fresh sessions; call before either is opened.
  static void Link(const boost::shared_ptr<MemorySession>& a,
                   const boost::shared_ptr<MemorySession>& b);

  TransportError Send(const std::uint8_t* bytes, std::size_t count) override;
  PeerIdentity GetPeer() override;

 private:
  // A message from the peer, or (with empty mBytes) the peer's close.
  struct Inbound {
    ByteVectorPtr mBytes;
    boost::shared_ptr<void> mCredit;
  };

  void StartReceiving() override {}
  void ResumeReceiving() override {}
  bool CloseTransport(bool flush) override;
  void AbortTransport() override {}

  // Any thread: queues `inbound` and makes sure a drain is scheduled on the own thread.
  void Enqueue(Inbound&& inbound);
  void DrainInbox();  // own thread

  boost::weak_ptr<MemorySession> mPeer;
  // Bytes sent and not yet delivered or dropped by the peer; shared with the credits that
  // travel with the messages, which may outlive this session.
  const boost::shared_ptr<std::atomic<std::size_t>> mBacklogBytes;
  std::vector<Inbound> mDraining;  // own thread: the batch being delivered

  boost::mutex mInboxMutex;
  std::vector<Inbound> mInbox;  // guarded by mInboxMutex: not yet taken by a drain
  bool mDrainScheduled;         // guarded by mInboxMutex: a drain is queued or running
};

}  // namespace quilltransport
