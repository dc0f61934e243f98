#include "ValueReading.h"
#include "support/Deadline.h"
#include "support/JSON.h"
#include "support/Ledger.h"
#include "support/StandardMethods.h"
#include "support/StressBudget.h"
#include "support/TestTransport.h"
#include "support/ValueTrees.h"

#include <quillmarshal/RPCClient.h>
#include <quillmarshal/RPCServer.h>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

// Faults from the test transport's knobs: sends that fail, sessions that vanish in the middle
// of an exchange, and listener calls that arrive after the listener was removed. Whatever the
// fault, every request ends exactly once and no callback outlives its client.

namespace {

using quillmarshal::Array;
using quillmarshal::Pusher;
using quillmarshal::RPCClient;
using quillmarshal::RPCServer;
using quilltest::ByteVector;
using quilltest::Int;
using quilltest::Ledger;
using quilltest::Message;
using quilltest::TestServer;
using quilltest::TestSession;
using quilltest::TestTransporter;
using quilltest::ThreadTaskRunner;
using quilltest::Wide;
using quilltransport::TransportError;

constexpr TransportError kSendFailed = quilltransport::kTransportErrorSendFailed;

// What a send of the pair does, decided per send from its number across both ends.
enum class Fault { kNone, kFail, kVanish };

// Two ends of one session over the test transport: what the client's end sends reaches the
// server's request listener, what the server's end sends reaches the client, each at once on
// the sending thread. `decide` may fail a send or make the session vanish: both ends then
// report their close and refuse every later send, as a broken connection does.
class SessionPair {
 public:
  typedef std::function<Fault(std::size_t sendNumber)> Decide;

  SessionPair(const boost::shared_ptr<TestServer>& server, std::uint64_t id, Decide decide)
      : mServer(server),
        mClientEnd(boost::make_shared<TestSession>(id)),
        mServerEnd(boost::make_shared<TestSession>(id)),
        mRunner(boost::make_shared<ThreadTaskRunner>()),
        mDecide(std::move(decide)) {
    mClientEnd->SetTransporter(boost::make_shared<TestTransporter>(mRunner));
    TestServer* const transport = server.get();
    TestSession* const serverEnd = mServerEnd.get();
    TestSession* const clientEnd = mClientEnd.get();
    mClientEnd->SetSendFunction([this, transport, serverEnd](const ByteVector& bytes, std::size_t) {
      if (!Admit()) return kSendFailed;
      transport->DeliverMessage(serverEnd->shared_from_this(),
                                boost::make_shared<ByteVector>(bytes));
      return quilltransport::kTransportErrorNone;
    });
    mServerEnd->SetSendFunction([this, clientEnd](const ByteVector& bytes, std::size_t) {
      if (!Admit()) return kSendFailed;
      clientEnd->DeliverMessage(boost::make_shared<ByteVector>(bytes));
      return quilltransport::kTransportErrorNone;
    });
  }

  // Delivers the session start to the server.
  TransportError Start() { return mServer->DeliverSessionStart(mServerEnd); }

  // Both ends report their close, once; later sends fail.
  void Vanish() {
    if (mGone.exchange(true)) return;
    ++mVanished;
    mServer->DeliverSessionClose(mServerEnd);
    mClientEnd->SetDisconnected(true);
    mServerEnd->SetDisconnected(true);
    mClientEnd->DeliverClose();
  }

  // Waits until the client's posted tasks have run.
  bool Settle() { return mRunner->WaitUntilIdle(quilltest::kDeadline); }

  const boost::shared_ptr<TestSession>& ClientEnd() const { return mClientEnd; }
  const boost::shared_ptr<TestSession>& ServerEnd() const { return mServerEnd; }
  std::size_t Sends() const { return mSends; }
  std::size_t Failed() const { return mFailed; }
  std::size_t Vanished() const { return mVanished; }

 private:
  // Numbers the send and applies the fault; false when the message does not get through.
  bool Admit() {
    const std::size_t number = ++mSends;
    if (mGone) return false;
    switch (mDecide ? mDecide(number) : Fault::kNone) {
      case Fault::kFail:
        ++mFailed;
        return false;
      case Fault::kVanish:
        Vanish();
        return false;
      case Fault::kNone:
        break;
    }
    return true;
  }

