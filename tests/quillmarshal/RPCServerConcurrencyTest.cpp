/*
 * Puts an RPC server under load from several threads at once: one test destroys the server while
 * deliveries run, the other requests pushers, delivers exchanges and closes sessions in parallel.
 * The fixture registers a "work" handler that always answers with results and a "note" handler
 * without a script, so a reply lacking "result" shows that something went wrong. Worker threads
 * make no gtest checks of their own; they count anomalies in atomics, which the test thread
 * examines after joining them.
 */
#include <quillmarshal/RPCServer.h>

#include "support/Eventually.h"
#include "support/JSON.h"
#include "support/ScopedHandler.h"
#include "support/ScriptedHandler.h"
#include "support/TestTransport.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using quillmarshal::Array;
using quillmarshal::Pusher;
using quillmarshal::Responder;
using quillmarshal::RPCServer;
using quilltest::JSON;
using quilltest::ScopedHandler;
using quilltest::ScriptedHandler;
using quilltest::TestServer;
using quilltest::TestSession;
using quilltest::Wide;
using quilltransport::TransportError;

constexpr int kThreads = 4;

class RPCServerConcurrencyTest : public ::testing::Test {
 protected:
  // The member initialisers have already registered both handlers when this body sets the scripts.
  // That order works because the tests create their servers later, so the delivering threads
  // merely read the scripts.
  RPCServerConcurrencyTest() {
    mWork->mOnRequest = [](Responder& responder, Array&) {
      responder.SendGeneralResult(JSON(R"({"done":true})"));
    };
    mWork->mOnExchange = [](boost::shared_ptr<Pusher> pusher, std::int64_t xid, Array&) {
      pusher->SendResponseExGeneral(xid, JSON(R"({"step":1})"));
      pusher->SendResponseExGeneral(xid, JSON(R"({"step":2})"));
    };
  }

  boost::shared_ptr<ScriptedHandler> mWork = boost::make_shared<ScriptedHandler>(false, 0);
  boost::shared_ptr<ScriptedHandler> mNote = boost::make_shared<ScriptedHandler>(true, 0);
  // The registrations must stay below the handlers: members are initialised in declaration order,
  // and these take the pointers above.
  ScopedHandler mWorkRegistration{"work", mWork};
  ScopedHandler mNoteRegistration{"note", mNote};
};

// Transport threads keep delivering session events and messages while the server is
// destroyed. Every call finds a live inner object or none: results stay in {0, 3} until the
// first 1, and after that every call of the thread returns 1; every reply is whole.
TEST_F(RPCServerConcurrencyTest, DestructionWhileTransportThreadsDeliver) {
  // Where the destruction falls among the deliveries varies, so repeated rounds hit more
  // interleavings.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const auto transport = boost::make_shared<TestServer>();
    transport->Listeners().SetCallRemovedListeners(true);
    auto server = std::make_unique<RPCServer>(transport, Wide("Server"));

    std::vector<boost::shared_ptr<TestSession>> sessions;
    for (int t = 0; t < kThreads; ++t) sessions.push_back(boost::make_shared<TestSession>(t + 1));
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0}, cameBack{0}, loops{0}, goneThreads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const boost::shared_ptr<TestSession> session = sessions[t];
        bool gone = false;
        // Follows the results of one thread through its own `gone` flag. For example, 0, gone,
        // gone, 0 adds one to goneThreads at the first gone and one to cameBack at the last 0.
        // Refusal is tolerated for session starts only.
        auto check = [&](TransportError result, bool mayRefuse) {
          if (result == quilltransport::kTransportErrorTargetGone) {
            if (!gone) ++goneThreads;
            gone = true;
          } else if (gone) {
            ++cameBack;
          } else if (result != 0 &&
                     !(mayRefuse && result == quilltransport::kTransportErrorSessionRefused)) {
            ++unexpected;
          }
        };
        // The loop goes on after the first gone result, since only further calls can show that the
        // server came back.
        for (std::int64_t n = 1; !stop; ++n) {
          check(transport->DeliverSessionStart(session), true);
          check(transport->DeliverMessageUTF8(
                    session, quilltest::Fill(R"({"id":$N,"method":"work","params":[]})", "N", n)),
                false);
          check(transport->DeliverMessageUTF8(
                    session, quilltest::Fill(R"({"method":"work","params":[],"xid":$N})", "N", n)),
                false);
          check(transport->DeliverMessageUTF8(session, R"({"method":"note","params":[]})"), false);
          check(transport->DeliverSessionClose(session), false);
          ++loops;
        }
      });
    }
    // The limit is a total over all threads, 10 * 4 = 40 loops, so the reset below meets
    // deliveries already in progress.
    EXPECT_TRUE(quilltest::Eventually([&] { return loops >= 10 * kThreads; },
                                      std::chrono::microseconds(0)));
    server.reset();
    // Waiting before `stop` is set makes each thread meet the destroyed server; otherwise one
    // could leave its loop without having tested it.
    EXPECT_TRUE(quilltest::Eventually([&] { return goneThreads == kThreads; },
                                      std::chrono::microseconds(0)));
    // Reached even if a wait above failed, because EXPECT does not return. The threads use locals
    // by reference and must be joined before those go out of scope.
    stop = true;
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(unexpected, 0);
    EXPECT_EQ(cameBack, 0);
    for (const auto& session : sessions) {
      // How many replies were sent depends on timing, so only their content is checked.
      for (std::size_t i = 0; i < session->SentCount(); ++i) {
        const quillmarshal::Variant reply = quilltest::JSON(session->SentText(i));
        EXPECT_TRUE(quillcore::ObjectHasProperty(reply, "result")) << session->SentText(i);
      }
    }
  }
}

// Sessions close while exchanges arrive and application threads ask for pushers: each
// Pusher handed out belongs to the session asked for, and once the closes stop, a session
// keeps one Pusher.
TEST_F(RPCServerConcurrencyTest, PushersStayPerSessionWhileSessionsClose) {
  const auto transport = boost::make_shared<TestServer>();
  RPCServer server(transport, Wide("Server"));
  std::vector<boost::shared_ptr<TestSession>> sessions;
  for (int s = 0; s < 3; ++s) sessions.push_back(boost::make_shared<TestSession>(s + 1));

  std::atomic<int> wrongSession{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 300; ++n) {
        const boost::shared_ptr<TestSession>& session = sessions[(n + t) % sessions.size()];
        switch ((n + t) % 3) {
          case 0: {
            const boost::shared_ptr<Pusher> pusher = server.GetPusher(session);
            // A missing pusher counts as wrong too, and testing it first keeps the null pointer
            // from being dereferenced.
            if (!pusher || pusher->GetSession() != session) ++wrongSession;
            break;
          }
          case 1:
            transport->DeliverMessageUTF8(session, R"({"method":"work","params":[],"xid":3})");
            break;
          default:
            transport->DeliverSessionClose(session);
        }
      }
    });
  }
  // With all threads joined no close can come between the two GetPusher calls below, so they must
  // agree.
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(wrongSession, 0);
  for (const auto& session : sessions) {
    // Holding the first pointer keeps its object alive, so a new Pusher could not pass the
    // comparison by reusing the address.
    const boost::shared_ptr<Pusher> pusher = server.GetPusher(session);
    EXPECT_EQ(server.GetPusher(session), pusher);
  }
}

}  // namespace
