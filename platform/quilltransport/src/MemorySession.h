#pragma once

#include "NetworkSession.h"

#include <boost/weak_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quilltransport {

// One end of an in-process session pair. Send posts a copy of the message to the peer's
// strand; the bytes count against the sender's backlog until the peer has delivered them (or
// dropped them on closing). Closing either end posts the close to the other, behind the
// messages already sent, so those are delivered first.
//
// Owns: nothing of its peer (a weak pointer, set by Link before the pair is shared).
// Threads: Session members from any thread. Locks: none of its own.
class MemorySession final : public NetworkSession {
 public:
  MemorySession(const boost::shared_ptr<NetworkCore>& core,
                const boost::shared_ptr<ServerListeners>& server, const std::string& spec);

  // Joins two fresh sessions; call before either is opened.
  static void Link(const boost::shared_ptr<MemorySession>& a,
                   const boost::shared_ptr<MemorySession>& b);

  TransportError Send(const std::uint8_t* bytes, std::size_t count) override;

 private:
  void StartReceiving() override {}
  void ResumeReceiving() override {}
  bool CloseTransport(bool flush) override;
  void AbortTransport() override {}

  boost::weak_ptr<MemorySession> mPeer;
  // Bytes sent and not yet delivered or dropped by the peer; shared with the credits that
  // travel with the messages, which may outlive this session.
  const boost::shared_ptr<std::atomic<std::size_t>> mBacklogBytes;
};

}  // namespace quilltransport
