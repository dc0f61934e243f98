#include "support/CallFixture.h"
#include "support/JSON.h"
#include "support/ValueTrees.h"

#include <quillmarshal/CallOptions.h>
#include <quillmarshal/ErrorCodes.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

using quillmarshal::CallOptions;
using quillmarshal::kErrorConnectionTerminated;
using quillmarshal::kErrorDeadlineExceeded;
using quilltest::Fill;
using quilltest::JSON;
using std::chrono::milliseconds;

class CallDeadlineTest : public quilltest::CallFixture {};

// The request carries the time left; the client ends it at the deadline, once, on its task
// runner; the server's handler sees the time shrink and hears the cancellation at the same
// deadline; the answer given after that is dropped.
TEST_F(CallDeadlineTest, ExpiryEndsTheCallOnBothSides) {
  const std::int64_t id =
      mClient->SendRequest(JSON(R"({"method":"hold","params":[]})"), mEndings.OnResult(1),
                           mEndings.OnError(1), CallOptions{milliseconds(100)});
  EXPECT_EQ(LastSentByClient(),
            Fill(R"({"id":$I,"method":"hold","params":[],"rpc.timeout":100})", "I", id));
  ASSERT_EQ(mHeld.size(), 1u);
  int heard = 0;
  mHeld[0].OnCancelled([&] { ++heard; });
  EXPECT_EQ(mHeld[0].GetTimeLeft(), milliseconds(100));

  PassOnBothSides(milliseconds(99));
  EXPECT_EQ(mEndings.Count(), 0u);
  EXPECT_EQ(mHeld[0].GetTimeLeft(), milliseconds(1));
  EXPECT_FALSE(mHeld[0].IsCancelled());

  PassOnBothSides(milliseconds(1));
  ASSERT_EQ(mEndings.Count(), 1u);
  EXPECT_EQ(mEndings.All()[0].mCode, kErrorDeadlineExceeded);
  EXPECT_EQ(mEndings.All()[0].mText, "RPC deadline exceeded");
  EXPECT_TRUE(mHeld[0].IsCancelled());
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(mHeld[0].GetTimeLeft(), milliseconds(0));
  EXPECT_EQ(mServer->CountCallsInProgress(), 0u);

  mHeld[0].SendGeneralResult(quilltest::Int(1));  // harmless: sent, and dropped by the client
  PassOnBothSides(milliseconds(1000));
  EXPECT_EQ(mEndings.Count(), 1u);
  EXPECT_EQ(heard, 1);
}

// An answer before the deadline ends the call and drops its deadline on both sides.
TEST_F(CallDeadlineTest, AnswerBeforeTheDeadlineDisarmsIt) {
  mClient->SendRequest(JSON(R"({"method":"hold","params":[]})"), mEndings.OnResult(1),
                       mEndings.OnError(1), CallOptions{milliseconds(50)});
  int heard = 0;
  mHeld.at(0).OnCancelled([&] { ++heard; });
  mHeld.at(0).SendGeneralResult(quilltest::Int(7));
  EXPECT_EQ(mClientSide->DefaultTaskRunner()->DelayedCount(), 0u);
  EXPECT_EQ(mServerSide->DefaultTaskRunner()->DelayedCount(), 0u);
  PassOnBothSides(milliseconds(1000));
  ASSERT_EQ(mEndings.Count(), 1u);
  EXPECT_TRUE(mEndings.All()[0].mIsResult);
  EXPECT_EQ(heard, 0);
  EXPECT_FALSE(mHeld.at(0).IsCancelled());
}

