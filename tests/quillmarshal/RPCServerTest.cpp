/*
 * Drives an RPC server through a test transport and checks three things: the result code of each
 * delivery, the handlers' call counters and the texts the session was asked to send. A "call"
 * handler answers requests and exchanges, while a "note" handler takes notifications. Most tests
 * deliver on the test thread and check right after the call returns. The destruction test adds a
 * second thread, which it holds inside a handler with gates while the server is destroyed around
 * it.
 */
#include <quillmarshal/RPCServer.h>

#include "support/Gate.h"
#include "support/JSON.h"
#include "support/ScopedHandler.h"
#include "support/ScriptedHandler.h"
#include "support/TestTransport.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using quillmarshal::Pusher;
using quillmarshal::Responder;
using quillmarshal::RPCServer;
using quilltest::JSON;
using quilltest::ListenerKind;
using quilltest::ScopedHandler;
using quilltest::ScriptedHandler;
using quilltest::TestServer;
using quilltest::TestSession;
using quilltest::Wide;
using quilltransport::Session;

// Googletest builds a new fixture for each test, so counters, sent messages and pushers start
// afresh. The server sits in a unique_ptr so that a test can destroy it early while the transport
// and session live on.
class RPCServerTest : public ::testing::Test {
 protected:
  RPCServerTest() {
    // Requests answer 1 and exchanges answer 2, so the reply text alone tells which path a message
    // took.
    mCall->mOnRequest = [](Responder& responder, quillmarshal::Array&) {
      responder.SendGeneralResult(JSON("{\"answer\":1}"));
    };
    mCall->mOnExchange = [this](boost::shared_ptr<Pusher> pusher, std::int64_t xid,
                                quillmarshal::Array&) {
      // Kept beyond the call so that tests can compare it with what GetPusher returns.
      mExchangePusher = pusher;
      pusher->SendResponseExGeneral(xid, JSON("{\"answer\":2}"));
    };
  }

  std::string SentText(std::size_t index) { return mSession->SentText(index); }

  // The first argument says whether the handler takes notifications, the second how many
  // parameters it expects; zero matches the empty "params" arrays sent below.
  boost::shared_ptr<ScriptedHandler> mCall = boost::make_shared<ScriptedHandler>(false, 0);
  boost::shared_ptr<ScriptedHandler> mNote = boost::make_shared<ScriptedHandler>(true, 0);
  ScopedHandler mCallRegistration{"call", mCall};
  ScopedHandler mNoteRegistration{"note", mNote};
  boost::shared_ptr<TestServer> mTransport = boost::make_shared<TestServer>();
  boost::shared_ptr<TestSession> mSession = boost::make_shared<TestSession>(11);
  // Must stay below mTransport, which its initialiser uses.
  std::unique_ptr<RPCServer> mServer = std::make_unique<RPCServer>(mTransport, Wide("Server"));
  boost::shared_ptr<Pusher> mExchangePusher;
};

TEST_F(RPCServerTest, RegistersThreeListenersAndRemovesThemWhenDestroyed) {
  for (ListenerKind kind :
       {ListenerKind::kSessionStart, ListenerKind::kSessionClose, ListenerKind::kRequest}) {
    EXPECT_EQ(mTransport->Listeners().LiveListeners(kind), 1);
  }
  mServer.reset();
  for (ListenerKind kind :
       {ListenerKind::kSessionStart, ListenerKind::kSessionClose, ListenerKind::kRequest}) {
    EXPECT_EQ(mTransport->Listeners().LiveListeners(kind), 0);
    // Exactly one removal per kind, together with no unknown removals below, shows that each
    // listener was taken off once and by a registration the transport knew.
    EXPECT_EQ(mTransport->Listeners().Removals(kind), 1);
  }
  EXPECT_EQ(mTransport->Listeners().UnknownRemovals(), 0);
}

