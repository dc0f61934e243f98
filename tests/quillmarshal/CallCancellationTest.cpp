#include "support/CallFixture.h"
#include "support/JSON.h"
#include "support/ScopedHandler.h"
#include "support/ScriptedHandler.h"
#include "support/ValueTrees.h"

#include <quillmarshal/ErrorCodes.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using quillmarshal::kErrorRequestCancelled;
using quilltest::Fill;
using quilltest::JSON;

class CallCancellationTest : public quilltest::CallFixture {};

// Cancelling ends the request at once on the calling thread, tells the server, whose handler
// hears it once; the answer the handler still gives is dropped.
TEST_F(CallCancellationTest, CancelledRequestIsHeardByItsHandler) {
  const std::int64_t id = mClient->SendRequest(JSON(R"({"method":"hold","params":[]})"),
                                               mEndings.OnResult(1), mEndings.OnError(1), {});
  ASSERT_EQ(mHeld.size(), 1u);
  std::vector<std::thread::id> heard;
  mHeld[0].OnCancelled([&] { heard.push_back(std::this_thread::get_id()); });
  EXPECT_EQ(mServer->CountCallsInProgress(), 1u);

  EXPECT_TRUE(mClient->CancelRequest(id));
  EXPECT_EQ(LastSentByClient(), Fill(R"({"method":"rpc.cancel","params":[{"id":$I}]})", "I", id));
  ASSERT_EQ(mEndings.Count(), 1u);
  EXPECT_EQ(mEndings.All()[0].mCode, kErrorRequestCancelled);
  EXPECT_EQ(mEndings.All()[0].mText, "Request cancelled");
  EXPECT_EQ(mEndings.All()[0].mThread, std::this_thread::get_id());
  EXPECT_EQ(heard, std::vector<std::thread::id>{std::this_thread::get_id()});
  EXPECT_TRUE(mHeld[0].IsCancelled());
  EXPECT_EQ(mServer->CountCallsInProgress(), 0u);

  // A callback registered after the cancellation runs at once; the handler's answer is
  // harmless.
  int late = 0;
  mHeld[0].OnCancelled([&] { ++late; });
  EXPECT_EQ(late, 1);
  mHeld[0].SendGeneralResult(quilltest::Int(1));
  EXPECT_EQ(mEndings.Count(), 1u);
  EXPECT_FALSE(mClient->CancelRequest(id));
  EXPECT_EQ(heard.size(), 1u);
}

// A request answered, or whose handler dropped its Responder, leaves the table and can no
// longer be cancelled; nothing is sent for a call that is not pending.
TEST_F(CallCancellationTest, AnsweredOrDroppedRequestsLeaveTheTable) {
  const std::int64_t answered = mClient->SendRequest(JSON(R"({"method":"hold","params":[]})"),
                                                     mEndings.OnResult(1), mEndings.OnError(1), {});
  int heard = 0;
  mHeld.at(0).OnCancelled([&] { ++heard; });
  mHeld.at(0).SendError(5, quilltest::Wide("no"));
  EXPECT_EQ(mServer->CountCallsInProgress(), 0u);
  const std::size_t sent = mClientSide->SentCount();
  EXPECT_FALSE(mClient->CancelRequest(answered));
  EXPECT_EQ(mClientSide->SentCount(), sent);

  mClient->SendRequest(JSON(R"({"method":"hold","params":[]})"), {}, {});
  EXPECT_EQ(mServer->CountCallsInProgress(), 1u);
  mHeld.clear();  // the last copy of the Responder goes unanswered
  EXPECT_EQ(mServer->CountCallsInProgress(), 0u);
  EXPECT_EQ(heard, 0);
}

