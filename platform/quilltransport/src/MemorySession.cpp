#include "MemorySession.h"

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>

namespace quilltransport {

namespace {

// Gives a message's bytes back to its sender's backlog when the last copy is released.
class BacklogCredit {
 public:
  BacklogCredit(const boost::shared_ptr<std::atomic<std::size_t>>& backlog, std::size_t bytes)
      : mBacklog(backlog), mBytes(bytes) {}
  ~BacklogCredit() { mBacklog->fetch_sub(mBytes); }

  BacklogCredit(const BacklogCredit&) = delete;
  BacklogCredit& operator=(const BacklogCredit&) = delete;

 private:
  const boost::shared_ptr<std::atomic<std::size_t>> mBacklog;
  const std::size_t mBytes;
};

}  // namespace

MemorySession::MemorySession(const boost::shared_ptr<NetworkCore>& core,
                             const boost::shared_ptr<ServerListeners>& server,
                             const std::string& spec)
    : NetworkSession(core, server, spec),
      mBacklogBytes(boost::make_shared<std::atomic<std::size_t>>(0)) {}

void MemorySession::Link(const boost::shared_ptr<MemorySession>& a,
                         const boost::shared_ptr<MemorySession>& b) {
  a->mPeer = b;
  b->mPeer = a;
}

TransportError MemorySession::Send(const std::uint8_t* bytes, std::size_t count) {
  if (mClosing.load()) return kTransportErrorDisconnected;
  const NetworkOptions& options = mCore->Options();
  if (count > options.mMaxMessageBytes) return kTransportErrorSendFailed;
  std::size_t backlog = mBacklogBytes->load();
  do {
    if (count > options.mMaxBacklogBytes - std::min(backlog, options.mMaxBacklogBytes)) {
      return kTransportErrorBacklogFull;
    }
  } while (!mBacklogBytes->compare_exchange_weak(backlog, backlog + count));
  const boost::shared_ptr<void> credit = boost::make_shared<BacklogCredit>(mBacklogBytes, count);
  const ByteVectorPtr message = boost::make_shared<ByteVector>(bytes, bytes + count);
  const boost::shared_ptr<MemorySession> peer = mPeer.lock();
  if (!peer) return kTransportErrorDisconnected;
  const boost::weak_ptr<MemorySession> weakPeer = peer;
  boost::asio::post(peer->mStrand, [weakPeer, message, credit] {
    if (const boost::shared_ptr<MemorySession> receiver = weakPeer.lock()) {
      receiver->Receive(message, credit);
    }
  });
  return kTransportErrorNone;
}

bool MemorySession::CloseTransport(bool) {
  const boost::shared_ptr<MemorySession> peer = mPeer.lock();
  if (!peer) return false;
  const boost::weak_ptr<MemorySession> weakPeer = peer;
  boost::asio::post(peer->mStrand, [weakPeer] {
    if (const boost::shared_ptr<MemorySession> receiver = weakPeer.lock()) {
      receiver->CloseNow(std::string(), true);
    }
  });
  return false;
}

}  // namespace quilltransport