  const boost::shared_ptr<TestServer> mServer;
  const boost::shared_ptr<TestSession> mClientEnd;
  const boost::shared_ptr<TestSession> mServerEnd;
  const boost::shared_ptr<ThreadTaskRunner> mRunner;
  const Decide mDecide;
  std::atomic<std::size_t> mSends{0};
  std::atomic<std::size_t> mFailed{0};
  std::atomic<std::size_t> mVanished{0};
  std::atomic<bool> mGone{false};
};

class FaultInjectionStressTest : public ::testing::Test {
 protected:
  FaultInjectionStressTest() {
    mMethods.mStream->mOnExchange = [](boost::shared_ptr<Pusher> pusher, std::int64_t xid, Array&) {
      for (int step = 0; step < 4; ++step) pusher->SendResponseExGeneral(xid, Int(step));
      pusher->SendResponseEx(xid, 9, Wide("last"));
    };
  }

  // One client's conversation: requests of each outcome, an exchange, a notification and a
  // push, each message a send that a fault may hit.
  void Converse(SessionPair& pair, RPCServer& server, RPCClient& client, std::uint64_t generation) {
    auto add = mLedger.Request(generation, 5);
    client.SendRequest(Message("add", {Int(2), Int(3)}), add.first, add.second);
    auto later = mLedger.Request(generation, 0);
    client.SendRequest(Message("later", {}), later.first, later.second);
    auto stream = mLedger.Exchange(generation);
    const std::int64_t xid =
        client.SendRequestEx(Message("stream", {}), stream.first, stream.second);
    client.SendNotification(Message("note", {}));
    server.GetPusher(pair.ServerEnd())->SendPushNotification(Message("tick", {Int(1)}));
    auto absent = mLedger.Request(generation, 0);
    client.SendRequest(Message("absent", {}), absent.first, absent.second);
    mMethods.AnswerLater();
    client.CompleteRequestEx(xid);
    auto again = mLedger.Request(generation, 2);
    client.SendRequest(Message("add", {Int(1), Int(1)}), again.first, again.second);
  }

  quilltest::StandardMethods mMethods;

