#include <quillmarshal/RPCClient.h>

#include "ValueReading.h"
#include "support/Deadline.h"
#include "support/Endings.h"
#include "support/Gate.h"
#include "support/JSON.h"
#include "support/TestTransport.h"
#include "support/ValueTrees.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using quillmarshal::GetIntegerMember;
using quillmarshal::RPCClient;
using quillmarshal::Variant;
using quilltest::JSON;
using quilltest::Message;
using quilltest::TestSession;
using quilltest::TestTransporter;
using quilltest::ThreadTaskRunner;
using quilltest::Wide;

// Keys that did not end exactly once: "key:count" for each, empty when all is well.
std::string EndedOtherThanOnce(quilltest::Endings& endings, int firstKey, int keys) {
  std::map<int, int> counts;
  for (const quilltest::Ending& ending : endings.All()) ++counts[ending.mKey];
  std::string wrong;
  for (int key = firstKey; key < firstKey + keys; ++key) {
    if (counts[key] != 1) wrong += std::to_string(key) + ":" + std::to_string(counts[key]) + " ";
  }
  return wrong;
}

// The ids a session sent, for transport threads to answer.
class SentIDs {
 public:
  void Add(std::int64_t id) {
    std::lock_guard<std::mutex> lock(mMutex);
    mIDs.push_back(id);
    mChanged.notify_all();
  }
  // False once `stop` is set and nothing is left.
  bool Take(std::int64_t& id, const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> lock(mMutex);
    while (mIDs.empty()) {
      if (stop) return false;
      mChanged.wait_for(lock, std::chrono::milliseconds(1));
    }
    id = mIDs.front();
    mIDs.pop_front();
    return true;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::deque<std::int64_t> mIDs;  // guarded by mMutex
};

// Senders, answering transport threads (some answers twice), session closes and clearing
// of all clients race; then the client is destroyed while answers are still delivered.
// Every request ends exactly once.
TEST(RPCClientConcurrencyTest, EveryRequestEndsOnceWhileAnswersClosesAndDestructionRace) {
  constexpr int kSenders = 3, kAnswerers = 2, kPerSender = 150;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const auto runner = boost::make_shared<ThreadTaskRunner>();
    const auto session = boost::make_shared<TestSession>(1);
    session->SetTransporter(boost::make_shared<TestTransporter>(runner));
    session->Listeners().SetCallRemovedListeners(true);
    SentIDs sent;
    session->SetSendFunction([&](const quilltest::ByteVector& bytes, std::size_t) {
      const Variant message = JSON(quilltest::DecodeMessageUTF8(bytes));
      if (quillcore::ObjectHasProperty(message, "id")) sent.Add(GetIntegerMember(message, "id"));
      if (quillcore::ObjectHasProperty(message, "xid")) sent.Add(-GetIntegerMember(message, "xid"));
      return quilltransport::kTransportErrorNone;
    });
    auto client = std::make_unique<RPCClient>(session, Wide("Client"));
    quilltest::Endings endings;

    std::atomic<bool> stopAnswers{false}, stopCloses{false};
    std::vector<std::thread> transport;
    for (int a = 0; a < kAnswerers; ++a) {
      transport.emplace_back([&, a] {
        std::int64_t id = 0;
        for (int n = 0; sent.Take(id, stopAnswers); ++n) {
          const std::string answer = id > 0 ? quilltest::Fill(R"({"id":$I,"result":1})", "I", id)
                                            : quilltest::Fill(R"({"result":1,"xid":$I})", "I", -id);
          session->DeliverMessageUTF8(answer);
          if ((n + a) % 4 == 0) session->DeliverMessageUTF8(answer);
        }
      });
    }
    transport.emplace_back([&] {
      for (int n = 0; !stopCloses; ++n) {
        if (n % 2 == 0) session->DeliverClose();
        if (n % 2 == 1) RPCClient::ClearRequestsFromAllClients();
        std::this_thread::yield();
      }
    });

    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < kPerSender; ++i) {
          const int key = s * kPerSender + i;
          client->SendRequest(Message("m", {}), endings.OnResult(key), endings.OnError(key));
          if (i % 10 == 0) {
            const std::int64_t xid = client->SendRequestEx(Message("m", {}), {}, {});
            if (i % 20 == 0) client->CompleteRequestEx(xid);
          }
        }
      });
    }
    for (std::thread& sender : senders) sender.join();
    client.reset();
    stopCloses = true;
    stopAnswers = true;
    for (std::thread& thread : transport) thread.join();
    EXPECT_TRUE(runner->WaitUntilIdle(quilltest::kDeadline));

    EXPECT_EQ(EndedOtherThanOnce(endings, 0, kSenders * kPerSender), "");
    EXPECT_EQ(endings.Count(), static_cast<std::size_t>(kSenders * kPerSender));
  }
}

