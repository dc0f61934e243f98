#include <quilltransport/Network.h>

#include "support/Endpoints.h"
#include "support/Events.h"
#include "support/Eventually.h"
#include "support/Frames.h"
#include "support/RawSocket.h"

#include <quilltransport/NetworkCounters.h>
#include <quilltransport/NetworkOptions.h>
#include <quilltransport/Server.h>
#include <quilltransport/Session.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

// The memory budget of a Network: what socket sessions hold for their peers is counted, and
// reading stops (back-pressure) when a session's backlog passes its share or the budget is
// reached, and goes on as memory frees.

namespace quilltransport {
namespace {

using quilltest::Bytes;
using quilltest::RawSocket;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

class NetworkMemoryBudgetTest : public ::testing::Test {
 protected:
  // A network with `budget` and a unix: server on it that keeps its sessions.
  void Start(std::size_t budget) {
    NetworkOptions options;
    options.mMemoryBudgetBytes = budget;
    mNetwork = Network::Create(options);
    mServer = mNetwork->Listen("unix:" + quilltest::FreshSocketPath("budget"));
    mServer->AddSessionStartListener([this](const boost::shared_ptr<Session>& session) {
      const std::lock_guard<std::mutex> lock(mMutex);
      mSessions.push_back(session);
      return kTransportErrorNone;
    });
  }

  // The server-side session accepted `index`-th (from 0), once it has started.
  boost::shared_ptr<Session> Accepted(std::size_t index) {
    boost::shared_ptr<Session> session;
    EXPECT_TRUE(quilltest::Eventually([&] {
      const std::lock_guard<std::mutex> lock(mMutex);
      if (mSessions.size() > index) session = mSessions[index];
      return session != nullptr;
    }));
    return session;
  }

  // Adds a request listener to `session` that records every message and, with `echo`, sends
  // it back.
  void Listen(const boost::shared_ptr<Session>& session, bool echo) {
    session->AddRequestListener(
        [this, echo](const boost::shared_ptr<Session>& from, const ByteVectorPtr& message) {
          if (echo) {
            EXPECT_EQ(from->Send(message->data(), message->size()), kTransportErrorNone);
          }
          mEvents.Add("message");
          return kTransportErrorNone;
        });
  }

  NetworkCounters Counters() const { return mNetwork->GetCounters(); }

  // Waits until nothing is held against the budget.
  bool ReleasesEverything() const {
    return quilltest::Eventually([this] { return Counters().mMemoryHeldBytes == 0; });
  }