TEST_F(RPCServerTest, MessagesAreClassifiedByIDThenXidThenNotification) {
  // kNone means that no handler function runs; the sender may still get an error reply, as in the
  // last case.
  enum Path { kRequest, kExchange, kNotification, kNone };
  const struct {
    const char* mName;
    const char* mText;
    Path mPath;
    const char* mReply;  // the reply, or its beginning; nullptr: nothing sent
  } kCases[] = {
      {"Request", R"({"id":5,"method":"call","params":[]})", kRequest,
       R"({"id":5,"result":{"answer":1}})"},
      {"Exchange", R"({"xid":6,"method":"call","params":[]})", kExchange,
       R"({"result":{"answer":2},"xid":6})"},
      {"IDWinsOverXid", R"({"id":5,"method":"call","params":[],"xid":6})", kRequest,
       R"({"id":5,"result":{"answer":1}})"},
      {"IDValueDoesNotMatter", R"({"id":0,"method":"call","params":[]})", kRequest,
       R"({"id":0,"result":{"answer":1}})"},
      {"Notification", R"({"method":"note","params":[]})", kNotification, nullptr},
      {"RequestHandlerGetsNoNotification", R"({"method":"call","params":[]})", kNone, nullptr},
      {"NotificationHandlerRefusesRequest", R"({"id":7,"method":"note","params":[]})", kNone,
       R"({"error":{"code":-10002,"message":"Handler exists but does not provide a response.",)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    // Counters keep growing across the cases, so each case compares differences. By the third case
    // mRequests is already 1 and must go to 2, while mExchanges stays at 1.
    const int requests = mCall->mRequests, exchanges = mCall->mExchanges;
    const int notifications = mNote->mNotifications;
    const std::size_t sent = mSession->SentCount();

    // Delivery reports 0 for every case, even when no handler takes the message: a refusal shows
    // in the reply, not in the transport result.
    EXPECT_EQ(mTransport->DeliverMessageUTF8(mSession, c.mText), 0);

    EXPECT_EQ(mCall->mRequests - requests, c.mPath == kRequest ? 1 : 0);
    EXPECT_EQ(mCall->mExchanges - exchanges, c.mPath == kExchange ? 1 : 0);
    EXPECT_EQ(mNote->mNotifications - notifications, c.mPath == kNotification ? 1 : 0);
    // An ASSERT, because the text at index `sent` is read next and must exist.
    ASSERT_EQ(mSession->SentCount() - sent, c.mReply ? 1u : 0u);
    if (c.mReply) {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test. The error reply needs it, since its text goes on after the expected part.
      EXPECT_EQ(SentText(sent).rfind(c.mReply, 0), 0u) << SentText(sent);
    }
  }
}

TEST_F(RPCServerTest, UnreadableMessagesReachTheTransportUnanswered) {
  const struct {
    const char* mName;
    const char* mText;
  } kCases[] = {
      {"NotJSON", "not json"},
      {"TextAfterObject", R"({"id":5,"method":"call","params":[]} x)"},
      {"NoParams", R"({"id":5,"method":"call"})"},
      {"StringID", R"({"id":"five","method":"call","params":[]})"},
      {"FractionXid", R"({"xid":1.5,"method":"call","params":[]})"},
      {"ParamsObject", R"({"method":"note","params":{}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    // The exception passes out of the delivery call instead of becoming an error code or a reply.
    EXPECT_ANY_THROW(mTransport->DeliverMessageUTF8(mSession, c.mText));
  }
  EXPECT_EQ(mSession->SentCount(), 0u);
  // The counters never go down, so a zero sum means that each of them is zero.
  EXPECT_EQ(mCall->mRequests + mCall->mExchanges + mNote->mNotifications, 0);
}

TEST_F(RPCServerTest, MessageTextEndsAtTheFirstZeroUnit) {
  const auto bytes = quilltest::EncodeMessageUTF8(R"({"method":"note","params":[]})");
  // Each character is appended as a two-byte unit, low byte first: '{' becomes 0x7B 0x00. Were
  // these units read as part of the message, parsing would fail as it does for text after an
  // object.
  for (const char garbage : std::string("{]\"x")) {
    bytes->push_back(static_cast<std::uint8_t>(garbage));
    bytes->push_back(0);
  }
  bytes->push_back('y');  // an odd trailing byte

  EXPECT_EQ(mTransport->DeliverMessage(mSession, bytes), 0);
  EXPECT_EQ(mNote->mNotifications, 1);

  // An empty message is no object: the notification path cannot read its params.
  EXPECT_ANY_THROW(
      mTransport->DeliverMessage(mSession, boost::make_shared<quilltest::ByteVector>()));
  // Still 1 from the first delivery, so the empty message never got to the handler.
  EXPECT_EQ(mNote->mNotifications, 1);
}

TEST_F(RPCServerTest, SessionStartListenerDecides) {
  EXPECT_EQ(mTransport->DeliverSessionStart(mSession), 0) << "no listener: accepted";

  // A listener that throws counts as one that refuses, whether or not the exception derives from
  // std::exception.
  const struct {
    const char* mName;
    std::function<bool()> mDecide;
    quilltransport::TransportError mResult;
  } kCases[] = {
      {"True", [] { return true; }, quilltransport::kTransportErrorNone},
      {"False", [] { return false; }, quilltransport::kTransportErrorSessionRefused},
      {"StdException", []() -> bool { throw std::runtime_error("no"); },
       quilltransport::kTransportErrorSessionRefused},
      {"OtherException", []() -> bool { throw 42; }, quilltransport::kTransportErrorSessionRefused},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    // Starts empty in each round and is set before mDecide runs, so it proves that the listener
    // was asked even when it then throws.
    boost::shared_ptr<Session> seen;
    mServer->SetSessionStartListener([&](boost::shared_ptr<Session> session) {
      seen = session;
      return c.mDecide();
    });
    EXPECT_EQ(mTransport->DeliverSessionStart(mSession), c.mResult);
    EXPECT_EQ(seen, mSession);
  }

  // The last listener still refers to loop locals that are gone, so it has to be cleared before
  // the next session start is delivered.
  mServer->SetSessionStartListener({});
  EXPECT_EQ(mTransport->DeliverSessionStart(mSession), 0) << "listener cleared: accepted";
}

TEST_F(RPCServerTest, PusherIsKeptPerSessionUntilItsCloseIsReported) {
  const auto other = boost::make_shared<TestSession>(12);
  // Held for the whole test, which also keeps the old object's address from being reused; the
  // later EXPECT_NE therefore really compares two different pushers.
  const boost::shared_ptr<Pusher> first = mServer->GetPusher(mSession);
  ASSERT_TRUE(first);
  EXPECT_EQ(mServer->GetPusher(mSession), first);
  EXPECT_NE(mServer->GetPusher(other), first);
  EXPECT_EQ(first->GetSession(), mSession);

  mTransport->DeliverMessageUTF8(mSession, R"({"xid":6,"method":"call","params":[]})");
  EXPECT_EQ(mExchangePusher, first) << "an exchange is answered through the session's pusher";

  // Fetched before the close, to show afterwards that closing one session leaves the other's
  // pusher in place.
  const boost::shared_ptr<Pusher> otherPusher = mServer->GetPusher(other);
  EXPECT_EQ(mTransport->DeliverSessionClose(mSession), 0);
  const boost::shared_ptr<Pusher> second = mServer->GetPusher(mSession);
  EXPECT_NE(second, first);
  EXPECT_EQ(mServer->GetPusher(mSession), second);
  EXPECT_EQ(mServer->GetPusher(other), otherPusher) << "other sessions keep theirs";

  // A copy held beyond the close still reaches its session.
  EXPECT_TRUE(first->SendPushNotification(JSON(R"({"method":"late","params":[]})")));
  // One message is the exchange's answer, the other the late notification.
  EXPECT_EQ(mSession->SentCount(), 2u);
}

// Nobody calls GetPusher before the exchange arrives, so the server has to create the pusher
// itself and then keep it for later callers.
TEST_F(RPCServerTest, ExchangeCreatesThePusherOnFirstDemand) {
  mTransport->DeliverMessageUTF8(mSession, R"({"xid":6,"method":"call","params":[]})");
  ASSERT_TRUE(mExchangePusher);
  EXPECT_EQ(mServer->GetPusher(mSession), mExchangePusher);
}

TEST_F(RPCServerTest, GetIDIsTheHandleAddress) {
  // The ID is the address of the RPCServer object that the caller holds, not of the inner object
  // that may outlive it.
  EXPECT_EQ(mServer->GetID(), reinterpret_cast<std::intptr_t>(mServer.get()));
  EXPECT_EQ(mServer->GetName(), Wide("Server"));
}

// A handler still running when its server is destroyed keeps the inner object alive; until it
// returns, the server is dead: sessions are refused without asking the listener, messages get
// no reply at all, and closes are still taken.
TEST_F(RPCServerTest, DestroyedServerIsDeadUntilItsLastHandlerReturns) {
  // `entered` reports that the handler is running; `release` holds it there until the checks on
  // the dead server are done.
  quilltest::Gate entered, release;
  mCall->mOnRequest = [&](Responder& responder, quillmarshal::Array&) {
    entered.Open();
    ASSERT_TRUE(release.Wait());
    responder.SendGeneralResult(JSON("{\"late\":true}"));
  };
  int listenerCalls = 0;
  // This listener would accept every session, so a refusal with listenerCalls still 0 must come
  // from the server itself.
  mServer->SetSessionStartListener([&](boost::shared_ptr<Session>) { return ++listenerCalls > 0; });
  mTransport->Listeners().SetCallRemovedListeners(true);

  // Starts as an error so that the later comparison with 0 proves the blocked delivery returned
  // success.
  quilltransport::TransportError blockedResult = quilltransport::kTransportErrorSendFailed;
  std::thread transport([&] {
    blockedResult =
        mTransport->DeliverMessageUTF8(mSession, R"({"id":5,"method":"call","params":[]})");
  });
  ASSERT_TRUE(entered.Wait());
  // Has to return while the handler is still blocked, because `release` is opened only further
  // down; a destructor that waited for handlers would stall here.
  mServer.reset();

  EXPECT_EQ(mTransport->DeliverSessionStart(mSession),
            quilltransport::kTransportErrorSessionRefused);
  EXPECT_EQ(listenerCalls, 0);
  EXPECT_EQ(mTransport->DeliverMessageUTF8(mSession, R"({"id":8,"method":"nothing","params":[]})"),
            0);
  EXPECT_EQ(mTransport->DeliverMessageUTF8(mSession, R"({"method":"note","params":[]})"), 0);
  EXPECT_EQ(mTransport->DeliverSessionClose(mSession), 0);
  EXPECT_EQ(mSession->SentCount(), 0u) << "a dead server answers nothing, not even an error";
  EXPECT_EQ(mNote->mNotifications, 0);

  release.Open();
  // Joining comes before reading blockedResult, a plain variable written by the other thread.
  transport.join();
  EXPECT_EQ(blockedResult, 0);
  // The handler that was already running can still send its answer, and it is the only message the
  // session gets.
  ASSERT_EQ(mSession->SentCount(), 1u);
  EXPECT_EQ(SentText(0), R"({"id":5,"result":{"late":true}})");

  // With the last handler finished the inner object is gone, so the results change from refused or
  // 0 to kTransportErrorTargetGone.
  EXPECT_EQ(mTransport->DeliverSessionStart(mSession), quilltransport::kTransportErrorTargetGone);
  EXPECT_EQ(mTransport->DeliverSessionClose(mSession), quilltransport::kTransportErrorTargetGone);
  EXPECT_EQ(mTransport->DeliverMessageUTF8(mSession, R"({"id":9,"method":"call","params":[]})"),
            quilltransport::kTransportErrorTargetGone);
  // Only the blocked request was counted; the one with id 9 never reached the handler.
  EXPECT_EQ(mCall->mRequests, 1);
}

}  // namespace
