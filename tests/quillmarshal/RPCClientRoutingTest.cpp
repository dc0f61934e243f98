/*
 * Feeds incoming message texts to the session of an RPCClient and checks which callback, if any,
 * each one reaches, with what content, and what the listener returns to the transport. Requests
 * and exchanges are sent under integer keys; their callbacks record an Ending under that key, and
 * the tests compare the recorded endings. A request ends with its first answer or with
 * termination, while an exchange goes on taking answers until it is completed. The later tests
 * cover answers that arrive during or after destruction and callbacks that call back into the
 * client. Tasks run when a test calls RunAll, so the order of events is fixed.
 */
#include <quillmarshal/RPCClient.h>

#include "ValueReading.h"
#include "support/Endings.h"
#include "support/JSON.h"
#include "support/ScopedHandler.h"
#include "support/ScriptedHandler.h"
#include "support/TestTransport.h"
#include "support/ValueTrees.h"

#include <boost/any.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace {

using quillmarshal::GetIntegerMember;
using quillmarshal::RPCClient;
using quillmarshal::Variant;
using quilltest::Ending;
using quilltest::Fill;
using quilltest::JSON;
using quilltest::Message;
using quilltest::ScopedHandler;
using quilltest::ScriptedHandler;
using quilltest::TestSession;
using quilltest::Wide;
using quilltransport::TransportError;

// Holds one client on one session, plus a push handler registered as "pushed". mEndings is
// declared before mClient because destroying the client runs error callbacks that write into it.
class RPCClientRoutingTest : public ::testing::Test {
 protected:
  RPCClientRoutingTest() {
    // Keeps the JSON text of the first parameter, so a push that reaches this handler needs at
    // least one; at(0) throws on an empty array.
    mPushed->mOnNotification = [this](quillmarshal::Array& params) {
      mPushedParams = quilltest::JSONText(params.at(0));
    };
  }
  // A task left queued holds the client's inner object, which holds the session and so the
  // runner that holds the task: run what is left once the client is gone, so that no test
  // leaves that cycle behind as a leak.
  ~RPCClientRoutingTest() override {
    mClient.reset();
    mSession->DefaultTaskRunner()->RunAll();
  }

  // Returns the id by reading it back from the message, since SendRequest writes it into the
  // caller's object and the tests need it to build an answer.
  std::int64_t Send(int key) {
    const Variant message = Message("m", {});
    mClient->SendRequest(message, mEndings.OnResult(key), mEndings.OnError(key));
    return GetIntegerMember(message, "id");
  }
  // Returns the xid, which stays valid for further answers until the exchange is completed; 0
  // would mean that the send failed.
  std::int64_t SendEx(int key) {
    return mClient->SendRequestEx(Message("m", {}), mEndings.OnExchangeResult(key),
                                  mEndings.OnExchangeError(key));
  }
  TransportError Deliver(const std::string& text) { return mSession->DeliverMessageUTF8(text); }

  quilltest::Endings mEndings;
  boost::shared_ptr<ScriptedHandler> mPushed = boost::make_shared<ScriptedHandler>(true, 1);
  ScopedHandler mPushedRegistration{"pushed", mPushed};
  std::string mPushedParams;
  boost::shared_ptr<TestSession> mSession = boost::make_shared<TestSession>(7);
  std::unique_ptr<RPCClient> mClient = std::make_unique<RPCClient>(mSession, Wide("Client"));
};