// Clients come and go on several threads while another clears the requests of all clients;
// the registry is copied, inserted into and erased from at once. Every request ends once.
TEST(RPCClientConcurrencyTest, ClearingAllClientsRacesClientLifetimes) {
  constexpr int kThreads = 4, kClients = 40, kRequests = 3;
  quilltest::Endings endings;
  std::atomic<bool> stop{false};
  std::thread clearer([&] {
    while (!stop) {
      RPCClient::ClearRequestsFromAllClients();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto runner = boost::make_shared<ThreadTaskRunner>();
      for (int c = 0; c < kClients; ++c) {
        const auto session = boost::make_shared<TestSession>(c + 1);
        session->SetTransporter(boost::make_shared<TestTransporter>(runner));
        RPCClient client(session, Wide("Client"));
        for (int r = 0; r < kRequests; ++r) {
          const int key = (t * kClients + c) * kRequests + r;
          const Variant message = Message("m", {});
          client.SendRequest(message, endings.OnResult(key), endings.OnError(key));
          if (r == 0) {
            session->DeliverMessageUTF8(
                quilltest::Fill(R"({"id":$I,"result":1})", "I", GetIntegerMember(message, "id")));
          }
        }
      }
      EXPECT_TRUE(runner->WaitUntilIdle(quilltest::kDeadline));
    });
  }
  for (std::thread& thread : threads) thread.join();
  stop = true;
  clearer.join();

  EXPECT_EQ(EndedOtherThanOnce(endings, 0, kThreads * kClients * kRequests), "");
}

}  // namespace

// A callback that another thread took out before the destructor ran (here the termination
// of a session close) finishes before the destructor returns: no callback outlives its
// client. A callback that destroys its own client does not wait for itself.
TEST(RPCClientConcurrencyTest, DestructorReturnsOnlyAfterCallbacksOfOtherThreadsEnd) {
  const auto session = boost::make_shared<TestSession>(1);
  auto client = std::make_unique<RPCClient>(session, Wide("Client"));
  quilltest::Gate entered, release;
  std::atomic<bool> destroyed{false};
  std::atomic<bool> destroyedWhileRunning{false};
  client->SendRequest(Message("m", {}), {}, [&](std::int32_t, const quillmarshal::WString&) {
    entered.Open();
    release.Wait();
    destroyedWhileRunning = destroyed.load();
  });

  std::thread closer([&] { session->DeliverClose(); });
  ASSERT_TRUE(entered.Wait());
  std::thread destroyer([&] {
    client.reset();
    destroyed = true;
  });
  // Give a destructor that does not wait the chance to return early; one that waits stays.
  for (int i = 0; i < 100 && !destroyed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  release.Open();
  closer.join();
  destroyer.join();
  EXPECT_FALSE(destroyedWhileRunning) << "the destructor returned while a callback was running";

  const auto other = boost::make_shared<TestSession>(2);
  auto own = std::make_unique<RPCClient>(other, Wide("Own"));
  const Variant request = Message("m", {});
  own->SendRequest(request, [&](const Variant&) { own.reset(); }, {});
  std::thread answerer([&] {
    other->DeliverMessageUTF8(
        quilltest::Fill(R"({"id":$I,"result":1})", "I", GetIntegerMember(request, "id")));
  });
  answerer.join();
  EXPECT_FALSE(own);
}
