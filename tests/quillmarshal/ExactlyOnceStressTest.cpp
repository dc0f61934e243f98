#include "support/Endpoints.h"
#include "support/JSON.h"
#include "support/Ledger.h"
#include "support/ScopedHandler.h"
#include "support/ScriptedHandler.h"
#include "support/StandardMethods.h"
#include "support/StressBudget.h"
#include "support/ValueTrees.h"

#include <quillmarshal/RPCClient.h>
#include <quillmarshal/RPCServer.h>

#include <quilltransport/Network.h>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

// Many client threads on several clients send requests, exchanges and notifications over
// real sessions while the server pushes, and a chaos thread closes sessions at either end,
// destroys clients and the server, and clears pending requests, all in the middle of the
// traffic. Every request must end exactly once (result, error or -10001), and no callback
// may run after its client is gone. Runs for QUILL_STRESS_SECONDS (default 2) per wire.

namespace {

using quillmarshal::Array;
using quillmarshal::Pusher;
using quillmarshal::RPCClient;
using quillmarshal::RPCServer;
using quilltest::Int;
using quilltest::Kind;
using quilltest::Ledger;
using quilltest::Message;
using quilltest::ScopedHandler;
using quilltest::ScriptedHandler;
using quilltest::Wide;
using quilltransport::Session;

constexpr int kClients = 4;
constexpr int kSendersPerClient = 2;
// Senders wait while this many requests are open, so that backlogs stay small.
constexpr std::size_t kMaxOpenRequests = 500;

// One client position: the client in it is replaced, from any thread, while senders use it.
struct ClientSlot {
  std::mutex mMutex;
  boost::shared_ptr<RPCClient> mClient;  // guarded by mMutex
  boost::shared_ptr<Session> mSession;   // guarded by mMutex
  std::uint64_t mGeneration = 0;         // guarded by mMutex
};

class ExactlyOnceStressTest : public ::testing::TestWithParam<Kind> {
 protected:
  ExactlyOnceStressTest() {
    mMethods.mStream->mOnExchange = [](boost::shared_ptr<Pusher> pusher, std::int64_t xid, Array&) {
      pusher->SendResponseExGeneral(xid, Int(1));
      pusher->SendResponseEx(xid, 3, Wide("step"));
      pusher->SendResponseExGeneral(xid, Int(2));
    };
  }

  void SetUp() override {
    quilltransport::NetworkOptions options;
    options.mIOThreads = 4;
    mNetwork = quilltransport::Network::Create(options);
    mTransportServer = mNetwork->Listen(quilltest::ListenSpecFor(GetParam(), "exactly-once"));
    mSpec = mTransportServer->GetSpec();
    ReplaceServer();
    for (ClientSlot& slot : mSlots) ReplaceClient(slot);
  }

  void TearDown() override { Stop(); }

  // Destroys clients, server and network in that order; afterwards no callback can run.
  void Stop() {
    for (ClientSlot& slot : mSlots) {
      boost::shared_ptr<RPCClient> client;
      {
        std::lock_guard<std::mutex> lock(slot.mMutex);
        client.swap(slot.mClient);
        slot.mSession.reset();
      }
    }
    {
      std::lock_guard<std::mutex> lock(mServerMutex);
      mServer.reset();
      mServerSessions.clear();
    }
    mMethods.DropLater();
    mTransportServer.reset();
    mNetwork.reset();
  }

  void ReplaceServer() {
    boost::shared_ptr<RPCServer> old;
    {
      std::lock_guard<std::mutex> lock(mServerMutex);
      old.swap(mServer);
    }
    old.reset();  // the old one is gone before the new one listens
    auto server = boost::make_shared<RPCServer>(mTransportServer, Wide("stress-server"));
    server->SetSessionStartListener([this](boost::shared_ptr<Session> session) {
      std::lock_guard<std::mutex> lock(mServerMutex);
      mServerSessions.push_back(session);
      return true;
    });
    std::lock_guard<std::mutex> lock(mServerMutex);
    mServer = server;
  }

  // A new session and client in `slot`; the old client goes when its last user drops it,
  // and its session is closed.
  void ReplaceClient(ClientSlot& slot) {
    const boost::shared_ptr<Session> session = mNetwork->Connect(mSpec);
    std::uint64_t generation = 0;
    const auto client = quilltest::LedgeredClient(mLedger, session, generation);
    boost::shared_ptr<RPCClient> oldClient;
    boost::shared_ptr<Session> oldSession;
    {
      std::lock_guard<std::mutex> lock(slot.mMutex);
      oldClient.swap(slot.mClient);
      oldSession.swap(slot.mSession);
      slot.mClient = client;
      slot.mSession = session;
      slot.mGeneration = generation;
    }
    oldClient.reset();
    if (oldSession) oldSession->Disconnect();
  }

  static boost::shared_ptr<Session> SlotSession(ClientSlot& slot) {
    std::lock_guard<std::mutex> lock(slot.mMutex);
    return slot.mSession;
  }