// "id" first, then "xid", then "push"; anything else is not recognised.
TEST_F(RPCClientRoutingTest, MessagesAreClassifiedByIDThenXidThenPush) {
  enum Target { kRequest, kExchange, kPush, kNone };
  const struct {
    const char* mName;
    // Rows without a placeholder are delivered as they stand. The unmatched rows use the number 1,
    // which is below the ids that the client hands out.
    const char* mText;  // $I: a pending request, $X: a pending exchange
    TransportError mResult;
    Target mTarget;
  } kCases[] = {
      {"Answer", R"({"id":$I,"result":1})", quilltransport::kTransportErrorNone, kRequest},
      {"IDWinsOverXid", R"({"id":$I,"result":1,"xid":$X})", quilltransport::kTransportErrorNone,
       kRequest},
      {"IDWinsOverPush", R"({"id":$I,"method":"pushed","params":[1],"push":true,"result":1})",
       quilltransport::kTransportErrorNone, kRequest},
      {"ExchangeAnswer", R"({"result":1,"xid":$X})", quilltransport::kTransportErrorNone,
       kExchange},
      {"XidWinsOverPush", R"({"push":true,"result":1,"xid":$X})",
       quilltransport::kTransportErrorNone, kExchange},
      {"Push", R"({"method":"pushed","params":[{"a":1}],"push":true})",
       quilltransport::kTransportErrorNone, kPush},
      {"PushValueIsNotRead", R"({"method":"pushed","params":[{"a":1}],"push":false})",
       quilltransport::kTransportErrorNone, kPush},
      {"PushForUnregisteredMethod", R"({"method":"other","params":[],"push":true})",
       quilltransport::kTransportErrorNone, kNone},
      {"UnmatchedAnswer", R"({"id":1,"result":1})", quilltransport::kTransportErrorNone, kNone},
      {"UnmatchedExchangeAnswer", R"({"result":1,"xid":1})", quilltransport::kTransportErrorNone,
       kNone},
      {"NoneOfThem", R"({"method":"pushed","params":[{"a":1}]})",
       quilltransport::kTransportErrorNotRecognised, kNone},
      {"NotJSON", "not json", quilltransport::kTransportErrorNotRecognised, kNone},
      {"Empty", "", quilltransport::kTransportErrorNotRecognised, kNone},
  };
  // Keys go on rising across the rows because a request that its row does not answer stays pending
  // until the fixture is destroyed; a reused key could hide a callback of an earlier row.
  int key = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    const int requestKey = ++key, exchangeKey = ++key;
    const std::int64_t id = Send(requestKey);
    // Both kinds are pending in every row, so a message that is routed to the wrong one shows up
    // as an ending under the wrong key.
    const std::int64_t xid = SendEx(exchangeKey);
    mEndings.Clear();
    mPushedParams.clear();
    // The handler's counter runs on through all rows, so the push is measured as a difference from
    // this value.
    const int pushes = mPushed->mNotifications;

    EXPECT_EQ(Deliver(Fill(Fill(c.mText, "I", id), "X", xid)), c.mResult);

    const std::vector<Ending> endings = mEndings.All();
    // A message reaches one target or none: with both "id" and "xid" present, the exchange must
    // stay silent.
    EXPECT_EQ(endings.size(), c.mTarget == kRequest || c.mTarget == kExchange ? 1u : 0u);
    if (!endings.empty()) {
      EXPECT_EQ(endings[0].mKey, c.mTarget == kRequest ? requestKey : exchangeKey);
      EXPECT_TRUE(endings[0].mIsResult);
      EXPECT_EQ(endings[0].mResult, "1");
    }
    EXPECT_EQ(mPushed->mNotifications - pushes, c.mTarget == kPush ? 1 : 0);
    if (c.mTarget == kPush) {
      EXPECT_EQ(mPushedParams, R"({"a":1})");
    }
    // An answer does not remove an exchange, so it is completed here; otherwise the exchanges of
    // earlier rows would pile up in the client.
    mClient->CompleteAllRequestEx();
  }
}

