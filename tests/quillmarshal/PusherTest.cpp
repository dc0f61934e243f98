/*
 * Sends pushes, exchange results and exchange errors through a Pusher and checks the JSON text
 * that reaches a recording test session. Each test gets a fresh session and a Pusher built on it.
 * A send returns true when the session accepts it; a refused one returns false and leaves the
 * session disconnected, so the failure cases build sessions of their own.
 */
#include <quillmarshal/Pusher.h>

#include "support/TestTransport.h"
#include "support/ValueTrees.h"

#include <quillcore/Serialization.h>

#include <gtest/gtest.h>

namespace quillmarshal {
namespace {

using quilltest::Int;
using quilltest::Obj;
using quilltest::Params;
using quilltest::Text;

class PusherTest : public ::testing::Test {
 protected:
  const boost::shared_ptr<quilltest::TestSession> mSession =
      boost::make_shared<quilltest::TestSession>(7);
  // Initialised from mSession, so mSession has to stay declared above it.
  Pusher mPusher{mSession, u"TestServer", 0x1234};
};

TEST_F(PusherTest, PushAddsPushToTheCallersTreeAndKeepsItsMembers) {
  const Variant message =
      Obj({{"method", Text(u"progress")}, {"params", Params(2)}, {"zeta", Text(u"kept")}});

  EXPECT_TRUE(mPusher.SendPushNotification(message));

  ASSERT_EQ(mSession->SentCount(), 1u);
  EXPECT_EQ(mSession->SentText(0),
            R"({"method":"progress","params":[1,2],"push":true,"zeta":"kept"})");
  // Read back from the caller's own tree: the message is const, yet the send has added the member
  // to the object it refers to.
  const Variant push = quillcore::GetVariantInObject(message, "push");
  ASSERT_TRUE(push);
  EXPECT_TRUE(boost::any_cast<bool>(*push));
}

TEST_F(PusherTest, PushReplacesAPushMemberTheCallerSet) {
  EXPECT_TRUE(mPusher.SendPushNotification(Obj({{"push", Int(0)}})));
  EXPECT_EQ(mSession->SentText(0), R"({"push":true})");
}

TEST_F(PusherTest, EmptyMessageIsNotSent) {
  EXPECT_FALSE(mPusher.SendPushNotification(Variant()));
  EXPECT_EQ(mSession->SentCount(), 0u);
}

TEST_F(PusherTest, ExchangeResultGoesOutWithResultBeforeXid) {
  EXPECT_TRUE(mPusher.SendResponseExGeneral(9, Obj({{"n", Int(1)}})));
  EXPECT_EQ(mSession->SentText(0), R"({"result":{"n":1},"xid":9})");
}

TEST_F(PusherTest, ExchangeErrorHasNoOriginalRequestAndMaySendAgain) {
  EXPECT_TRUE(mPusher.SendResponseEx(9, -1, u"Bad \"x\""));
  EXPECT_TRUE(mPusher.SendResponseEx(9, -1, u"Bad \"x\""));

  ASSERT_EQ(mSession->SentCount(), 2u);
  // A raw literal, so each backslash here is a character on the wire. A JSON reader decodes the
  // message to Bad \"x\" with its backslashes: the quotes are escaped once before the text is
  // serialised.
  const char* const kExpected = R"({"error":{"code":-1,"message":"Bad \\\"x\\\""},"xid":9})";
  EXPECT_EQ(mSession->SentText(0), kExpected);
  EXPECT_EQ(mSession->SentText(1), kExpected);
}

TEST_F(PusherTest, FailedSendsReturnFalseAndDisconnect) {
  const struct {
    const char* mName;
    bool (*mSend)(Pusher&);
  } kCases[] = {
      {"Push", [](Pusher& p) { return p.SendPushNotification(Obj({})); }},
      {"Result", [](Pusher& p) { return p.SendResponseExGeneral(1, Int(1)); }},
      {"Error", [](Pusher& p) { return p.SendResponseEx(1, 1, u"m"); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    auto session = boost::make_shared<quilltest::TestSession>();
    session->SetSendResult(quilltransport::kTransportErrorSendFailed);
    Pusher pusher(session, u"S", 1);

    EXPECT_FALSE(c.mSend(pusher));

    // The refused attempt is counted too, so 1 also shows that nothing was sent a second time.
    EXPECT_EQ(session->SentCount(), 1u);
    EXPECT_EQ(session->DisconnectCount(), 1);
    EXPECT_TRUE(pusher.IsDisconnected());
  }
}

TEST_F(PusherTest, EmptySessionSendsFail) {
  Pusher pusher(boost::shared_ptr<quilltransport::Session>(), u"S", 1);
  EXPECT_FALSE(pusher.SendPushNotification(Obj({})));
  EXPECT_FALSE(pusher.SendResponseExGeneral(1, Int(1)));
  EXPECT_FALSE(pusher.SendResponseEx(1, 1, u"m"));
}

TEST_F(PusherTest, CopiesShareTheSession) {
  // Changed after mPusher was built; the copy reports 42, so the id is read from the shared
  // session and not stored.
  mSession->SetSessionID(42);
  const Pusher copy = mPusher;
  EXPECT_EQ(copy.GetSession(), mSession);
  EXPECT_EQ(copy.GetSessionID(), 42u);
  EXPECT_FALSE(copy.IsDisconnected());
  mSession->Disconnect();
  EXPECT_TRUE(mPusher.IsDisconnected());
}

}  // namespace
}  // namespace quillmarshal