  void Sender(ClientSlot& slot, unsigned seed) {
    std::mt19937 random(seed);
    std::int64_t lastXid = 0;
    boost::shared_ptr<RPCClient> lastExchangeClient;
    while (quilltest::Clock::now() < mEnd) {
      if (mLedger.Open() > kMaxOpenRequests) {
        std::this_thread::yield();
        continue;
      }
      boost::shared_ptr<RPCClient> client;
      boost::shared_ptr<Session> session;
      std::uint64_t generation;
      {
        std::lock_guard<std::mutex> lock(slot.mMutex);
        client = slot.mClient;
        session = slot.mSession;
        generation = slot.mGeneration;
      }
      // Sends on a closed session fail at once; a few of them are enough.
      if (session->IsDisconnected() && random() % 16 != 0) {
        std::this_thread::yield();
        continue;
      }
      const unsigned choice = random() % 20;
      if (choice < 12) {
        const std::int64_t a = random() % 1000, b = random() % 1000;
        const auto callbacks = mLedger.Request(generation, a + b);
        client->SendRequest(Message("add", {Int(a), Int(b)}), callbacks.first, callbacks.second);
      } else if (choice < 15) {
        const char* method = choice == 12 ? "later" : choice == 13 ? "hold" : "absent";
        const auto callbacks = mLedger.Request(generation, 0);
        client->SendRequest(Message(method, {}), callbacks.first, callbacks.second);
      } else if (choice < 18) {
        const auto callbacks = mLedger.Exchange(generation);
        const std::int64_t xid =
            client->SendRequestEx(Message("stream", {}), callbacks.first, callbacks.second);
        if (lastExchangeClient) lastExchangeClient->CompleteRequestEx(lastXid);
        lastXid = xid;
        lastExchangeClient = client;
      } else {
        client->SendNotification(Message("note", {}));
        ++mNotificationsSent;
      }
    }
  }

  void Pushes() {
    std::int64_t count = 0;
    while (quilltest::Clock::now() < mEnd) {
      boost::shared_ptr<RPCServer> server;
      std::vector<boost::shared_ptr<Session>> sessions;
      {
        std::lock_guard<std::mutex> lock(mServerMutex);
        server = mServer;
        auto live = mServerSessions.begin();
        for (const auto& weak : mServerSessions) {
          if (auto session = weak.lock()) {
            if (!session->IsDisconnected()) sessions.push_back(session);
            *live++ = weak;
          }
        }
        mServerSessions.erase(live, mServerSessions.end());
      }
      for (const auto& session : sessions) {
        if (server)
          server->GetPusher(session)->SendPushNotification(Message("tick", {Int(++count)}));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void Chaos(unsigned seed) {
    std::mt19937 random(seed);
    std::size_t answered = 0;
    while (quilltest::Clock::now() < mEnd) {
      // Strikes come between answers, however fast the build runs: after a few answers, or
      // after a while when none come (everything may just have been closed).
      const auto quiet = quilltest::After(0.02);
      while (mLedger.Answered() < answered + 1 + random() % 40 && quilltest::Clock::now() < quiet) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      answered = mLedger.Answered();
      ClientSlot& slot = mSlots[random() % kClients];
      ++mChaosActions;
      switch (random() % 7) {
        case 0:  // the client's end closes its session
          SlotSession(slot)->Disconnect();
          break;
        case 1: {  // the server's end closes a session
          boost::shared_ptr<Session> session;
          {
            std::lock_guard<std::mutex> lock(mServerMutex);
            if (!mServerSessions.empty()) {
              session = mServerSessions[random() % mServerSessions.size()].lock();
            }
          }
          if (session) session->Disconnect();
          break;
        }
        case 2:
          ReplaceClient(slot);
          break;
        case 3:
          ReplaceServer();
          break;
        case 4:
          RPCClient::ClearRequestsFromAllClients();
          break;
        case 5:
          mMethods.AnswerLater();
          break;
        default: {
          boost::shared_ptr<RPCClient> client;
          {
            std::lock_guard<std::mutex> lock(slot.mMutex);
            client = slot.mClient;
          }
          client->ClearRequest();
          break;
        }
      }
      // A closed session carries nothing more: its slot gets a new client soon.
      if (SlotSession(slot)->IsDisconnected() && random() % 2 == 0) ReplaceClient(slot);
    }
  }

  quilltest::StandardMethods mMethods;
  boost::shared_ptr<ScriptedHandler> mHold = boost::make_shared<ScriptedHandler>(false, 0);
  ScopedHandler mHoldRegistration{"hold", mHold};

  Ledger mLedger;
  quilltest::Clock::time_point mEnd;
  std::atomic<std::size_t> mNotificationsSent{0};
  std::atomic<std::size_t> mChaosActions{0};

  boost::shared_ptr<quilltransport::Network> mNetwork;
  boost::shared_ptr<quilltransport::Server> mTransportServer;
  std::string mSpec;
  std::mutex mServerMutex;
  boost::shared_ptr<RPCServer> mServer;                   // guarded by mServerMutex
  std::vector<boost::weak_ptr<Session>> mServerSessions;  // guarded by mServerMutex
  ClientSlot mSlots[kClients];
};

TEST_P(ExactlyOnceStressTest, EveryRequestEndsOnceWhileEverythingIsTornDown) {
  const double seconds = quilltest::BudgetSeconds(2.0);
  mEnd = quilltest::After(seconds);
  std::vector<std::thread> threads;
  unsigned seed = 1;
  for (ClientSlot& slot : mSlots) {
    for (int i = 0; i < kSendersPerClient; ++i) {
      threads.emplace_back([this, &slot, seed] { Sender(slot, seed); });
      ++seed;
    }
  }
  threads.emplace_back([this] { Pushes(); });
  threads.emplace_back([this, seed] { Chaos(seed); });
  for (std::thread& thread : threads) thread.join();

  Stop();
  mLedger.ExpectExactlyOnce(quilltest::KindName({GetParam(), 0}) + " exactly once");
  std::printf(
      "[ stress   ] chaos actions %zu, notifications sent %zu handled %d, pushes handled %d\n",
      mChaosActions.load(), mNotificationsSent.load(), mMethods.mNote->mNotifications.load(),
      mMethods.mTick->mNotifications.load());
  EXPECT_GT(mMethods.mAdd->mRequests.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Wires, ExactlyOnceStressTest, ::testing::Values(Kind::kUnix, Kind::kTCP),
                         quilltest::KindName);

}  // namespace