// What the result and error callbacks receive, for requests and exchanges alike.
TEST_F(RPCClientRoutingTest, AnswerContentReachesTheCallbacks) {
  const struct {
    const char* mName;
    const char* mAnswer;  // members besides "id" / "xid"
    bool mIsResult;
    const char* mResult;  // JSON text of the result
    // The code is kept in 32 bits: 4294967286 is 2^32 - 10 and arrives as -10. That value also
    // lies outside the range -10004 to -10000, so no original request is appended to its text.
    std::int32_t mCode;
    // For codes from -10004 to -10000 this is the message followed by the original request in
    // quotes. A missing part counts as empty, so a missing message leaves a text that starts with
    // " - Original request".
    const char* mText;
  } kCases[] = {
      {"Result", R"("result":{"a":[1,"b"]})", true, R"({"a":[1,"b"]})", 0, ""},
      {"NullResult", R"("result":null)", true, "null", 0, ""},
      {"ResultWinsOverError", R"("error":{"code":5,"message":"m"},"result":3)", true, "3", 0, ""},
      {"ApplicationError", R"("error":{"code":5,"message":"bad","originalRequest":"R"})", false, "",
       5, "bad"},
      {"UnknownRequest",
       R"("error":{"code":-10002,"message":"Unknown request","originalRequest":"{x}"})", false, "",
       -10002, "Unknown request - Original request: '{x}'"},
      {"NoMessage", R"("error":{"code":-10003,"originalRequest":"R"})", false, "", -10003,
       " - Original request: 'R'"},
      {"NoOriginalRequest", R"("error":{"code":-10000,"message":"m"})", false, "", -10000,
       "m - Original request: ''"},
      {"LowestOfRange", R"("error":{"code":-10004,"message":"m","originalRequest":"R"})", false, "",
       -10004, "m - Original request: 'R'"},
      // Outside the range "originalRequest" is not read: a number there raises nothing.
      {"AboveRange", R"("error":{"code":-9999,"message":"m","originalRequest":7})", false, "",
       -9999, "m"},
      {"BelowRange", R"("error":{"code":-10005,"message":"m","originalRequest":7})", false, "",
       -10005, "m"},
      {"CodeCutTo32Bits", R"("error":{"code":4294967286,"message":"m"})", false, "", -10, "m"},
      {"EmptyError", R"("error":{})", false, "", 0, ""},
      {"NeitherResultNorError", R"("other":1)", false, "", 0, ""},
  };
  int key = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    mEndings.Clear();
    const int requestKey = ++key, exchangeKey = ++key;
    const std::int64_t id = Send(requestKey);
    const std::int64_t xid = SendEx(exchangeKey);
    // The row supplies the members without braces, and the same content is wrapped once with "id"
    // and once with "xid". For the null row with id 5 the text is {"result":null,"id":5}.
    EXPECT_EQ(Deliver(Fill(R"({)" + std::string(c.mAnswer) + R"(,"id":$I})", "I", id)), 0);
    EXPECT_EQ(Deliver(Fill(R"({)" + std::string(c.mAnswer) + R"(,"xid":$X})", "X", xid)), 0);

    const std::vector<Ending> endings = mEndings.All();
    ASSERT_EQ(endings.size(), 2u);
    for (const Ending& ending : endings) {
      // All four fields are compared in every row, so a result must come with code 0 and no text,
      // and an error with no result. An answer with neither member therefore counts as an error
      // with code 0 and an empty text.
      EXPECT_EQ(ending.mIsResult, c.mIsResult);
      EXPECT_EQ(ending.mResult, c.mResult);
      EXPECT_EQ(ending.mCode, c.mCode);
      EXPECT_EQ(ending.mText, c.mText);
    }
    EXPECT_EQ(endings[0].mKey, requestKey);
    EXPECT_EQ(endings[1].mKey, exchangeKey);
    EXPECT_EQ(endings[1].mXid, xid);
    // True shows that the exchange was still pending after its answer. Completing it also keeps it
    // out of the next row.
    EXPECT_TRUE(mClient->CompleteRequestEx(xid));
  }
}

