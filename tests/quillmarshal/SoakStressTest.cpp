/*
 * Drives two RPC servers, one per socket kind, from several clients until a shared end time. Each
 * client has its own sender thread and a Window that bounds its outstanding requests, while one
 * more thread pushes to every session and the main thread samples resident memory. Callbacks
 * report only through atomic counters and the windows, and the assertions read the counters at the
 * end. Shutdown has an order: join the threads, drain the windows, destroy the clients, then the
 * servers.
 */
#include "support/Deadline.h"
#include "support/Endpoints.h"
#include "support/JSON.h"
#include "support/ResidentMemory.h"
#include "support/StandardMethods.h"
#include "support/StressBudget.h"
#include "support/ValueTrees.h"

#include <quillmarshal/RPCClient.h>
#include <quillmarshal/RPCServer.h>

#include <quilltransport/Network.h>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A soak at full speed on loopback: clients on unix and tcp sessions keep a window of
// requests in flight, with exchanges, notifications and pushes mixed in, for
// QUILL_SOAK_SECONDS (default 30). Every request is answered once, and resident memory stays
// flat once warmed up. Labelled soak: CI runs it in the release build only.

namespace {

using quillmarshal::Array;
using quillmarshal::Pusher;
using quillmarshal::RPCClient;
using quillmarshal::RPCServer;
using quillmarshal::Variant;
using quillmarshal::WString;
using quilltest::Int;
using quilltest::Kind;
using quilltest::Message;
using quilltest::Wide;
using Clock = quilltest::Clock;

constexpr int kClientsPerWire = 2;
constexpr int kWindow = 64;  // requests in flight per client

// Counts the requests of one client that are in flight, and lets its sender wait for room.
class Window {
 public:
  // Waits at most kDeadline and then counts the request whether or not room appeared, so a stalled
  // server slows the sender but cannot hang it.
  void Open() {
    std::unique_lock<std::mutex> lock(mMutex);
    mRoom.wait_for(lock, quilltest::kDeadline, [this] { return mInFlight < kWindow; });
    ++mInFlight;
  }
  // False when more requests ended than were sent.
  bool Close() {
    std::lock_guard<std::mutex> lock(mMutex);
    // One notification is enough because a window has a single waiter at a time: its sender in
    // Open, or the main thread in Drained once the senders are joined. A surplus end is noticed
    // only when the count drops below zero, not while other requests still hold it up.
    --mInFlight;
    mRoom.notify_one();
    return mInFlight >= 0;
  }
  // Meaningful only after the sender has stopped, since the count may touch zero between two
  // sends.
  bool Drained() {
    std::unique_lock<std::mutex> lock(mMutex);
    return mRoom.wait_for(lock, quilltest::kDeadline, [this] { return mInFlight == 0; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mRoom;
  int mInFlight = 0;  // guarded by mMutex
};

class SoakStressTest : public ::testing::Test {
 protected:
  SoakStressTest() {
    // Each exchange gets one result and then one error with code 9. The handler does not end it;
    // the client does so when the error arrives.
    mMethods.mStream->mOnExchange = [](boost::shared_ptr<Pusher> pusher, std::int64_t xid, Array&) {
      pusher->SendResponseExGeneral(xid, Int(1));
      pusher->SendResponseEx(xid, 9, Wide("last"));
    };
  }

  void Sender(RPCClient& client, Window& window, Clock::time_point end, unsigned seed) {
    std::uint32_t state = seed;
    for (std::int64_t n = 0; quilltest::Clock::now() < end; ++n) {
      // Unsigned arithmetic wraps, so each seed gives a repeatable sequence. Client 0 starts with
      // state 12345, so a is 345, b is 0 and the expected sum is 345; client 1 starts with a =
      // 590.
      state = state * 1103515245u + 12345u;
      const std::int64_t a = state % 1000, b = n % 1000;
      // The place is taken before sending, because the answer may arrive before SendRequest
      // returns and Close would then take the count below zero.
      window.Open();
      ++mSent;
      client.SendRequest(
          Message("add", {Int(a), Int(b)}),
          [this, &window, sum = a + b](const Variant& result) {
            // The counters are raised before Close, so once Drained has seen zero, mWrong and
            // mResults include every request that ended.
            if (!quilltest::HoldsInteger(result, sum)) ++mWrong;
            ++mResults;
            if (!window.Close()) ++mEndedTwice;
          },
          [this, &window](std::int32_t, const WString&) {
            ++mErrors;
            if (!window.Close()) ++mEndedTwice;
          });
      // Notifications go out at n = 0, 50, 100 and exchanges at n = 25, 75, 125. Neither takes a
      // place in the window, so draining says nothing about them.
      if (n % 50 == 0) client.SendNotification(Message("note", {}));
      if (n % 50 == 25) {
        RPCClient* const exchanging = &client;
        client.SendRequestEx(
            Message("stream", {}), [this](std::int64_t, const Variant&) { ++mExchangeAnswers; },
            [this, exchanging](std::int64_t xid, std::int32_t, const WString&) {
              ++mExchangeAnswers;
              exchanging->CompleteRequestEx(xid);  // the last answer
            });
      }
    }
  }

  quilltest::StandardMethods mMethods;

  std::atomic<std::size_t> mSent{0}, mResults{0}, mErrors{0}, mWrong{0}, mEndedTwice{0};
  std::atomic<std::size_t> mExchangeAnswers{0};
};

TEST_F(SoakStressTest, ResidentMemoryStaysFlatAtFullSpeed) {
  const double seconds = quilltest::BudgetSeconds(30.0, "QUILL_SOAK_SECONDS");
  // A third of the run, at most 10 seconds: a 30 second soak warms up for 10, a 12 second one for
  // 4.
  const double warmUp = std::min(10.0, seconds / 3);
  quilltransport::NetworkOptions options;
  options.mIOThreads = 2;
  const auto network = quilltransport::Network::Create(options);
  const auto unixServer = network->Listen(quilltest::ListenSpecFor(Kind::kUnix, "soak"));
  const auto tcpServer = network->Listen(quilltest::ListenSpecFor(Kind::kTCP, "soak"));
  auto unixRPC = std::make_unique<RPCServer>(unixServer, Wide("soak-unix"));
  auto tcpRPC = std::make_unique<RPCServer>(tcpServer, Wide("soak-tcp"));

  // The server sessions with the RPCServer that serves each, for pushing.
  std::mutex sessionsMutex;
  std::vector<std::pair<RPCServer*, boost::shared_ptr<quilltransport::Session>>>
      serverSessions;  // guarded by sessionsMutex
  for (RPCServer* server : {unixRPC.get(), tcpRPC.get()}) {
    // Set before any client connects, so that no session start is missed. The server pointer is
    // captured by value because the loop variable changes.
    server->SetSessionStartListener(
        [&, server](boost::shared_ptr<quilltransport::Session> session) {
          std::lock_guard<std::mutex> lock(sessionsMutex);
          serverSessions.emplace_back(server, session);
          return true;
        });
  }

  std::vector<std::unique_ptr<RPCClient>> clients;
  for (int i = 0; i < kClientsPerWire; ++i) {
    for (const auto& server : {unixServer, tcpServer}) {
      clients.push_back(
          std::make_unique<RPCClient>(network->Connect(server->GetSpec()), Wide("soak-client")));
    }
  }
  // Sized once and never resized: a Window holds a mutex and cannot move, and the callbacks keep
  // references to the elements.
  std::vector<Window> windows(clients.size());

  const auto start = Clock::now();
  const auto end = quilltest::After(seconds);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    threads.emplace_back(
        [&, i] { Sender(*clients[i], windows[i], end, static_cast<unsigned>(i)); });
  }
  threads.emplace_back([&] {
    for (std::int64_t n = 0; Clock::now() < end; ++n) {
      std::vector<std::pair<RPCServer*, boost::shared_ptr<quilltransport::Session>>> sessions;
      {
        // The list is copied so that pushing happens without the lock and a starting session need
        // not wait for it.
        std::lock_guard<std::mutex> lock(sessionsMutex);
        sessions = serverSessions;
      }
      for (const auto& served : sessions) {
        served.first->GetPusher(served.second)->SendPushNotification(Message("tick", {Int(n)}));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  // Resident memory once a second; the level after the warm-up is the reference.
  std::size_t warm = 0, highest = 0, last = 0;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    last = quilltest::ResidentBytes();
    if (elapsed < warmUp) continue;
    // The first sample past the warm-up becomes the reference; in a 30 second run that is about
    // the tenth.
    if (warm == 0) warm = last;
    highest = std::max(highest, last);
  }
  for (std::thread& thread : threads) thread.join();
  for (Window& window : windows) EXPECT_TRUE(window.Drained()) << "requests left unanswered";
  // Done while the windows still exist, because callbacks refer to them and local destruction
  // would take the windows first.
  clients.clear();
  unixRPC.reset();
  tcpRPC.reset();
  serverSessions.clear();

  // Includes draining and teardown, so the printed rate is slightly below the rate while sending.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "[ stress   ] soak %.0f s: requests sent %zu, results %zu, errors %zu (%.0f per second), "
      "exchange answers %zu, notifications %d, pushes %d\n",
      elapsed, mSent.load(), mResults.load(), mErrors.load(), mResults / elapsed,
      mExchangeAnswers.load(), mMethods.mNote->mNotifications.load(),
      mMethods.mTick->mNotifications.load());
  std::printf("[ stress   ] soak resident after warm-up %.1f MB, highest %.1f MB, last %.1f MB\n",
              quilltest::Megabytes(warm), quilltest::Megabytes(highest),
              quilltest::Megabytes(last));
  EXPECT_EQ(mSent.load(), mResults.load());
  EXPECT_EQ(mErrors.load(), 0u);
  EXPECT_EQ(mWrong.load(), 0u);
  EXPECT_EQ(mEndedTwice.load(), 0u);
  ASSERT_GT(warm, 0u) << "the soak ended before its warm-up";
  if (!quilltest::kSanitized) {
    // The allowance is the larger of 16 MB and a quarter of the reference: from 40 MB the limit is
    // 56 MB, from 100 MB it is 125 MB. The highest sample is tested, so a passing spike fails too.
    EXPECT_LT(highest, warm + std::max<std::size_t>(16u << 20, warm / 4))
        << "resident memory grew after the warm-up";
  }
}

}  // namespace