// Cancelling an exchange ends it with -10006; completing one ends it silently. Both tell the
// server, where the exchange stops being live and its handler hears it.
TEST_F(CallCancellationTest, CancelledAndCompletedExchangesAreHeardByTheServer) {
  const std::int64_t cancelled =
      mClient->SendRequestEx(JSON(R"({"method":"hold","params":[]})"), mEndings.OnExchangeResult(1),
                             mEndings.OnExchangeError(1), [](std::int64_t) {});
  const std::int64_t completed =
      mClient->SendRequestEx(JSON(R"({"method":"hold","params":[]})"), mEndings.OnExchangeResult(2),
                             mEndings.OnExchangeError(2));
  ASSERT_TRUE(mPusher);
  std::vector<std::int64_t> heard;
  for (const std::int64_t xid : {cancelled, completed}) {
    EXPECT_FALSE(mPusher->IsCancelled(xid));
    mPusher->OnCancelled(xid, [&heard, xid] { heard.push_back(xid); });
  }
  EXPECT_EQ(mServer->CountCallsInProgress(), 2u);

  EXPECT_TRUE(mClient->CancelRequestEx(cancelled));
  EXPECT_EQ(LastSentByClient(),
            Fill(R"({"method":"rpc.cancel","params":[{"xid":$X}]})", "X", cancelled));
  ASSERT_EQ(mEndings.Count(), 1u);
  EXPECT_EQ(mEndings.All()[0].mCode, kErrorRequestCancelled);
  EXPECT_EQ(mEndings.All()[0].mXid, cancelled);

  EXPECT_TRUE(mClient->CompleteRequestEx(completed));
  EXPECT_EQ(LastSentByClient(),
            Fill(R"({"method":"rpc.cancel","params":[{"xid":$X}]})", "X", completed));
  EXPECT_EQ(mEndings.Count(), 1u);
  EXPECT_EQ(heard, (std::vector<std::int64_t>{cancelled, completed}));
  EXPECT_TRUE(mPusher->IsCancelled(cancelled));
  EXPECT_TRUE(mPusher->IsCancelled(completed));
  EXPECT_EQ(mServer->CountCallsInProgress(), 0u);

  // Answers after the cancellation are dropped by the client.
  mPusher->SendResponseExGeneral(cancelled, quilltest::Int(1));
  mPusher->SendResponseExGeneral(completed, quilltest::Int(1));
  EXPECT_EQ(mEndings.Count(), 1u);
}

// Closing the session cancels every call in progress on it, on the closing thread.
TEST_F(CallCancellationTest, SessionCloseCancelsEveryCallInProgress) {
  mClient->SendRequest(JSON(R"({"method":"hold","params":[]})"), {}, {});
  const std::int64_t xid = mClient->SendRequestEx(JSON(R"({"method":"hold","params":[]})"), {}, {});
  int heard = 0;
  mHeld.at(0).OnCancelled([&] { ++heard; });
  mPusher->OnCancelled(xid, [&] { ++heard; });
  const boost::shared_ptr<quillmarshal::Pusher> pusher = mPusher;
  ASSERT_EQ(mTransport->DeliverSessionClose(mServerSide), 0);
  EXPECT_EQ(heard, 2);
  EXPECT_TRUE(mHeld[0].IsCancelled());
  EXPECT_TRUE(pusher->IsCancelled(xid));
  EXPECT_EQ(mServer->CountCallsInProgress(), 0u);
}

// The server handles cancellations itself: one that names nothing pending, or nothing at all,
// changes nothing, and an application handler of that name is never called.
TEST_F(CallCancellationTest, CancellationNotificationsAreTheServersOwn) {
  const auto application = boost::make_shared<quilltest::ScriptedHandler>(true, 1);
  const quilltest::ScopedHandler registration("rpc.cancel", application);
  mClient->SendRequest(JSON(R"({"method":"hold","params":[]})"), {}, {});
  const char* const notices[] = {
      R"({"method":"rpc.cancel","params":[{"id":99999}]})",
      R"({"method":"rpc.cancel","params":[{"xid":"x"}]})",
      R"({"method":"rpc.cancel","params":[]})",
      R"({"method":"rpc.cancel","params":[1,2]})",
      R"({"method":"rpc.cancel"})",
      R"({"method":"rpc.cancel","params":[[]]})",
  };
  for (const char* notice : notices) {
    SCOPED_TRACE(notice);
    EXPECT_EQ(mTransport->DeliverMessageUTF8(mServerSide, notice), 0);
  }
  EXPECT_EQ(application->mNotifications.load(), 0);
  EXPECT_FALSE(mHeld.at(0).IsCancelled());
  EXPECT_EQ(mServer->CountCallsInProgress(), 1u);
}

}  // namespace