// The first answer takes the request out of the pending ones. The second finds nothing under that
// id, returns 0 like any unmatched answer, and runs no callback.
TEST_F(RPCClientRoutingTest, SecondAnswerToARequestIsOnlyLogged) {
  const std::int64_t id = Send(1);
  EXPECT_EQ(Deliver(Fill(R"({"id":$I,"result":1})", "I", id)), 0);
  EXPECT_EQ(Deliver(Fill(R"({"error":{"code":1},"id":$I})", "I", id)), 0);
  // Had the request been left pending, this close would end it again and key 1 would be listed
  // twice.
  mSession->DeliverClose();
  EXPECT_EQ(mEndings.Keys(), std::vector<int>{1});
}

// One exchange receives a result, an error and another result in the order of delivery. An error
// does not finish it; completing it does, after which answers to its xid are dropped.
TEST_F(RPCClientRoutingTest, ExchangeIsAnsweredUntilCompleted) {
  EXPECT_FALSE(mClient->CompleteAllRequestEx());
  const std::int64_t xid = SendEx(1);
  // 0 is what a refused send returns, and the answers below would then match nothing.
  ASSERT_NE(xid, 0);
  EXPECT_EQ(Deliver(Fill(R"({"result":"one","xid":$X})", "X", xid)), 0);
  EXPECT_EQ(Deliver(Fill(R"({"error":{"code":3,"message":"two"},"xid":$X})", "X", xid)), 0);
  EXPECT_EQ(Deliver(Fill(R"({"result":"three","xid":$X})", "X", xid)), 0);
  mSession->DeliverClose();  // termination leaves exchanges alone

  std::vector<Ending> endings = mEndings.All();
  ASSERT_EQ(endings.size(), 3u);
  for (const Ending& ending : endings) EXPECT_EQ(ending.mXid, xid);
  EXPECT_EQ(endings[0].mResult, R"("one")");
  EXPECT_EQ(endings[1].mCode, 3);
  EXPECT_EQ(endings[1].mText, "two");
  EXPECT_EQ(endings[2].mResult, R"("three")");

  EXPECT_TRUE(mClient->CompleteRequestEx(xid));
  EXPECT_EQ(Deliver(Fill(R"({"result":"four","xid":$X})", "X", xid)), 0);
  EXPECT_EQ(mEndings.Count(), 3u);
  // The return value tells whether something was pending, so completing the same exchange twice
  // gives true and then false.
  EXPECT_FALSE(mClient->CompleteRequestEx(xid));
  EXPECT_FALSE(mClient->CompleteAllRequestEx());
}

// A malformed answer raises the value tree's type error out of the listener before its
// request is taken: the request stays pending and still ends exactly once.
TEST_F(RPCClientRoutingTest, MalformedErrorAnswerLeavesItsRequestPending) {
  const char* const kMalformed[] = {
      R"("error":{"code":"five","message":"m"})",
      R"("error":{"code":1.5,"message":"m"})",
      R"("error":{"code":5,"message":7})",
      R"("error":{"code":-10002,"message":"m","originalRequest":7})",
  };
  int key = 0;
  for (const char* answer : kMalformed) {
    SCOPED_TRACE(answer);
    mEndings.Clear();
    const int answeredKey = ++key, closedKey = ++key, exchangeKey = ++key;
    const std::int64_t answered = Send(answeredKey);
    // Two requests get the same malformed answer: one is later answered properly and the other is
    // left for the session close, which covers both ways a request can still end.
    const std::int64_t closed = Send(closedKey);
    const std::int64_t xid = SendEx(exchangeKey);
    // The closing brace is left out on purpose, as each delivery appends its own "id" or "xid"
    // member and the brace.
    const std::string body = "{" + std::string(answer);

    EXPECT_THROW(Deliver(Fill(body + R"(,"id":$I})", "I", answered)), boost::bad_any_cast);
    EXPECT_THROW(Deliver(Fill(body + R"(,"id":$I})", "I", closed)), boost::bad_any_cast);
    EXPECT_THROW(Deliver(Fill(body + R"(,"xid":$X})", "X", xid)), boost::bad_any_cast);
    // An answer that matches nothing is only logged: its content is never read.
    EXPECT_EQ(Deliver(body + R"(,"id":987654321})"), 0);
    // Returns 0 where the same body threw above, so the lookup by id comes before the content is
    // read.
    EXPECT_EQ(Deliver(body + R"(,"xid":987654321})"), 0);
    EXPECT_EQ(mEndings.Count(), 0u);

    EXPECT_EQ(Deliver(Fill(R"({"id":$I,"result":"late"})", "I", answered)), 0);
    EXPECT_EQ(Deliver(Fill(R"({"result":"late","xid":$X})", "X", xid)), 0);
    mSession->DeliverClose();
    const std::vector<Ending> endings = mEndings.All();
    // One ending for each of the three, in the order of the triggers: the late answer, the late
    // exchange answer, then the termination by the close. The malformed deliveries have added
    // none.
    ASSERT_EQ(endings.size(), 3u);
    EXPECT_EQ(endings[0].mKey, answeredKey);
    EXPECT_EQ(endings[0].mResult, R"("late")");
    EXPECT_EQ(endings[1].mKey, exchangeKey);
    EXPECT_EQ(endings[2].mKey, closedKey);
    EXPECT_EQ(endings[2].mCode, -10001);
    EXPECT_TRUE(mClient->CompleteRequestEx(xid));
  }
}

