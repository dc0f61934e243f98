/*
 * Runs five stress tests against one listening server, with client threads that connect, send and
 * disconnect at the same time. Listeners record what arrives in thread-safe logs or under a mutex,
 * and the test thread compares those records with what was sent. Tests that count session starts
 * and closes first wait for the closes, then call StopNetworks, and only then check exact totals.
 * The same tests run over memory, Unix and TCP endpoints.
 */
#include <quilltransport/Network.h>

#include "support/Eventually.h"
#include "support/NetworkFixture.h"

#include <quilltransport/TransportError.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Many threads and sessions at once, over every kind of endpoint. Bounded in count; every wait
// has the common deadline.

namespace quilltransport {
namespace {

using quilltest::AsText;
using quilltest::Events;
using quilltest::Eventually;
using quilltest::Kind;
using quilltest::SendText;

// The servers of these tests record only their sessions' starts and closes; each test adds its
// own request listener.
class NetworkConcurrencyTest : public quilltest::NetworkFixture {
 protected:
  // The base fixture is set up before Listen(), and listening happens here because each test body
  // adds its listener to mServer.
  void SetUp() override {
    NetworkFixture::SetUp();
    Listen();
  }
};

TEST_P(NetworkConcurrencyTest, ManyClientsExchangeInOrderAtOnce) {
  mServer->AddRequestListener([](boost::shared_ptr<Session> session, ByteVectorPtr bytes) {
    session->Send(bytes->data(), bytes->size());
    return kTransportErrorNone;
  });
  constexpr int kClients = 8;
  constexpr int kMessages = 300;
  std::vector<std::thread> threads;
  std::atomic<int> inOrder(0);
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([this, c, &inOrder] {
      auto echoes = std::make_shared<Events>();
      auto session = Connect();
      // The log is shared with the listener by value, so it stays valid if the session calls the
      // listener after this thread's locals are gone.
      session->AddRequestListener([echoes](boost::shared_ptr<Session>, ByteVectorPtr bytes) {
        echoes->Add("echo", AsText(*bytes));
        return kTransportErrorNone;
      });
      std::vector<std::string> sent;
      for (int i = 0; i < kMessages; ++i) {
        // The client number marks whose message it is, and the padding varies the size from 0 to
        // 600 letters. For c = 2 and i = 9 the text is "2:9" plus 200 letters, 203 bytes in all.
        sent.push_back(std::to_string(c) + ":" + std::to_string(i) + std::string(i % 7 * 100, 'e'));
        // A client that fails to send leaves without raising inOrder, so the failure shows up in
        // the comparison with kClients.
        if (SendText(*session, sent.back()) != kTransportErrorNone) return;
      }
      // Comparing the whole list catches a lost, repeated or reordered echo, and also one that
      // belongs to another client.
      if (echoes->WaitForCount("echo", kMessages) && echoes->Values("echo") == sent) ++inOrder;
      session->Disconnect();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(inOrder.load(), kClients);
  ASSERT_TRUE(mEvents.WaitForCount("server-close", kClients));
  StopNetworks();
  EXPECT_EQ(mEvents.Count("server-start"), static_cast<std::size_t>(kClients));
  EXPECT_EQ(mEvents.Count("server-close"), static_cast<std::size_t>(kClients));
  EXPECT_EQ(mEvents.Count("client-close"), static_cast<std::size_t>(kClients));
}

TEST_P(NetworkConcurrencyTest, SendersSharingASessionKeepTheirOwnOrder) {
  std::mutex mutex;
  std::map<std::string, std::vector<int>> received;  // guarded by mutex
  Events* events = &mEvents;
  mServer->AddRequestListener([&, events](boost::shared_ptr<Session>, ByteVectorPtr bytes) {
    const std::string text = AsText(*bytes);
    // "t2:17" splits at index 2 into the key "t2" and the number 17.
    const std::size_t colon = text.find(':');
    {
      std::lock_guard<std::mutex> lock(mutex);
      received[text.substr(0, colon)].push_back(std::stoi(text.substr(colon + 1)));
    }
    // Recorded only after the number is stored, so once all messages are counted the map is
    // complete.
    events->Add("message");
    return kTransportErrorNone;
  });
  auto session = Connect();
  constexpr int kThreads = 4;
  constexpr int kMessages = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([session, t] {
      for (int i = 0; i < kMessages; ++i) {
        // The result is not checked here; a message that was not sent leaves the count short of 4
        // * 500 = 2000 and fails the wait below.
        SendText(*session, "t" + std::to_string(t) + ":" + std::to_string(i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(mEvents.WaitForCount("message", kThreads * kMessages));
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kThreads));
  for (const auto& sender : received) {
    // The size is checked first because the loop below indexes up to kMessages - 1.
    ASSERT_EQ(sender.second.size(), static_cast<std::size_t>(kMessages)) << sender.first;
    for (int i = 0; i < kMessages; ++i) {
      // Only order within one sender is checked; how the four senders interleave is left open.
      ASSERT_EQ(sender.second[static_cast<std::size_t>(i)], i) << sender.first;
    }
  }
}

TEST_P(NetworkConcurrencyTest, SessionsComingAndGoingCloseExactlyOnce) {
  // The server hangs up on "bye"; otherwise the client does.
  mServer->AddRequestListener([](boost::shared_ptr<Session> session, ByteVectorPtr bytes) {
    if (AsText(*bytes) == "bye") session->Disconnect();
    return kTransportErrorNone;
  });
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int r = 0; r < kRounds; ++r) {
        auto session = Connect();
        // Neighbouring threads start on opposite sides: in round 0 thread 0 sends "bye" and thread
        // 1 "hello". Over 25 rounds even threads send 13 byes and odd ones 12, so 50 of the 100
        // sessions are closed from each end.
        SendText(*session, (r + t) % 2 == 0 ? "bye" : "hello");
        if ((r + t) % 2 != 0) session->Disconnect();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  constexpr std::size_t kSessions = kThreads * kRounds;
  ASSERT_TRUE(mEvents.WaitForCount("server-close", kSessions));
  ASSERT_TRUE(mEvents.WaitForCount("client-close", kSessions));
  StopNetworks();
  EXPECT_EQ(mEvents.Count("server-start"), kSessions);
  EXPECT_EQ(mEvents.Count("server-close"), kSessions);
  EXPECT_EQ(mEvents.Count("client-close"), kSessions);
}

TEST_P(NetworkConcurrencyTest, DestroyingTheNetworkDuringTrafficClosesEverySessionOnce) {
  std::atomic<int> delivered(0);
  mServer->AddRequestListener([&delivered](boost::shared_ptr<Session>, ByteVectorPtr) {
    ++delivered;
    return kTransportErrorNone;
  });
  constexpr int kSenders = 4;
  std::vector<boost::shared_ptr<Session>> sessions;
  // These handles outlive the networks, so the senders can go on calling Send and the test can ask
  // IsDisconnected() at the end.
  for (int i = 0; i < kSenders; ++i) sessions.push_back(Connect());
  std::atomic<bool> stop(false);
  std::vector<std::thread> threads;
  for (const auto& session : sessions) {
    threads.emplace_back([session, &stop] {
      while (!stop.load()) {
        const TransportError result = SendText(*session, std::string(512, 'd'));
        // A disconnected session ends the sender; after any other error it yields and tries again,
        // so a passing failure does not end the traffic.
        if (result == kTransportErrorDisconnected) return;
        if (result != kTransportErrorNone) std::this_thread::yield();
      }
    });
  }
  // More than 1000 deliveries show that traffic is really flowing before the teardown starts.
  ASSERT_TRUE(Eventually([&] { return delivered.load() > 1000; }));
  mServer.reset();
  if (GetParam() == Kind::kMemory) mClientNetwork.reset();
  mNetwork.reset();  // while the senders are still sending
  ASSERT_TRUE(mEvents.WaitForCount("client-close", kSenders));
  stop = true;
  for (auto& thread : threads) thread.join();
  StopNetworks();
  for (const auto& session : sessions) EXPECT_TRUE(session->IsDisconnected());
  // A session that the server had not started yet is closed without start or close calls.
  EXPECT_EQ(mEvents.Count("server-close"), mEvents.Count("server-start"));
  EXPECT_EQ(mEvents.Count("client-close"), static_cast<std::size_t>(kSenders));
}

TEST_P(NetworkConcurrencyTest, ListenersChangingDuringTrafficLeaveTheOthersIntact) {
  Events* events = &mEvents;
  mServer->AddRequestListener([events](boost::shared_ptr<Session>, ByteVectorPtr bytes) {
    events->Add("message", AsText(*bytes));
    return kTransportErrorNone;
  });
  std::atomic<bool> stop(false);
  std::thread churn([this, &stop] {
    while (!stop.load()) {
      // Each turn adds a listener that does nothing and removes it by its id, so the listener set
      // keeps changing while messages are delivered.
      const quillcore::Guid id = mServer->AddRequestListener(
          [](boost::shared_ptr<Session>, ByteVectorPtr) { return kTransportErrorNone; });
      mServer->RemoveListener(id);
    }
  });
  auto session = Connect();
  std::vector<std::string> sent;
  for (int i = 0; i < 2000; ++i) {
    sent.push_back(std::to_string(i));
    ASSERT_EQ(SendText(*session, sent.back()), kTransportErrorNone);
  }
  // The result is kept and asserted only after the join, since destroying a std::thread that is
  // still joinable terminates the program.
  const bool all = mEvents.WaitForCount("message", sent.size());
  stop = true;
  churn.join();
  ASSERT_TRUE(all);
  // Equality with the sent list means the lasting listener got each of the 2000 messages once and
  // in order.
  EXPECT_EQ(mEvents.Values("message"), sent);
}

// Each kind reaches a test through GetParam(), so the five tests give fifteen cases.
INSTANTIATE_TEST_SUITE_P(Transports, NetworkConcurrencyTest,
                         ::testing::Values(Kind::kMemory, Kind::kUnix, Kind::kTCP),
                         quilltest::KindName);

}  // namespace
}  // namespace quilltransport
