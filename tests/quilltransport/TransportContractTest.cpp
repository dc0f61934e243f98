/*
 * Checks the same session behaviour over four kinds of endpoint: order of messages, closing,
 * refusal, limits, listeners and threads. A test starts a server and connects clients through the
 * fixture, whose listeners note starts, messages and closes in mEvents under keys such as
 * "server-message" and "client-close". Listener calls run on network threads, so a test acts,
 * waits for a count in mEvents and then compares values. Where a test must show that something
 * happened no more often than expected, it calls StopNetworks first, so that no later call can
 * still change the count.
 */
#include "support/Eventually.h"
#include "support/Gate.h"
#include "support/NetworkFixture.h"
#include "support/TraceCapture.h"

#include <quilltransport/Network.h>
#include <quilltransport/TransportError.h>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// The contract every kind of endpoint keeps, run over memory:, unix:, tcp: and tls:.

namespace quilltransport {
namespace {

using quilltest::AsText;
using quilltest::Events;
using quilltest::Eventually;
using quilltest::Gate;
using quilltest::Kind;
using quilltest::KindName;
using quilltest::SendText;

// Adds nothing to the fixture; it gives these tests a suite name of their own to be instantiated
// under.
class TransportContractTest : public quilltest::NetworkFixture {};

TEST_P(TransportContractTest, MessagesArriveInOrderBothWays) {
  StartServer([](boost::shared_ptr<Session> session, ByteVectorPtr bytes) {
    session->Send(bytes->data(), bytes->size());  // echo
  });
  auto client = ConnectClient();
  std::vector<std::string> sent;
  // The large texts fall on i = 7, 257, 507 and so on up to 1757, eight in all, with small
  // messages queued right behind them. The empty one at i = 3 is none of these, so it still takes
  // a place of its own in the expected order.
  for (int i = 0; i < 2000; ++i) {
    std::string text = "m" + std::to_string(i);
    if (i % 250 == 7) text += std::string(300 * 1024, 'p');  // spans many reads
    if (i == 3) text.clear();                                // empty messages are messages
    sent.push_back(text);
    ASSERT_EQ(SendText(*client, text), kTransportErrorNone) << i;
  }
  // An echo can only follow its message's arrival at the server, so this one wait serves the
  // comparisons of both directions.
  ASSERT_TRUE(mEvents.WaitForCount("client-message", sent.size()));
  EXPECT_EQ(mEvents.Values("server-message"), sent);
  EXPECT_EQ(mEvents.Values("client-message"), sent);
}

// Large messages one after another, each echoed before the next goes: both ends receive into
// and send from the buffers kept from the messages before, which must neither show their old
// bytes nor count against the memory budget once the messages are gone.
TEST_P(TransportContractTest, LargeMessagesInTurnArriveWhole) {
  StartServer([](boost::shared_ptr<Session> session, ByteVectorPtr bytes) {
    session->Send(bytes->data(), bytes->size());  // echo
  });
  auto client = ConnectClient();
  // The sizes fall and rise again, so that a shorter message follows a longer one (200000 after
  // 300000) and a later one needs more room than any before it (1500000 after 70000).
  const std::size_t kSizes[] = {300000, 200000, 300000, 70000, 1500000, 1400000, 1500000};
  for (std::size_t i = 0; i < sizeof kSizes / sizeof kSizes[0]; ++i) {
    SCOPED_TRACE(kSizes[i]);
    std::string text(kSizes[i], static_cast<char>('a' + i));
    // Marks every 4099th byte, starting at a different offset for each message: message 1 is all
    // 'b' with 'B' at 1, 4100, 8199 and so on. Bytes left from an earlier message show as a wrong
    // letter, and shifted or missing pieces show as misplaced marks.
    for (std::size_t at = i; at < text.size(); at += 4099) text[at] = static_cast<char>('A' + i);
    ASSERT_EQ(SendText(*client, text), kTransportErrorNone);
    ASSERT_TRUE(mEvents.WaitForCount("client-message", i + 1));
    // Compared as a bool, so that a mismatch does not print two strings of up to 1.5 million
    // characters.
    EXPECT_TRUE(mEvents.Values("client-message").back() == text);
  }
  // Polled, since the last echo being recorded does not prove that both ends have already let go
  // of its bytes.
  for (const auto& network : {mNetwork, mClientNetwork}) {
    EXPECT_TRUE(
        quilltest::Eventually([&] { return network->GetCounters().mMemoryHeldBytes == 0; }));
  }
}

TEST_P(TransportContractTest, ServerCallsOfASessionRunStartMessagesClose) {
  StartServer();
  for (int c = 0; c < 3; ++c) {
    auto client = ConnectClient();
    for (int i = 0; i < 50; ++i) ASSERT_EQ(SendText(*client, std::to_string(i)), 0);
    // Disconnect follows the last Send at once, and the server must still get all 50 messages
    // before its close: messages already accepted are delivered, not dropped.
    client->Disconnect();
  }
  ASSERT_TRUE(mEvents.WaitForCount("server-close", 3));
  StopNetworks();
  std::map<std::string, std::vector<std::string>> bySession;
  // Entries of different sessions may interleave, so they are sorted by session ID before the
  // order is checked. "message:12:7" has its colons at 7 and 10, which gives the ID "12" and the
  // step "message:7". "start:12" has no second colon; substr then cuts the oversized length at the
  // end of the text, and the step is just "start".
  for (const std::string& entry : mEvents.Values("server-sequence")) {
    const std::size_t colon = entry.find(':');
    const std::size_t end = entry.find(':', colon + 1);
    const std::string id = entry.substr(colon + 1, end - colon - 1);
    bySession[id].push_back(entry.substr(0, colon) +
                            (end == std::string::npos ? "" : entry.substr(end)));
  }
  // Three keys also show that no two of the sessions shared an ID.
  ASSERT_EQ(bySession.size(), 3u);
  std::vector<std::string> expected{"start"};
  for (int i = 0; i < 50; ++i) expected.push_back("message:" + std::to_string(i));
  expected.push_back("close");
  for (const auto& session : bySession) EXPECT_EQ(session.second, expected) << session.first;
}

TEST_P(TransportContractTest, DisconnectClosesBothEndsOnce) {
  for (const bool clientEnds : {true, false}) {
    SCOPED_TRACE(clientEnds ? "the client disconnects" : "the server disconnects");
    StartServer();
    // Events pile up over both rounds, so the count before connecting is the index of this round's
    // server session.
    const std::size_t started = mEvents.Count("server-start");
    auto client = ConnectClient();
    auto server = ServerSession(started);
    ASSERT_TRUE(server);
    const std::string serverID = std::to_string(server->GetSessionID());
    const std::string clientID = std::to_string(client->GetSessionID());
    boost::shared_ptr<Session> ending = clientEnds ? client : server;
    ending->Disconnect();
    EXPECT_TRUE(ending->IsDisconnected());
    ending->Disconnect();  // a second call changes nothing
    // Looks for this round's IDs rather than a total, because the closes of the first round are
    // still in the lists during the second.
    ASSERT_TRUE(Eventually([&] {
      const auto clientCloses = mEvents.Values("client-close");
      const auto serverCloses = mEvents.Values("server-close");
      return std::count(clientCloses.begin(), clientCloses.end(), clientID) == 1 &&
             std::count(serverCloses.begin(), serverCloses.end(), serverID) == 1;
    }));
    for (const auto& end : {client, server}) {
      EXPECT_TRUE(end->IsDisconnected());
      EXPECT_EQ(SendText(*end, "late"), kTransportErrorDisconnected);
    }
  }
  StopNetworks();
  // One close per end and round makes two. With the networks stopped, an extra close caused by the
  // second Disconnect would have been counted by now.
  EXPECT_EQ(mEvents.Count("client-close"), 2u);
  EXPECT_EQ(mEvents.Count("server-close"), 2u);
  EXPECT_EQ(mEvents.Count("server-message"), 0u);
}

TEST_P(TransportContractTest, DestroyingThePeerNetworkClosesBothEnds) {
  StartServer();
  auto client = ConnectClient();
  ASSERT_EQ(SendText(*client, "hello"), 0);
  ASSERT_TRUE(mEvents.WaitForCount("server-message", 1));
  mClientNetwork.reset();  // for memory: the only network, with both ends
  if (IsMemory()) mNetwork.reset();
  // Read without waiting, unlike the server's close below, which may reach the other network
  // later.
  EXPECT_EQ(mEvents.Count("client-close"), 1u);  // ran before the destructor returned
  ASSERT_TRUE(mEvents.WaitForCount("server-close", 1));
  EXPECT_TRUE(client->IsDisconnected());
  EXPECT_NE(SendText(*client, "gone"), kTransportErrorNone);
  // The session outlives its network here because the test still holds it; it must then report no
  // transporter instead of a dangling one.
  EXPECT_FALSE(client->GetTransporter());
  StopNetworks();
  EXPECT_EQ(mEvents.Count("client-close"), 1u);
  EXPECT_EQ(mEvents.Count("server-close"), 1u);
}

TEST_P(TransportContractTest, DestroyingTheNetworkClosesOpenSessionsBeforeReturning) {
  StartServer();
  // The test keeps no pointer to these client sessions, yet the close counts below expect all
  // three to stay open until the network goes.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(SendText(*ConnectClient(), "x"), 0);
  ASSERT_TRUE(mEvents.WaitForCount("server-message", 3));
  mServer.reset();
  if (IsMemory()) mClientNetwork.reset();  // the same network: this keeps it alive
  mNetwork.reset();
  // No wait here: the three closes must have run by the time reset returned. The client closes may
  // come from another network, so those are waited for.
  EXPECT_EQ(mEvents.Count("server-close"), 3u);
  ASSERT_TRUE(mEvents.WaitForCount("client-close", 3));
  for (const auto& session : ServerSessions()) {
    EXPECT_TRUE(session->IsDisconnected());
    EXPECT_EQ(SendText(*session, "late"), kTransportErrorDisconnected);
    EXPECT_FALSE(session->GetTransporter());
  }
  StopNetworks();
  EXPECT_EQ(mEvents.Count("server-close"), 3u);
  EXPECT_EQ(mEvents.Count("client-close"), 3u);
}

TEST_P(TransportContractTest, RefusedSessionIsClosedOnBothEnds) {
  StartServer();
  // Registered in addition to the fixture's own start listener, which still runs: "server-start"
  // is expected to count 1 although the session is refused.
  mServer->AddSessionStartListener(
      [](boost::shared_ptr<Session>) { return kTransportErrorSessionRefused; });
  auto client = ConnectClient();
  // The result is ignored on purpose, because the refusal may or may not have reached the client
  // yet. Either way the server's listener must not see the text.
  SendText(*client, "never delivered");
  ASSERT_TRUE(mEvents.WaitForCount("client-close", 1));
  ASSERT_TRUE(mEvents.WaitForCount("server-close", 1));
  EXPECT_EQ(SendText(*client, "after"), kTransportErrorDisconnected);
  StopNetworks();
  EXPECT_EQ(mEvents.Count("server-start"), 1u);
  EXPECT_EQ(mEvents.Count("server-close"), 1u);
  EXPECT_EQ(mEvents.Count("client-close"), 1u);
  EXPECT_EQ(mEvents.Count("server-message"), 0u);
}

TEST_P(TransportContractTest, MessagesBeforeTheFirstRequestListenerAreHeld) {
  StartServer();
  Events* events = &mEvents;
  mServer->AddSessionStartListener([events](boost::shared_ptr<Session> session) {
    SendText(*session, "hello");
    SendText(*session, "world");
    events->Add("server-sent");
    return kTransportErrorNone;
  });
  // Passing false leaves the client without a request listener, so that the test can add the first
  // one itself after the server has sent.
  auto client = ConnectClient(false);
  ASSERT_TRUE(ServerSession(0));
  ASSERT_TRUE(mEvents.WaitForCount("server-sent", 1));  // on their way before any listener
  client->AddRequestListener([events](boost::shared_ptr<Session>, ByteVectorPtr bytes) {
    events->Add("client-message", AsText(*bytes));
    return kTransportErrorNone;
  });
  // Sent once the listener exists, so it could overtake the two held messages if they were not
  // handed over first.
  ASSERT_EQ(SendText(*ServerSession(0), "later"), 0);
  ASSERT_TRUE(mEvents.WaitForCount("client-message", 3));
  EXPECT_EQ(mEvents.Values("client-message"),
            (std::vector<std::string>{"hello", "world", "later"}));
}

TEST_P(TransportContractTest, BacklogFillsWhenThePeerDoesNotRead) {
  NetworkOptions options = TestOptions();
  options.mMaxBacklogBytes = 256 * 1024;
  StartNetworks(options);
  auto gate = std::make_shared<Gate>();
  // The listener blocks on the first message, which stops the server from taking more. It shares
  // ownership of the gate, so the gate lives as long as the listener does.
  StartServer([gate](boost::shared_ptr<Session>, ByteVectorPtr) { gate->Wait(); });
  auto client = ConnectClient();
  const std::string chunk(16 * 1024, 'b');
  // The limit equals 16 chunks of 16 KiB, but more may be accepted, as bytes also leave the
  // backlog for buffers further along. The test therefore counts the accepted chunks instead of
  // expecting 16.
  std::size_t accepted = 0;
  TransportError result = kTransportErrorNone;
  const auto end = std::chrono::steady_clock::now() + quilltest::kDeadline;
  // The deadline ends the loop if the backlog never fills; result is then still
  // kTransportErrorNone and the check below fails.
  while (std::chrono::steady_clock::now() < end) {
    result = SendText(*client, chunk);
    if (result != kTransportErrorNone) break;
    ++accepted;
  }
  EXPECT_EQ(result, kTransportErrorBacklogFull);
  EXPECT_FALSE(client->IsDisconnected());
  gate->Open();
  // Room returns only as the server drains the queue, so the send is retried. Polling stops at the
  // first success and refused sends are not delivered, so exactly one "after" arrives: with 40
  // chunks accepted, 41 messages are expected.
  EXPECT_TRUE(Eventually([&] { return SendText(*client, "after") == kTransportErrorNone; }));
  ASSERT_TRUE(mEvents.WaitForCount("server-message", accepted + 1));
  const auto received = mEvents.Values("server-message");
  EXPECT_EQ(std::count(received.begin(), received.begin() + accepted, chunk),
            static_cast<std::ptrdiff_t>(accepted));
  EXPECT_EQ(received.back(), "after");
}

TEST_P(TransportContractTest, SendRefusesMessagesPastTheLimit) {
  NetworkOptions options = TestOptions();
  options.mMaxMessageBytes = 1000;
  StartNetworks(options);
  StartServer();
  auto client = ConnectClient();
  // The limit is inclusive: 1000 bytes pass and 1001 are refused. The refusal concerns that
  // message alone, and the session stays usable.
  EXPECT_EQ(SendText(*client, std::string(1000, 'a')), kTransportErrorNone);
  EXPECT_EQ(SendText(*client, std::string(1001, 'a')), kTransportErrorSendFailed);
  EXPECT_EQ(SendText(*client, "still open"), kTransportErrorNone);
  ASSERT_TRUE(mEvents.WaitForCount("server-message", 2));
  EXPECT_EQ(mEvents.Values("server-message"),
            (std::vector<std::string>{std::string(1000, 'a'), "still open"}));
  EXPECT_FALSE(client->IsDisconnected());
}

TEST_P(TransportContractTest, ListenerExceptionsAreTracedAndTheSessionCarriesOn) {
  quilltest::TraceCapture trace("quilltransport");
  StartServer([](boost::shared_ptr<Session> session, ByteVectorPtr bytes) {
    if (AsText(*bytes) == "throw") throw std::runtime_error("request boom");
    SendText(*session, "echo " + AsText(*bytes));
  });
  // An exception from a start listener does not refuse the session, unlike an error code returned
  // from one.
  mServer->AddSessionStartListener(
      [](boost::shared_ptr<Session>) -> TransportError { throw std::runtime_error("start boom"); });
  mServer->AddSessionCloseListener(
      [](boost::shared_ptr<Session>) -> TransportError { throw std::runtime_error("close boom"); });
  auto client = ConnectClient();
  // An int is not derived from std::exception, so it has no what() to trace and gets a wording of
  // its own. The fixture's listener must still record the same message.
  client->AddRequestListener(
      [](boost::shared_ptr<Session>, ByteVectorPtr) -> TransportError { throw 42; });
  ASSERT_EQ(SendText(*client, "throw"), 0);
  ASSERT_EQ(SendText(*client, "next"), 0);
  ASSERT_TRUE(mEvents.WaitForCount("client-message", 1));
  EXPECT_EQ(mEvents.Values("client-message"), std::vector<std::string>{"echo next"});
  EXPECT_TRUE(trace.WaitForLine("threw start boom"));
  EXPECT_TRUE(trace.WaitForLine("threw request boom"));
  EXPECT_TRUE(trace.WaitForLine("threw an exception that is no std::exception"));
  client->Disconnect();
  ASSERT_TRUE(mEvents.WaitForCount("server-close", 1));
  EXPECT_TRUE(trace.WaitForLine("threw close boom"));
  EXPECT_TRUE(trace.WaitForLine("<quilltransport> <0> "));
}

TEST_P(TransportContractTest, RemovedListenersAreNotCalledAgain) {
  StartServer();
  auto client = ConnectClient(false);
  Events* events = &mEvents;
  const quillcore::Guid first =
      client->AddRequestListener([events](boost::shared_ptr<Session>, ByteVectorPtr bytes) {
        events->Add("first", AsText(*bytes));
        return kTransportErrorNone;
      });
  client->AddRequestListener([events](boost::shared_ptr<Session>, ByteVectorPtr bytes) {
    events->Add("second", AsText(*bytes));
    return kTransportErrorNone;
  });
  const quillcore::Guid close =
      client->AddSessionCloseListener([events](boost::shared_ptr<Session>) {
        events->Add("removed-close");
        return kTransportErrorNone;
      });
  EXPECT_NE(first, close);
  auto server = ServerSession(0);
  ASSERT_EQ(SendText(*server, "one"), 0);
  ASSERT_TRUE(mEvents.WaitForCount("second", 1));
  // Removed between the two messages, so "first" ends with one value and "second" with two. The
  // close listener goes before any close has happened and must stay silent.
  client->RemoveListener(first);
  client->RemoveListener(close);
  client->RemoveListener(quillcore::Guid::Create());  // unknown ids are ignored
  ASSERT_EQ(SendText(*server, "two"), 0);
  ASSERT_TRUE(mEvents.WaitForCount("second", 2));
  client->Disconnect();
  ASSERT_TRUE(mEvents.WaitForCount("client-close", 1));
  StopNetworks();
  EXPECT_EQ(mEvents.Values("first"), std::vector<std::string>{"one"});
  EXPECT_EQ(mEvents.Values("second"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(mEvents.Count("removed-close"), 0u);
}

TEST_P(TransportContractTest, CloseListenerAddedAfterTheCloseRunsOnce) {
  StartServer();
  auto client = ConnectClient();
  client->Disconnect();
  // Makes sure the close has already been reported, so that the listener added next is truly late.
  // Adding it must not run the earlier close listener again.
  ASSERT_TRUE(mEvents.WaitForCount("client-close", 1));
  Events* events = &mEvents;
  client->AddSessionCloseListener([events](boost::shared_ptr<Session>) {
    events->Add("late-close");
    return kTransportErrorNone;
  });
  ASSERT_TRUE(mEvents.WaitForCount("late-close", 1));
  StopNetworks();
  EXPECT_EQ(mEvents.Count("late-close"), 1u);
  EXPECT_EQ(mEvents.Count("client-close"), 1u);
}

// A listener's Send on its network thread, then a Send by another thread that it waits for:
// the messages arrive in the order of the sends, though they were queued from two threads.
TEST_P(TransportContractTest, SendsFromTwoThreadsArriveInTheOrderTheyHappened) {
  NetworkOptions options = TestOptions();
  options.mIOThreads = 1;  // both ends of memory: on one thread, where queues can reorder
  StartNetworks(options);
  StartServer([](boost::shared_ptr<Session> session, ByteVectorPtr bytes) {
    const std::string round = AsText(*bytes);
    SendText(*session, "listener-" + round);
    // The join puts this send after the listener's own and before the listener returns, giving
    // round 0 the order "listener-0", "thread-0". With a single network thread blocked here, a
    // Send that waited for that thread would hang.
    std::thread([session, round] { SendText(*session, "thread-" + round); }).join();
  });
  auto client = ConnectClient();
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    const std::string round = std::to_string(i);
    ASSERT_EQ(SendText(*client, round), kTransportErrorNone);
    expected.push_back("listener-" + round);
    expected.push_back("thread-" + round);
  }
  ASSERT_TRUE(mEvents.WaitForCount("client-message", expected.size()));
  EXPECT_EQ(mEvents.Values("client-message"), expected);
}

// Each session's listener calls run on one network thread, and the sessions spread over the
// threads, so that one busy session does not stall all the others.
TEST_P(TransportContractTest, EachSessionKeepsToOneThreadAndSessionsSpreadOverThem) {
  std::mutex mutex;
  std::map<std::uint64_t, std::set<std::thread::id>> threadsOfSession;  // guarded by mutex
  // The listener refers to locals of this test, so the networks have to stop before these are read
  // at the end or go out of scope.
  StartServer([&](boost::shared_ptr<Session> session, ByteVectorPtr) {
    std::lock_guard<std::mutex> lock(mutex);
    threadsOfSession[session->GetSessionID()].insert(std::this_thread::get_id());
  });
  constexpr std::size_t kClients = 8;
  constexpr std::size_t kMessages = 50;
  for (std::size_t c = 0; c < kClients; ++c) {
    auto client = ConnectClient();
    for (std::size_t m = 0; m < kMessages; ++m) ASSERT_EQ(SendText(*client, "x"), 0);
  }
  ASSERT_TRUE(mEvents.WaitForCount("server-message", kClients * kMessages));
  StopNetworks();  // the last listener call has returned
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(threadsOfSession.size(), kClients);
  std::set<std::thread::id> used;
  for (const auto& entry : threadsOfSession) {
    EXPECT_EQ(entry.second.size(), 1u) << "session " << entry.first;
    used.insert(entry.second.begin(), entry.second.end());
  }
  // Needs default options with more than one network thread; with a single one the sessions could
  // not spread.
  EXPECT_GT(used.size(), 1u);
}

TEST_P(TransportContractTest, SessionsKnowTheirNetworkIdentityAndPeer) {
  StartServer();
  std::vector<std::uint64_t> clientIDs;
  std::vector<std::uint64_t> serverIDs;
  for (std::size_t i = 0; i < 4; ++i) {
    auto client = ConnectClient();
    EXPECT_EQ(client->GetTransporter().get(), mClientNetwork.get());
    EXPECT_EQ(client->GetTransporter()->GetTaskRunner(), mClientNetwork->GetTaskRunner());
    EXPECT_EQ(client->GetSpec(), mServer->GetSpec());
    auto server = ServerSession(i);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->GetTransporter().get(), mNetwork.get());
    // Over TCP and TLS the server's session names the peer, whose port is not known beforehand, so
    // only the start is compared; rfind from position 0 is a prefix test. The other kinds repeat
    // the listening spec.
    if (GetParam() == Kind::kTCP || GetParam() == Kind::kTLS) {
      const std::string prefix = GetParam() == Kind::kTCP ? "tcp:127.0.0.1:" : "tls:127.0.0.1:";
      EXPECT_EQ(server->GetSpec().rfind(prefix, 0), 0u) << server->GetSpec();
    } else {
      EXPECT_EQ(server->GetSpec(), mServer->GetSpec());
    }
    clientIDs.push_back(client->GetSessionID());
    serverIDs.push_back(server->GetSessionID());
  }
  // Within one network the IDs must differ across both ends, so the two lists become one of eight.
  // Separate networks may use the same numbers, and each list of four is checked alone.
  if (IsMemory()) {  // both ends live in one network
    clientIDs.insert(clientIDs.end(), serverIDs.begin(), serverIDs.end());
    serverIDs.clear();
  }
  for (auto ids : {clientIDs, serverIDs}) {
    // Sorting brings equal IDs next to each other, where adjacent_find would stop. The list
    // emptied for memory passes, as its begin is its end.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  }
}

// Runs each test above once per kind, with KindName supplying the suffix that tells the runs
// apart.
INSTANTIATE_TEST_SUITE_P(Transports, TransportContractTest,
                         ::testing::Values(Kind::kMemory, Kind::kUnix, Kind::kTCP, Kind::kTLS),
                         KindName);

}  // namespace
}  // namespace quilltransport