  Ledger mLedger;
};

// The conversation is replayed once for every send it makes, with that send failing, and
// once more with the session vanishing at that send.
TEST_F(FaultInjectionStressTest, EveryFaultPointOfAConversationEndsEveryRequestOnce) {
  const auto transport = boost::make_shared<TestServer>();
  std::size_t points = 0;
  {
    RPCServer server(transport, Wide("server"));
    SessionPair clean(transport, 1, nullptr);
    ASSERT_EQ(clean.Start(), 0);
    std::uint64_t generation = 0;
    auto client = quilltest::LedgeredClient(mLedger, clean.ClientEnd(), generation);
    Converse(clean, server, *client, generation);
    client.reset();
    points = clean.Sends();
  }
  ASSERT_GT(points, 10u);

  std::size_t faults = 0;
  for (const Fault fault : {Fault::kFail, Fault::kVanish}) {
    for (std::size_t point = 1; point <= points; ++point) {
      SCOPED_TRACE((fault == Fault::kFail ? "failing send " : "vanishing at send ") +
                   std::to_string(point));
      RPCServer server(transport, Wide("server"));
      SessionPair pair(transport, point + 1, [fault, point](std::size_t number) {
        return number == point ? fault : Fault::kNone;
      });
      ASSERT_EQ(pair.Start(), 0);
      std::uint64_t generation = 0;
      auto client = quilltest::LedgeredClient(mLedger, pair.ClientEnd(), generation);
      Converse(pair, server, *client, generation);
      EXPECT_TRUE(pair.Settle());
      if (fault == Fault::kFail) {
        EXPECT_EQ(pair.Failed(), 1u);
        EXPECT_EQ(pair.ClientEnd()->DisconnectCount() + pair.ServerEnd()->DisconnectCount(), 1)
            << "a refused send disconnects its session";
      } else {
        EXPECT_EQ(pair.Vanished(), 1u);
      }
      client.reset();
      mMethods.AnswerLater();
      faults += pair.Failed() + pair.Vanished();
    }
  }
  std::printf("[ stress   ] fault points %zu, faults injected %zu\n", points, faults);
  mLedger.ExpectExactlyOnce("fault sweep");
}

// Client threads converse on several sessions at once while sends fail at random and a chaos
// thread makes sessions vanish in the middle of their exchanges and replaces them.
TEST_F(FaultInjectionStressTest, RandomFaultsAcrossThreadsEndEveryRequestOnce) {
  constexpr int kPairs = 4;
  constexpr unsigned kFailOneSendIn = 40;
  const auto transport = boost::make_shared<TestServer>();
  auto server = std::make_unique<RPCServer>(transport, Wide("server"));

  struct Slot {
    std::mutex mMutex;
    std::shared_ptr<SessionPair> mPair;    // guarded by mMutex
    boost::shared_ptr<RPCClient> mClient;  // guarded by mMutex
    std::uint64_t mGeneration = 0;         // guarded by mMutex
  };
  Slot slots[kPairs];
  std::mutex retiredMutex;
  std::vector<std::shared_ptr<SessionPair>> retired;  // guarded by retiredMutex
  std::atomic<std::uint64_t> nextID{1};
  auto replace = [&](Slot& slot) {
    const unsigned seed = static_cast<unsigned>(nextID.load());
    auto random = std::make_shared<std::mt19937>(seed);
    auto randomMutex = std::make_shared<std::mutex>();
    auto pair = std::make_shared<SessionPair>(transport, nextID++, [=](std::size_t) {
      std::lock_guard<std::mutex> lock(*randomMutex);
      return (*random)() % kFailOneSendIn == 0 ? Fault::kFail : Fault::kNone;
    });
    pair->Start();
    std::uint64_t generation = 0;
    auto client = quilltest::LedgeredClient(mLedger, pair->ClientEnd(), generation);
    std::shared_ptr<SessionPair> oldPair;
    boost::shared_ptr<RPCClient> oldClient;
    {
      std::lock_guard<std::mutex> lock(slot.mMutex);
      oldPair.swap(slot.mPair);
      oldClient.swap(slot.mClient);
      slot.mPair = pair;
      slot.mClient = client;
      slot.mGeneration = generation;
    }
    oldClient.reset();
    if (oldPair) {
      oldPair->Vanish();
      std::lock_guard<std::mutex> lock(retiredMutex);
      retired.push_back(oldPair);
    }
  };
  for (Slot& slot : slots) replace(slot);

  const auto end = quilltest::After(quilltest::BudgetSeconds(2.0));
  std::vector<std::thread> threads;
  for (int i = 0; i < kPairs; ++i) {
    threads.emplace_back([&, i] {
      while (quilltest::Clock::now() < end) {
        std::shared_ptr<SessionPair> pair;
        boost::shared_ptr<RPCClient> client;
        std::uint64_t generation;
        {
          std::lock_guard<std::mutex> lock(slots[i].mMutex);
          pair = slots[i].mPair;
          client = slots[i].mClient;
          generation = slots[i].mGeneration;
        }
        Converse(*pair, *server, *client, generation);
      }
    });
  }
  threads.emplace_back([&] {
    std::mt19937 random(99);
    while (quilltest::Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
      Slot& slot = slots[random() % kPairs];
      if (random() % 3 == 0) {
        replace(slot);
        continue;
      }
      std::shared_ptr<SessionPair> pair;
      {
        std::lock_guard<std::mutex> lock(slot.mMutex);
        pair = slot.mPair;
      }
      pair->Vanish();  // in the middle of whatever is being said
      replace(slot);
    }
  });
  for (std::thread& thread : threads) thread.join();

  std::size_t sends = 0, failed = 0, vanished = 0;
  for (Slot& slot : slots) {
    EXPECT_TRUE(slot.mPair->Settle());
    slot.mClient.reset();
    retired.push_back(slot.mPair);
  }
  server.reset();
  mMethods.AnswerLater();
  for (const auto& pair : retired) {
    EXPECT_TRUE(pair->Settle());
    sends += pair->Sends();
    failed += pair->Failed();
    vanished += pair->Vanished();
  }
  std::printf("[ stress   ] sends %zu, failed at random %zu, sessions vanished %zu\n", sends,
              failed, vanished);
  mLedger.ExpectExactlyOnce("random faults");
  EXPECT_GT(failed, 0u);
  EXPECT_GT(vanished, 0u);
}

// The transport may call a listener once more after RemoveListener returned. Threads keep
// delivering answers, closes and requests through removed listeners while the client and
// the server are destroyed: a late call finds nothing (1), calls no callback and reaches no
// handler.
TEST_F(FaultInjectionStressTest, ListenerCallsAfterRemovalFindNothing) {
  constexpr int kRequests = 200;
  constexpr int kDeliverers = 4;
  const auto transport = boost::make_shared<TestServer>();
  transport->Listeners().SetCallRemovedListeners(true);
  const auto serverEnd = boost::make_shared<TestSession>(1);
  const auto clientEnd = boost::make_shared<TestSession>(2);
  clientEnd->Listeners().SetCallRemovedListeners(true);
  auto server = std::make_unique<RPCServer>(transport, Wide("server"));
  ASSERT_EQ(transport->DeliverSessionStart(serverEnd), 0);
  std::uint64_t generation = 0;
  auto client = quilltest::LedgeredClient(mLedger, clientEnd, generation);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < kRequests; ++i) {
    const auto callbacks = mLedger.Request(generation, 1);
    const auto message = Message("m", {});
    client->SendRequest(message, callbacks.first, callbacks.second);
    ids.push_back(quillmarshal::GetIntegerMember(message, "id"));
  }

