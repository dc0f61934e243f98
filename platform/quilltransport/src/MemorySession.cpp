/*
 * Carries messages between two sessions of one process by copying them into the peer's inbox. Send
 * reserves the size in its backlog counter, ties that reservation to a credit object and queues
 * both; the peer's executor drains the inbox in batches and passes each message on with its
 * credit. A close takes the same route as an entry without bytes. Link must come first, since a
 * session without a live peer can only report itself disconnected.
 */
#include "MemorySession.h"

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>

#include <algorithm>

namespace quilltransport {

namespace {

// Gives a message's bytes back to its sender's backlog, and to the network's memory budget,
// when the last copy is released.
class BacklogCredit {
 public:
  BacklogCredit(const boost::shared_ptr<std::atomic<std::size_t>>& backlog,
                const boost::shared_ptr<NetworkCore>& core, std::size_t bytes)
      : mBacklog(backlog), mMemory(core, bytes), mBytes(bytes) {}
  ~BacklogCredit() { mBacklog->fetch_sub(mBytes); }

  BacklogCredit(const BacklogCredit&) = delete;
  BacklogCredit& operator=(const BacklogCredit&) = delete;

 private:
  const boost::shared_ptr<std::atomic<std::size_t>> mBacklog;
  const MemoryCredit mMemory;
  const std::size_t mBytes;
};

}  // namespace

MemorySession::MemorySession(const boost::shared_ptr<NetworkCore>& core,
                             boost::asio::io_context& context,
                             const boost::shared_ptr<ServerListeners>& server,
                             const std::string& spec)
    : NetworkSession(core, context, server, spec),
      mBacklogBytes(boost::make_shared<std::atomic<std::size_t>>(0)),
      mDrainScheduled(false) {}

PeerIdentity MemorySession::GetPeer() {
  PeerIdentity peer;
  peer.mTransport = "memory";
  // For "memory:orders" this gives "orders"; without a colon, npos + 1 wraps to 0 and the whole
  // spec is returned.
  peer.mAddress = GetSpec().substr(GetSpec().find(':') + 1);  // the endpoint's name
  return peer;
}

void MemorySession::Link(const boost::shared_ptr<MemorySession>& a,
                         const boost::shared_ptr<MemorySession>& b) {
  a->mPeer = b;
  b->mPeer = a;
}

TransportError MemorySession::Send(const std::uint8_t* bytes, std::size_t count) {
  if (mClosing.load()) return kTransportErrorDisconnected;
  const NetworkOptions& options = mCore->Options();
  if (count > options.mMaxMessageBytes) {
    WarnAbout(WarningKind::kFrameTooLarge, "a message of " + std::to_string(count) +
                                               " bytes not sent: over the limit of " +
                                               std::to_string(options.mMaxMessageBytes));
    return kTransportErrorSendFailed;
  }
  std::size_t backlog = mBacklogBytes->load();
  do {
    // Capping the backlog before subtracting keeps the unsigned difference from wrapping. With a
    // limit of 100 and 70 waiting, 30 more bytes pass and 31 are refused. A failed exchange
    // reloads `backlog`, so concurrent senders are checked again against the new total.
    if (count > options.mMaxBacklogBytes - std::min(backlog, options.mMaxBacklogBytes)) {
      WarnAbout(WarningKind::kBacklogFull, "a message of " + std::to_string(count) +
                                               " bytes not sent: " + std::to_string(backlog) +
                                               " bytes wait for the peer already");
      return kTransportErrorBacklogFull;
    }
  } while (!mBacklogBytes->compare_exchange_weak(backlog, backlog + count));
  // From here the credit undoes the reservation on every path, including the return below when the
  // peer is gone.
  boost::shared_ptr<void> credit = boost::make_shared<BacklogCredit>(mBacklogBytes, mCore, count);
  const boost::shared_ptr<MemorySession> peer = mPeer.lock();
  if (!peer) return kTransportErrorDisconnected;
  peer->Enqueue(Inbound{boost::make_shared<ByteVector>(bytes, bytes + count), std::move(credit)});
  return kTransportErrorNone;
}

bool MemorySession::CloseTransport(bool) {
  if (const boost::shared_ptr<MemorySession> peer = mPeer.lock()) peer->Enqueue(Inbound());
  return false;
}

void MemorySession::Enqueue(Inbound&& inbound) {
  {
    boost::lock_guard<boost::mutex> lock(mInboxMutex);
    mInbox.push_back(std::move(inbound));
    // The drain already posted will take this entry too: the flag is cleared under the same lock
    // that empties the inbox, so no entry is left without a drain.
    if (mDrainScheduled) return;
    mDrainScheduled = true;
  }
  const boost::weak_ptr<MemorySession> weak =
      boost::static_pointer_cast<MemorySession>(shared_from_this());
  boost::asio::post(mExecutor, [weak] {
    if (const boost::shared_ptr<MemorySession> self = weak.lock()) self->DrainInbox();
  });
}

void MemorySession::DrainInbox() {
  mDraining.clear();  // in case an exception cut the previous batch short
  {
    boost::lock_guard<boost::mutex> lock(mInboxMutex);
    // `mDraining` must be empty here, or its old entries would land in the inbox and be delivered
    // twice.
    mDraining.swap(mInbox);
    mDrainScheduled = false;
  }
  for (const Inbound& inbound : mDraining) {
    // Tests the pointer, not the size: a message of zero bytes still has a vector and is not
    // mistaken for a close.
    if (inbound.mBytes) {
      Receive(FramedMessage(inbound.mBytes), inbound.mCredit);
    } else {
      CloseNow(std::string(), true);
    }
  }
  mDraining.clear();  // gives the credits of dropped messages back
}

}  // namespace quilltransport