  boost::shared_ptr<Network> mNetwork;
  boost::shared_ptr<Server> mServer;
  quilltest::Events mEvents;
  std::mutex mMutex;
  std::vector<boost::shared_ptr<Session>> mSessions;  // guarded by mMutex
};

// Writes `frames` frames of `bytes` bytes each to `socket` on a thread of its own; `done` is
// set once all are written.
std::thread WriteFrames(RawSocket& socket, std::size_t frames, std::size_t bytes,
                        std::atomic<bool>& done) {
  return std::thread([&socket, frames, bytes, &done] {
    const Bytes frame = quilltest::Frame(Bytes(bytes, 'x'));
    for (std::size_t i = 0; i < frames; ++i) {
      if (!socket.WriteAll(frame)) return;
    }
    done = true;
  });
}

TEST_F(NetworkMemoryBudgetTest, PeerThatDoesNotReadStopsBeingReadUntilItReads) {
  Start(256 * kMiB);  // a share of 4 MiB; the budget itself is never reached
  RawSocket client = quilltest::RawConnect(mServer->GetSpec());
  ASSERT_TRUE(client.IsOpen());
  Listen(Accepted(0), true);
  constexpr std::size_t kFrames = 64;  // 16 MiB of answers, far past the share
  constexpr std::size_t kBytes = 256 * kKiB;
  std::atomic<bool> written{false};
  std::thread writer = WriteFrames(client, kFrames, kBytes, written);

  ASSERT_TRUE(quilltest::Eventually([this] {
    const NetworkCounters counters = Counters();
    return counters.mBacklogSharePauses >= 1 && counters.mMemoryHeldBytes >= 4 * kMiB;
  }));
  // Paused: the rest of the requests wait in the socket, unread and unanswered.
  EXPECT_LT(mEvents.Count("message"), kFrames);
  EXPECT_FALSE(written.load());
  EXPECT_LE(Counters().mMemoryPeakBytes, 4 * kMiB + 2 * kBytes);

  // Reading the answers lets the server read and answer the rest.
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(client.ReadExactly(4 + kBytes, bytes)) << "answer " << i;
  }
  writer.join();
  EXPECT_TRUE(written.load());
  // The last answer may reach the peer before its listener call has recorded the message.
  EXPECT_TRUE(mEvents.WaitForCount("message", kFrames));
  EXPECT_EQ(mEvents.Count("message"), kFrames);
  EXPECT_TRUE(ReleasesEverything());
  EXPECT_EQ(Counters().mMemoryBudgetPauses, 0u);  // the share pauses without a warning
}

TEST_F(NetworkMemoryBudgetTest, BudgetSharedBySessionsPausesReadingUntilMemoryFrees) {
  Start(kMiB);
  // A's message is held, for want of a listener, and fills the budget.
  RawSocket a = quilltest::RawConnect(mServer->GetSpec());
  ASSERT_TRUE(a.IsOpen());
  const boost::shared_ptr<Session> heldSession = Accepted(0);
  ASSERT_TRUE(a.WriteAll(quilltest::Frame(Bytes(kMiB, 'a'))));
  ASSERT_TRUE(quilltest::Eventually([this] { return Counters().mMemoryHeldBytes >= kMiB; }));

  // B's frame stops growing: B stops being read, and says so once.
  RawSocket b = quilltest::RawConnect(mServer->GetSpec());
  ASSERT_TRUE(b.IsOpen());
  Listen(Accepted(1), false);
  std::atomic<bool> written{false};
  std::thread writer = WriteFrames(b, 1, 2 * kMiB, written);
  ASSERT_TRUE(quilltest::Eventually([this] {
    return Counters().mMemoryBudgetPauses >= 2;  // A (holding) and B (its frame)
  }));
  EXPECT_FALSE(written.load());
  EXPECT_EQ(mEvents.Count("message"), 0u);
  EXPECT_EQ(Counters().mMemoryBudgetPauses, 2u);  // once per pause, not once per look
  EXPECT_LE(Counters().mMemoryPeakBytes, kMiB + 256 * kKiB);

  // Delivering A's message frees the budget: B is read again and its frame arrives.
  Listen(heldSession, false);
  ASSERT_TRUE(mEvents.WaitForCount("message", 2));
  writer.join();
  EXPECT_TRUE(written.load());
  EXPECT_TRUE(ReleasesEverything());
}

TEST_F(NetworkMemoryBudgetTest, HalfReceivedFrameCountsAsAllocatedUntilItsSessionCloses) {
  Start(NetworkOptions().mMemoryBudgetBytes);
  RawSocket client = quilltest::RawConnect(mServer->GetSpec());
  ASSERT_TRUE(client.IsOpen());
  Accepted(0);
  ASSERT_TRUE(client.WriteAll(quilltest::Join(
      {quilltest::FrameHeader(static_cast<std::uint32_t>(4 * kMiB)), Bytes(kMiB, 'x')})));
  ASSERT_TRUE(quilltest::Eventually([this] { return Counters().mMemoryHeldBytes >= kMiB; }));
  const NetworkCounters counters = Counters();
  EXPECT_LE(counters.mMemoryHeldBytes, 2 * kMiB);  // what arrived, not what was announced
  EXPECT_GE(counters.mMemoryPeakBytes, counters.mMemoryHeldBytes);
  client.Close();
  EXPECT_TRUE(ReleasesEverything());
  EXPECT_EQ(Counters().mMemoryPeakBytes, counters.mMemoryPeakBytes);
}

}  // namespace
}  // namespace quilltransport
