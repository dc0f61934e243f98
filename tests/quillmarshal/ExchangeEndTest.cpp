/*
 * Checks how an exchange ends when the server finishes it, and what the client sees when an
 * exchange fails before or inside its handler. Each test opens exchanges through the client, lets
 * the server side answer, and compares the recorded endings, the last message sent and the
 * server's count of calls in progress. An exchange opened with a fourth callback has the end
 * marker reported there, while one opened without it receives the marker as an error.
 */
#include "support/CallFixture.h"
#include "support/JSON.h"
#include "support/ScopedHandler.h"
#include "support/ScriptedHandler.h"
#include "support/ValueTrees.h"

#include <quillmarshal/ErrorCodes.h>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using quillmarshal::Array;
using quillmarshal::kErrorExchangeEnded;
using quillmarshal::Pusher;
using quilltest::Fill;
using quilltest::JSON;
using quilltest::ScopedHandler;
using quilltest::ScriptedHandler;

class ExchangeEndTest : public quilltest::CallFixture {};

// The server ends an exchange with its end marker, an ordinary error answer: a client that
// knows it calls the end callback once and drops what follows; the plain form sees the error.
TEST_F(ExchangeEndTest, EndMarkerEndsTheExchangeOnce) {
  std::vector<std::int64_t> ended;
  const std::int64_t tracked = mClient->SendRequestEx(
      JSON(R"({"method":"hold","params":[]})"), mEndings.OnExchangeResult(1),
      mEndings.OnExchangeError(1), [&](std::int64_t xid) { ended.push_back(xid); });
  const std::int64_t plain =
      mClient->SendRequestEx(JSON(R"({"method":"hold","params":[]})"), mEndings.OnExchangeResult(2),
                             mEndings.OnExchangeError(2));
  // Counts cancellation calls for the tracked exchange; it must stay at 0, since an end sent by
  // the server is not a cancellation.
  int heard = 0;
  mPusher->OnCancelled(tracked, [&] { ++heard; });

  mPusher->SendResponseExGeneral(tracked, quilltest::Int(1));
  EXPECT_TRUE(mPusher->EndExchange(tracked));
  EXPECT_EQ(LastSentByServer(),
            Fill(R"({"error":{"code":-10007,"message":"Exchange ended"},"xid":$X})", "X", tracked));
  EXPECT_TRUE(mPusher->IsCancelled(tracked));  // no longer live
  // Both calls come after the end: the result must not reach the client, and the second end must
  // not call the end callback again.
  mPusher->SendResponseExGeneral(tracked, quilltest::Int(2));
  mPusher->EndExchange(tracked);
  EXPECT_EQ(ended, std::vector<std::int64_t>{tracked});
  EXPECT_EQ(heard, 0);  // ended, not cancelled

  // With no end callback, the marker arrives through the error callback as -10007, and the result
  // 3 sent after it is dropped.
  mPusher->EndExchange(plain);
  mPusher->SendResponseExGeneral(plain, quilltest::Int(3));
  // One ending per exchange: result 1 for the tracked one and the end error for the plain one. A
  // late answer getting through would add a key.
  ASSERT_EQ(mEndings.Keys(), (std::vector<int>{1, 2}));
  EXPECT_EQ(mEndings.All()[1].mCode, kErrorExchangeEnded);
  EXPECT_EQ(mEndings.All()[1].mText, "Exchange ended");
  // False because the marker already removed both exchanges from the client, whereas an ordinary
  // error answer leaves one to be completed.
  EXPECT_FALSE(mClient->CompleteRequestEx(tracked));
  EXPECT_FALSE(mClient->CompleteRequestEx(plain));
  EXPECT_EQ(mServer->CountCallsInProgress(), 0u);
}

// Exchanges the library cannot hand to a handler, or whose handler raises: dropped silently by
// default; with the setting, answered as the same request would be, then ended.
TEST_F(ExchangeEndTest, FailedExchangesAreAnsweredWhenTheServerIsSetTo) {
  const auto notifications = boost::make_shared<ScriptedHandler>(true, 0);
  const auto raising = boost::make_shared<ScriptedHandler>(false, 0);
  // Sends one result before throwing, so the failure comes when the exchange is already under way
  // and that result must still be delivered.
  raising->mOnExchange = [](boost::shared_ptr<Pusher> pusher, std::int64_t xid, Array&) {
    pusher->SendResponseExGeneral(xid, quilltest::Int(1));
    throw std::runtime_error("broken");
  };
  const ScopedHandler notificationRegistration("note", notifications);
  const ScopedHandler raisingRegistration("raise", raising);
  struct Case {
    const char* mMessage;
    std::int32_t mCode;
    const char* mText;
  };
  // In order: no handler at all, a handler that only takes notifications, a wrong parameter count,
  // and a handler that throws.
  const Case cases[] = {
      {R"({"method":"nothing","params":[]})", -10002, "Unknown request"},
      {R"({"method":"note","params":[]})", -10002,
       "Handler exists but does not provide a response."},
      {R"({"method":"hold","params":[1]})", -10003, "Expected 0 parameters, got 1"},
      {R"({"method":"raise","params":[]})", -10000, "Got std::exception 'broken'"},
  };
  for (const bool answer : {false, true}) {
    mServer->SetAnswerFailedExchanges(answer);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.mMessage) + (answer ? " answered" : " silent"));
      // The endings are shared by all the cases, so they are emptied before each one.
      mEndings.Clear();
      int ends = 0;
      const std::int64_t xid =
          mClient->SendRequestEx(JSON(c.mMessage), mEndings.OnExchangeResult(1),
                                 mEndings.OnExchangeError(1), [&](std::int64_t) { ++ends; });
      std::vector<std::string> seen;
      for (const quilltest::Ending& ending : mEndings.All()) {
        // The original request as the raw client reports it: still escaped by the server.
        const std::string text =
            ending.mText.substr(0, ending.mText.find(" - Original request: '"));
        seen.push_back(ending.mIsResult ? "result " + ending.mResult
                                        : std::to_string(ending.mCode) + " " + text);
        // The quoted request closes the error text and has the xid as its last member, so for xid
        // 12 the text must end with :12}'.
        const std::string end = ":" + std::to_string(xid) + "}'";
        if (!ending.mIsResult) {
          EXPECT_EQ(ending.mText.substr(ending.mText.size() - end.size()), end);
        }
      }
      std::vector<std::string> expected;
      // The result sent before the throw is expected under both settings.
      if (std::string(c.mMessage).find("raise") != std::string::npos)
        expected.push_back("result 1");
      // Only the failure itself is listed: the end marker that follows goes to the end callback
      // and is counted in ends.
      if (answer) expected.push_back(std::to_string(c.mCode) + " " + c.mText);
      EXPECT_EQ(seen, expected);
      EXPECT_EQ(ends, answer ? 1 : 0);
      if (answer) {
        EXPECT_EQ(
            LastSentByServer(),
            Fill(R"({"error":{"code":-10007,"message":"Exchange ended"},"xid":$X})", "X", xid));
      }
      EXPECT_EQ(mServer->CountCallsInProgress(), 0u);
      // In the silent runs the client is never told of the failure and would keep the exchange
      // open into the next case.
      mClient->CompleteAllRequestEx();
    }
  }
}

}  // namespace