  std::atomic<bool> stop{false};
  std::atomic<std::size_t> lateCalls{0};
  std::vector<std::thread> deliverers;
  for (int t = 0; t < kDeliverers; ++t) {
    deliverers.emplace_back([&, t] {
      for (std::size_t n = t; !stop; n += kDeliverers) {
        const std::int64_t id = ids[n % ids.size()];
        const auto answer = quilltest::Fill(R"({"id":$I,"result":1})", "I", id);
        if (clientEnd->DeliverMessageUTF8(answer) == quilltransport::kTransportErrorTargetGone) {
          ++lateCalls;
        }
        if (n % 50 == 49) clientEnd->DeliverClose();
        transport->DeliverMessageUTF8(serverEnd, R"({"id":1,"method":"add","params":[1,2]})");
      }
    });
  }
  // Destroyed with some requests answered and others still pending.
  const auto deadline = quilltest::After(quilltest::kDeadline.count());
  while (mLedger.Open() > kRequests * 3 / 4 && quilltest::Clock::now() < deadline) {
    std::this_thread::yield();
  }
  client.reset();
  server.reset();
  const int handled = mMethods.mAdd->mRequests.load();
  const std::size_t answered = serverEnd->SentCount();
  while (lateCalls < 100 && quilltest::Clock::now() < deadline) std::this_thread::yield();
  stop = true;
  for (std::thread& thread : deliverers) thread.join();

  // Deliveries that began before the destruction may have run their handlers; none after.
  EXPECT_EQ(clientEnd->DeliverMessageUTF8(R"({"id":2,"result":1})"),
            quilltransport::kTransportErrorTargetGone);
  EXPECT_EQ(clientEnd->DeliverClose(), quilltransport::kTransportErrorTargetGone);
  EXPECT_EQ(transport->DeliverMessageUTF8(serverEnd, R"({"id":1,"method":"add","params":[1,2]})"),
            quilltransport::kTransportErrorTargetGone);
  EXPECT_EQ(transport->DeliverSessionStart(serverEnd), quilltransport::kTransportErrorTargetGone);
  EXPECT_LE(mMethods.mAdd->mRequests.load(), handled + kDeliverers);
  EXPECT_LE(serverEnd->SentCount(), answered + kDeliverers);
  EXPECT_GE(lateCalls.load(), 100u);
  std::printf("[ stress   ] listener calls after removal %zu\n", lateCalls.load());
  mLedger.ExpectExactlyOnce("removed listeners");
}

}  // namespace