// An "id" that is text or an "xid" that is a boolean raises the type error instead of being
// converted, and a push whose params are an object instead of an array throws as well.
TEST_F(RPCClientRoutingTest, MalformedIDMatchesNothing) {
  Send(1);
  EXPECT_THROW(Deliver(R"({"id":"2","result":1})"), boost::bad_any_cast);
  EXPECT_THROW(Deliver(R"({"result":1,"xid":true})"), boost::bad_any_cast);
  EXPECT_ANY_THROW(Deliver(R"({"method":"pushed","params":{},"push":true})"));
  EXPECT_EQ(mEndings.Count(), 0u);
  // The destructor ends what is still pending, which proves that the request under key 1 survived
  // all three bad messages.
  mClient.reset();
  EXPECT_EQ(mEndings.Keys(), std::vector<int>{1});
}

// Listener results, and the closing state: after the destructor, a task that still holds the
// inner object keeps it matching nothing and calling nothing; once it is gone, 1.
TEST_F(RPCClientRoutingTest, DestroyedClientAnswersTargetGoneOnceItsLastTaskHasRun) {
  // The destructor removes the client's listeners. With this flag the session goes on calling
  // them, which lets the deliveries below reach a client that is gone.
  mSession->Listeners().SetCallRemovedListeners(true);
  const std::int64_t id = Send(1);
  mClient->ClearRequest();  // the queued task holds the inner object
  mClient.reset();
  // The destructor has ended the request by itself, before the queued task has run.
  ASSERT_EQ(mEndings.Count(), 1u);

  EXPECT_EQ(Deliver(Fill(R"({"id":$I,"result":1})", "I", id)), 0);
  // The closed inner object still classifies messages: without "id", "xid" or "push" the text is
  // refused as before, while the answer above is accepted and dropped.
  EXPECT_EQ(Deliver(R"({"method":"x"})"), quilltransport::kTransportErrorNotRecognised);
  EXPECT_EQ(mSession->DeliverClose(), 0);
  // Running the task releases the last hold on the inner object. The listeners do not keep it
  // alive, so from here on they report that the target is gone.
  EXPECT_EQ(mSession->DefaultTaskRunner()->RunAll(), 1u);
  EXPECT_EQ(mEndings.Count(), 1u);

  EXPECT_EQ(Deliver(Fill(R"({"id":$I,"result":1})", "I", id)),
            quilltransport::kTransportErrorTargetGone);
  EXPECT_EQ(mSession->DeliverClose(), quilltransport::kTransportErrorTargetGone);
}

