/*
 * Runs an RPC client and an RPC server against each other over an in-memory transport and checks
 * what each side receives. A call goes from the client to a scripted handler, and its answer comes
 * back into a shared list of endings, each tagged with the key given at the call. Because delivery
 * is immediate, the test reads that list without waiting and relies on its order. The last part
 * closes both ends with one request still open.
 */
#include "ValueReading.h"
#include "support/Endings.h"
#include "support/JSON.h"
#include "support/JoinedSessions.h"
#include "support/ScopedHandler.h"
#include "support/ScriptedHandler.h"
#include "support/TestTransport.h"

#include <quillmarshal/RPCClient.h>
#include <quillmarshal/RPCServer.h>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using quillmarshal::Array;
using quillmarshal::GetIntegerMember;
using quillmarshal::Pusher;
using quillmarshal::ReadInteger;
using quillmarshal::Responder;
using quillmarshal::RPCClient;
using quillmarshal::RPCServer;
using quillmarshal::Variant;
using quilltest::Ending;
using quilltest::JSON;
using quilltest::ScopedHandler;
using quilltest::ScriptedHandler;
using quilltest::Wide;

// A client and a server joined by the test transport: what one side sends is delivered to
// the other at once, on the sending thread.
class EndToEndTest : public ::testing::Test, protected quilltest::JoinedSessions {
 protected:
  EndToEndTest() {
    // Adds the two parameters and answers with the sum boxed as an integer, so [2,3] comes back as
    // the text 5.
    mAdd->mOnRequest = [](Responder& responder, Array& params) {
      const std::int64_t sum = ReadInteger(params.at(0)) + ReadInteger(params.at(1));
      responder.SendGeneralResult(boost::make_shared<boost::any>(sum));
    };
    // One exchange gets three answers under the same xid: two results, then an error with code 7
    // whose text contains quotes, to exercise escaping.
    mCount->mOnExchange = [](boost::shared_ptr<Pusher> pusher, std::int64_t xid, Array&) {
      EXPECT_TRUE(pusher->SendResponseExGeneral(xid, JSON(R"({"step":1})")));
      EXPECT_TRUE(pusher->SendResponseExGeneral(xid, JSON(R"({"step":2})")));
      EXPECT_TRUE(pusher->SendResponseEx(xid, 7, Wide("done \"now\"")));
    };
    mNote->mOnNotification = [this](Array& params) { mNoted = quilltest::JSONText(params.at(0)); };
    mPushed->mOnNotification = [this](Array& params) {
      mPushedText = quilltest::JSONText(params.at(0));
    };
  }

  // The flag marks a handler that takes notifications and gives no response; the number is the
  // parameter count it expects.
  boost::shared_ptr<ScriptedHandler> mAdd = boost::make_shared<ScriptedHandler>(false, 2);
  boost::shared_ptr<ScriptedHandler> mCount = boost::make_shared<ScriptedHandler>(false, 0);
  boost::shared_ptr<ScriptedHandler> mNote = boost::make_shared<ScriptedHandler>(true, 1);
  boost::shared_ptr<ScriptedHandler> mPushed = boost::make_shared<ScriptedHandler>(true, 1);
  ScopedHandler mAddRegistration{"add", mAdd};
  ScopedHandler mCountRegistration{"count", mCount};
  ScopedHandler mNoteRegistration{"note", mNote};
  ScopedHandler mPushedRegistration{"pushed", mPushed};
  std::string mNoted, mPushedText;

  // Declared before the server and client, so it is destroyed after them and outlives the client
  // that holds its callbacks.
  quilltest::Endings mEndings;
  std::unique_ptr<RPCServer> mServer = std::make_unique<RPCServer>(mTransport, Wide("Server"));
  std::unique_ptr<RPCClient> mClient = std::make_unique<RPCClient>(mClientSide, Wide("Client"));
};

TEST_F(EndToEndTest, RequestExchangeNotificationAndPush) {
  ASSERT_EQ(mTransport->DeliverSessionStart(mServerSide), 0);

  mClient->SendRequest(JSON(R"({"method":"add","params":[2,3]})"), mEndings.OnResult(1),
                       mEndings.OnError(1));
  // Answers may already have arrived when this call returns, so the xid is compared with the
  // recorded endings further down, not inside the callbacks.
  const std::int64_t xid =
      mClient->SendRequestEx(JSON(R"({"method":"count","params":[]})"),
                             mEndings.OnExchangeResult(2), mEndings.OnExchangeError(2));
  mClient->SendNotification(JSON(R"({"method":"note","params":["hello"]})"));
  EXPECT_TRUE(mServer->GetPusher(mServerSide)
                  ->SendPushNotification(JSON(R"({"method":"pushed","params":[{"n":4}]})")));
  const Variant unknown = JSON(R"({"method":"absent","params":[]})");
  mClient->SendRequest(unknown, mEndings.OnResult(3), mEndings.OnError(3));

  const std::vector<Ending> endings = mEndings.All();
  // One ending for add, three for count and one for the unknown method; the notification and the
  // push leave none.
  ASSERT_EQ(endings.size(), 5u);
  EXPECT_EQ(endings[0].mKey, 1);
  EXPECT_EQ(endings[0].mResult, "5");
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(endings[i].mKey, 2);
    EXPECT_EQ(endings[i].mXid, xid);
  }
  EXPECT_EQ(endings[1].mResult, R"({"step":1})");
  EXPECT_EQ(endings[2].mResult, R"({"step":2})");
  EXPECT_FALSE(endings[3].mIsResult);
  EXPECT_EQ(endings[3].mCode, 7);
  // The library escapes an error text before the writer escapes it again.
  EXPECT_EQ(endings[3].mText, R"(done \"now\")");
  EXPECT_EQ(endings[4].mKey, 3);
  EXPECT_EQ(endings[4].mCode, -10002);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(endings[4].mText.rfind("Unknown request - Original request: '{", 0), 0u)
      << endings[4].mText;
  EXPECT_EQ(mNoted, R"("hello")");
  EXPECT_EQ(mPushedText, R"({"n":4})");

  // The error with code 7 did not end the exchange: the client still holds it until this call
  // completes it, which leaves nothing for the next one.
  EXPECT_TRUE(mClient->CompleteRequestEx(xid));
  EXPECT_FALSE(mClient->CompleteAllRequestEx());

  // The connection ends with a request the server never answers.
  mAdd->mOnRequest = [](Responder&, Array&) {};
  mClient->SendRequest(JSON(R"({"method":"add","params":[1,1]})"), mEndings.OnResult(4),
                       mEndings.OnError(4));
  // Both ends report the close, and the pending request then ends with -10001 as the sixth ending.
  EXPECT_EQ(mTransport->DeliverSessionClose(mServerSide), 0);
  EXPECT_EQ(mClientSide->DeliverClose(), 0);
  ASSERT_EQ(mEndings.Count(), 6u);
  EXPECT_EQ(mEndings.All()[5].mKey, 4);
  EXPECT_EQ(mEndings.All()[5].mCode, -10001);
}

}  // namespace