// The default deadline reaches every way of sending; a call's own deadline wins over it, and
// a call without either sends nothing new.
TEST_F(CallDeadlineTest, DefaultDeadlineAppliesToEveryKindOfCall) {
  mClient->SendRequest(JSON(R"({"method":"hold","params":[]})"), mEndings.OnResult(1),
                       mEndings.OnError(1));
  EXPECT_EQ(LastSentByClient().find("rpc.timeout"), std::string::npos);
  EXPECT_EQ(mHeld.at(0).GetTimeLeft(), std::nullopt);

  mClient->SetDefaultDeadline(milliseconds(30));
  EXPECT_EQ(mClient->GetDefaultDeadline(), milliseconds(30));
  mClient->SendRequest(JSON(R"({"method":"hold","params":[]})"), mEndings.OnResult(2),
                       mEndings.OnError(2));
  EXPECT_NE(LastSentByClient().find(R"("rpc.timeout":30)"), std::string::npos);
  const std::int64_t xid =
      mClient->SendRequestEx(JSON(R"({"method":"hold","params":[]})"), mEndings.OnExchangeResult(3),
                             mEndings.OnExchangeError(3));
  mClient->SendRequest(JSON(R"({"method":"hold","params":[]})"), mEndings.OnResult(4),
                       mEndings.OnError(4), CallOptions{milliseconds(60)});
  EXPECT_NE(LastSentByClient().find(R"("rpc.timeout":60)"), std::string::npos);

  Pass(*mClientSide, milliseconds(30));
  EXPECT_EQ(mEndings.Keys(), (std::vector<int>{2, 3}));
  EXPECT_EQ(mEndings.All()[1].mCode, kErrorDeadlineExceeded);
  EXPECT_EQ(mEndings.All()[1].mXid, xid);
  // The exchange is over: its later answers are dropped.
  mPusher->SendResponseExGeneral(xid, quilltest::Int(1));
  Pass(*mClientSide, milliseconds(30));
  EXPECT_EQ(mEndings.Keys(), (std::vector<int>{2, 3, 4}));

  mClient->SetDefaultDeadline(std::nullopt);
  mClient->SendRequest(JSON(R"({"method":"hold","params":[]})"), {}, {});
  EXPECT_EQ(LastSentByClient().find("rpc.timeout"), std::string::npos);
}

// A deadline of zero or less expires as soon as the runner gets to it, never inside the send.
TEST_F(CallDeadlineTest, DeadlineOfZeroExpiresOnTheRunner) {
  mClient->SendRequest(JSON(R"({"method":"hold","params":[]})"), mEndings.OnResult(1),
                       mEndings.OnError(1), CallOptions{milliseconds(-5)});
  EXPECT_NE(LastSentByClient().find(R"("rpc.timeout":0)"), std::string::npos);
  EXPECT_EQ(mEndings.Count(), 0u);
  mClientSide->DefaultTaskRunner()->RunAll();
  ASSERT_EQ(mEndings.Count(), 1u);
  EXPECT_EQ(mEndings.All()[0].mCode, kErrorDeadlineExceeded);
}

// The server reads "rpc.timeout" leniently: what is not an integer is no deadline, a negative
// value is no time left, and a huge one is capped rather than overflowing the clock.
TEST_F(CallDeadlineTest, ServerReadsTheTimeLeftLeniently) {
  struct Case {
    const char* mTimeout;
    std::optional<milliseconds> mTimeLeft;
  };
  const Case cases[] = {
      {R"("10")", std::nullopt},   {"1.5", std::nullopt},
      {"null", std::nullopt},      {"-3", milliseconds(0)},
      {"+300", milliseconds(300)}, {"18446744073709551615", milliseconds(2147483647)},
  };
  std::int64_t id = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mTimeout);
    mHeld.clear();
    ASSERT_EQ(
        mTransport->DeliverMessageUTF8(
            mServerSide, Fill(R"({"id":$I,"method":"hold","params":[],"rpc.timeout":)", "I", ++id) +
                             c.mTimeout + "}"),
        0);
    ASSERT_EQ(mHeld.size(), 1u);
    EXPECT_EQ(mHeld[0].GetTimeLeft(), c.mTimeLeft);
  }
}

// An exchange sent with an end callback ends with the connection, like a request; one sent
// through the plain form stays pending, as it always has.
TEST_F(CallDeadlineTest, ConnectionEndEndsTrackedExchangesOnly) {
  mClient->SendRequestEx(JSON(R"({"method":"hold","params":[]})"), mEndings.OnExchangeResult(1),
                         mEndings.OnExchangeError(1));
  mClient->SendRequestEx(JSON(R"({"method":"hold","params":[]})"), mEndings.OnExchangeResult(2),
                         mEndings.OnExchangeError(2), [&](std::int64_t) { FAIL(); });
  mClient->SendRequest(JSON(R"({"method":"hold","params":[]})"), mEndings.OnResult(3),
                       mEndings.OnError(3));
  mClient->ClearRequest();  // requests only
  mClientSide->DefaultTaskRunner()->RunAll();
  EXPECT_EQ(mEndings.Keys(), (std::vector<int>{3}));

  EXPECT_EQ(mClientSide->DeliverClose(), 0);
  ASSERT_EQ(mEndings.Keys(), (std::vector<int>{3, 2}));
  EXPECT_EQ(mEndings.All()[1].mCode, kErrorConnectionTerminated);
  EXPECT_TRUE(mClient->CompleteRequestEx(mHeldExchanges.at(0)));
  EXPECT_FALSE(mClient->CompleteRequestEx(mHeldExchanges.at(1)));
}

}  // namespace