// A request sent from a callback that the destructor runs comes too late to be terminated:
// the closed inner object matches no answer for it and drops it without a callback.
TEST_F(RPCClientRoutingTest, RequestSentDuringDestructionIsDropped) {
  mSession->Listeners().SetCallRemovedListeners(true);
  // A plain pointer is needed because unique_ptr::reset clears mClient before it deletes the
  // client, so mClient is already null inside the callback.
  RPCClient* const client = mClient.get();
  std::int64_t late = 0;
  mClient->SendRequest(Message("m", {}), {}, [&](std::int32_t, const quillmarshal::WString&) {
    const Variant message = Message("m", {});
    client->SendRequest(message, mEndings.OnResult(2), mEndings.OnError(2));
    late = GetIntegerMember(message, "id");
  });
  mClient.reset();
  // Not 0, so the termination callback did run and its request was given an id.
  ASSERT_NE(late, 0);

  EXPECT_EQ(Deliver(Fill(R"({"id":$I,"result":1})", "I", late)), 0);
  EXPECT_EQ(mSession->DeliverClose(), 0);
  // A task queued during the destruction keeps the inner object alive, which is why the two
  // deliveries above still return 0. After it has run, the next delivery finds no target.
  EXPECT_GE(mSession->DefaultTaskRunner()->RunAll(), 1u);
  EXPECT_EQ(mEndings.Count(), 0u);
  EXPECT_EQ(Deliver(R"({"other":1})"), quilltransport::kTransportErrorTargetGone);
}

// No lock is held while a callback runs: callbacks may send, complete and clear on the same
// client, and a request sent from a termination callback is not ended by that termination.
TEST_F(RPCClientRoutingTest, CallbacksMayCallBackIntoTheClient) {
  // Captured by reference and filled in after the callback is built; it has to be set before the
  // first request is answered.
  std::int64_t xid = 0;
  std::int64_t resent = 0;
  const Variant first = Message("m", {});
  mClient->SendRequest(first,
                       [&](const Variant&) {
                         EXPECT_TRUE(mClient->CompleteRequestEx(xid));
                         // Queues a clearing that stays in the queue until the fixture's
                         // destructor runs it, so it plays no part in how the second request ends.
                         mClient->ClearRequest();
                         mClient->SendNotification(Message("m", {}));
                       },
                       {});
  xid = mClient->SendRequestEx(
      Message("m", {}),
      [&](std::int64_t, const Variant&) { mClient->SendNotification(Message("m", {})); }, {});
  // The exchange is answered first because the callback of the request completes it.
  EXPECT_EQ(Deliver(Fill(R"({"result":1,"xid":$X})", "X", xid)), 0);
  EXPECT_EQ(Deliver(Fill(R"({"id":$I,"result":1})", "I", GetIntegerMember(first, "id"))), 0);
  // The two calls, the notifications of both callbacks, and the completion's cancellation.
  EXPECT_EQ(mSession->SentCount(), 5u);
  // Index 3: the request, the exchange and the exchange callback's notification are 0 to 2, the
  // cancellation follows, and the request callback's own notification is 4.
  EXPECT_EQ(mSession->SentText(3),
            Fill(R"({"method":"rpc.cancel","params":[{"xid":$X}]})", "X", xid));

  const Variant second = Message("m", {});
  mClient->SendRequest(second, {}, [&](std::int32_t, const quillmarshal::WString&) {
    const Variant again = Message("m", {});
    mClient->SendRequest(again, mEndings.OnResult(2), mEndings.OnError(2));
    resent = GetIntegerMember(again, "id");
  });
  // The close ends the requests that were pending when it began. The one sent by the callback
  // comes later and stays, so a callback that sends again on each failure cannot keep the
  // termination going.
  EXPECT_EQ(mSession->DeliverClose(), 0);
  EXPECT_EQ(mEndings.Count(), 0u) << "the request sent during termination is still pending";
  EXPECT_EQ(Deliver(Fill(R"({"id":$I,"result":2})", "I", resent)), 0);
  EXPECT_EQ(mEndings.Keys(), std::vector<int>{2});
}

}  // namespace
