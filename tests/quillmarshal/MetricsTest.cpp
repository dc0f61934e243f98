/*
 * Tests call counts, error counts and latencies, first on the bare histogram and table, then
 * through a served session and a client. The histogram and table tests feed values in directly.
 * The server tests use scripted handlers that keep the responder or pusher they are given, so a
 * call stays open until the test answers, cancels, drops or closes it, and then read the server's
 * snapshot. Latencies come from time the tests advance by hand, so they can be compared to the
 * exact microsecond. Entries are keyed by method name and call kind together.
 */
#include <quillmarshal/Metrics.h>

#include "MethodMetricsTable.h"
#include "support/ScopedHandler.h"
#include "support/ScriptedHandler.h"
#include "support/ServedSession.h"

#include <quillmarshal/ErrorCodes.h>
#include <quillmarshal/RPCClient.h>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using quillmarshal::CallKind;
using quillmarshal::LatencyHistogram;
using quillmarshal::MethodMetrics;
using quillmarshal::Pusher;
using quillmarshal::Responder;
using quilltest::ScopedHandler;
using quilltest::ScriptedHandler;
using std::chrono::microseconds;

// Error code to number of calls. Comparing the whole map also fails on a code nobody expected. In
// the macros its brace lists stand in parentheses, because the preprocessor would otherwise split
// them at their commas.
typedef std::map<std::int32_t, std::uint64_t> Errors;

// Bounds step through 1, 2, 5, 10, 20 and so on, and a bound belongs to its own bucket: 10 stays
// under 10 while 11 moves to 20. Zero shares the first bucket with 1, and anything past 500000000
// lands in an open bucket that reports UINT64_MAX.
TEST(LatencyHistogramTest, BucketsAreLogScaledAndInclusive) {
  const struct {
    std::uint64_t mMicroseconds;
    std::uint64_t mUpperBound;
  } kCases[] = {{0, 1},
                {1, 1},
                {2, 2},
                {3, 5},
                {10, 10},
                {11, 20},
                {499, 500},
                {1000, 1000},
                {1001, 2000},
                {499999999, 500000000},
                {500000000, 500000000},
                {500000001, UINT64_MAX}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mMicroseconds);
    EXPECT_EQ(LatencyHistogram::UpperBound(LatencyHistogram::BucketOf(c.mMicroseconds)),
              c.mUpperBound);
  }
}

TEST(LatencyHistogramTest, QuantilesInterpolateInsideTheirBucketAndStopAtTheMaximum) {
  LatencyHistogram histogram;
  // An empty histogram yields 0 rather than dividing by its zero count.
  EXPECT_EQ(histogram.Quantile(0.5), 0u);
  // 100 latencies: 90 in (100, 200], 9 in (1000, 2000], one of 7000.
  for (int i = 0; i < 90; ++i) histogram.Record(150);
  for (int i = 0; i < 9; ++i) histogram.Record(1500);
  histogram.Record(7000);
  EXPECT_EQ(histogram.mCount, 100u);
  EXPECT_EQ(histogram.mSum, 90u * 150 + 9u * 1500 + 7000);
  // The rank is the quantile times 100, and at least 1. Rank 45 is halfway through the 90 entries
  // of (100, 200], giving 150; rank 1 gives 100 + 100/90, so 101. Rank 95 is the fifth of nine in
  // (1000, 2000], giving 1000 + 5000/9, rounded to 1556. Rank 100 stops at the recorded maximum,
  // 7000, not at its bucket's bound.
  const struct {
    double mQ;
    std::uint64_t mValue;
  } kCases[] = {{0.0, 101}, {0.45, 150}, {0.9, 200}, {0.95, 1556}, {0.99, 2000}, {1.0, 7000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mQ);
    EXPECT_EQ(histogram.Quantile(c.mQ), c.mValue);
  }
  LatencyHistogram fed;  // buckets fed directly, as a snapshot holds them
  // The last bucket has no finite bound, so the maximum serves as its upper end: the first of two
  // entries reads 500000000 + 400000000 / 2 = 700000000, the second the maximum itself.
  fed.mBuckets[LatencyHistogram::kBucketCount - 1] = 2;
  fed.mCount = 2;
  fed.mMax = 900000000;
  EXPECT_EQ(fed.Quantile(0.5), 700000000u);
  EXPECT_EQ(fed.Quantile(0.99), 900000000u);
}

TEST(MethodMetricsTableTest, ConcurrentCallsFindOneEntryPerNameAndKind) {
  quillmarshal::MethodMetricsTable table;
  const std::vector<quillmarshal::WString> names = {u"a", u"b", u"c", u"d"};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&table, &names, t] {
      for (int i = 0; i < 1000; ++i) {
        // The parity of i picks the kind while i + t picks the name, so one thread reaches only
        // four of the eight pairs. Threads t and t + 2 share the same four, which makes them
        // compete for the same entries.
        const CallKind kind = i % 2 ? CallKind::kRequest : CallKind::kExchange;
        quillmarshal::LiveMethodMetrics* entry = table.Find(names[(i + t) % names.size()], kind);
        entry->Begin();
        // One call in ten fails, always with code -1, -11 or -21, since i % 30 is then 0, 10 or
        // 20. So few codes per entry keep the errors out of the shared overflow count, and summing
        // mErrors finds them all: 4 threads times 100.
        entry->End(i % 10 == 0, -(i % 30) - 1, static_cast<std::uint64_t>(i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const quillmarshal::MetricsSnapshot snapshot = table.Snapshot();
  ASSERT_EQ(snapshot.mMethods.size(), 8u);
  std::uint64_t calls = 0, errors = 0, latencies = 0;
  for (const MethodMetrics& method : snapshot.mMethods) {
    calls += method.mCalls;
    latencies += method.mLatency.mCount;
    for (const auto& error : method.mErrors) errors += error.second;
    // Each Begin was paired with an End, so a lost update in either would leave a remainder here.
    EXPECT_EQ(method.mInFlight, 0u);
  }
  EXPECT_EQ(calls, 4000u);
  EXPECT_EQ(latencies, 4000u);
  EXPECT_EQ(errors, 400u);
  // Every thread starts with an exchange at i = 0, so this request entry is never the first one
  // created; its place in front comes from the snapshot's ordering.
  EXPECT_EQ(snapshot.mMethods.front().mName, "a");
  EXPECT_EQ(snapshot.mMethods.front().mKind, CallKind::kRequest);
  EXPECT_NE(snapshot.Find("d", CallKind::kExchange), nullptr);
  EXPECT_EQ(snapshot.Find("e"), nullptr);
}

// Each of the 20 codes occurs once. The first kTrackedErrorCodes get entries of their own and the
// rest only raise mOtherErrors, which bounds the map whatever codes a handler sends.
TEST(MethodMetricsTableTest, CodesPastTheTrackedOnesAreCountedTogether) {
  quillmarshal::MethodMetricsTable table;
  quillmarshal::LiveMethodMetrics* entry = table.Find(u"m", CallKind::kRequest);
  for (std::int32_t code = 1; code <= 20; ++code) {
    entry->Begin();
    entry->End(true, code, 0);
  }
  const MethodMetrics metrics = table.Snapshot().mMethods.at(0);
  EXPECT_EQ(metrics.mErrors.size(), MethodMetrics::kTrackedErrorCodes);
  EXPECT_EQ(metrics.mOtherErrors, 20 - MethodMetrics::kTrackedErrorCodes);
}

// The server counts every call of a registered method, whichever way it ends.
class ServerMetricsTest : public quilltest::ServedSession {
 protected:
  ServerMetricsTest() {
    // Keeping a copy of the responder leaves the request unanswered after the handler returns.
    mLater->mOnRequest = [this](Responder& responder, quillmarshal::Array&) {
      mKept.push_back(responder);
    };
    mStream->mOnExchange = [this](boost::shared_ptr<Pusher> pusher, std::int64_t,
                                  quillmarshal::Array&) { mPusher = pusher; };
  }

  // Returns a copy, because the found entry lives inside the local snapshot. A missing entry reads
  // as all zeros, so tests can check for "no calls" without a null check.
  MethodMetrics Metrics(const char* name, CallKind kind = CallKind::kRequest) {
    const quillmarshal::MetricsSnapshot snapshot = mServer->GetMetrics();
    const MethodMetrics* found = snapshot.Find(name, kind);
    return found ? *found : MethodMetrics();
  }

  std::vector<Responder> mKept;
  boost::shared_ptr<Pusher> mPusher;
  boost::shared_ptr<ScriptedHandler> mLater = boost::make_shared<ScriptedHandler>(false, 0);
  boost::shared_ptr<ScriptedHandler> mStream = boost::make_shared<ScriptedHandler>(false, 0);
  // Declared after the handlers, since members are initialized in order and the registrations need
  // them already built.
  ScopedHandler mLaterRegistration{"later", mLater};
  ScopedHandler mStreamRegistration{"stream", mStream};
};

TEST_F(ServerMetricsTest, RequestsCountTheirEndsAndStayInFlightUntilAnswered) {
  Call(R"({"id":1,"method":"later","params":[]})");
  Call(R"({"id":2,"method":"later","params":[],"rpc.timeout":50})");
  Call(R"({"id":3,"method":"later","params":[]})");
  Call(R"({"id":4,"method":"later","params":[]})");
  Call(R"({"id":5,"method":"nobody","params":[]})");  // not a registered method: not counted
  EXPECT_EQ(Metrics("later").mCalls, 4u);
  EXPECT_EQ(Metrics("later").mInFlight, 4u);

  // Request 1 is answered and request 3 cancelled at 40 microseconds; the responders in mKept
  // follow the order of the calls, so index 0 is id 1.
  Advance(microseconds(40));
  mKept.at(0).SendGeneralResult(quilltest::JSON("{}"));
  Call(R"({"method":"rpc.cancel","params":[{"id":3}]})");
  Advance(std::chrono::milliseconds(50));  // the deadline of 2
  // Lets queued work run before the late answer below, so that the deadline is what ends request
  // 2.
  mSession->DefaultTaskRunner()->RunAll();
  mKept.at(1).SendError(7, u"late");  // the call ended at its deadline already
  mKept.clear();                      // 4 goes unanswered: not an error

  const MethodMetrics later = Metrics("later");
  EXPECT_EQ(later.mCalls, 4u);
  EXPECT_EQ(later.mInFlight, 0u);
  EXPECT_EQ(later.mErrors, (Errors{{quillmarshal::kErrorDeadlineExceeded, 1},
                                   {quillmarshal::kErrorRequestCancelled, 1}}));
  EXPECT_EQ(later.mLatency.mCount, 4u);
  // 40 microseconds plus 50 milliseconds: request 4 was still open when its responder was dropped.
  EXPECT_EQ(later.mLatency.mMax, 50040u);
  EXPECT_EQ(mServer->GetMetrics().Find("nobody"), nullptr);
}

TEST_F(ServerMetricsTest, ExchangesEndWithTheirLastErrorOrTheSessionsEnd) {
  Call(R"({"xid":1,"method":"stream","params":[]})");
  // An error response does not end an exchange. The code is remembered, and the successful
  // response after it does not clear it, so the exchange still counts as failed with 9 when it
  // ends.
  mPusher->SendResponseEx(1, 9, u"first failure");
  mPusher->SendResponseExGeneral(1, quilltest::JSON("{}"));
  EXPECT_EQ(Metrics("stream", CallKind::kExchange).mInFlight, 1u);
  Advance(microseconds(300));
  mPusher->EndExchange(1);
  Call(R"({"xid":2,"method":"stream","params":[]})");
  mPusher->EndExchange(2);
  Call(R"({"xid":3,"method":"stream","params":[]})");
  // Exchange 3 is still open here, so closing the session ends it with kErrorConnectionTerminated.
  // This has to come last, as the calls above need the session.
  mTransport->DeliverSessionClose(mSession);

  const MethodMetrics stream = Metrics("stream", CallKind::kExchange);
  EXPECT_EQ(stream.mCalls, 3u);
  EXPECT_EQ(stream.mInFlight, 0u);
  EXPECT_EQ(stream.mErrors, (Errors{{9, 1}, {quillmarshal::kErrorConnectionTerminated, 1}}));
  EXPECT_EQ(stream.mLatency.mMax, 300u);
  EXPECT_EQ(Metrics("stream").mCalls, 0u);  // the request kind is another entry
}

// Notifications get no reply, so the metrics are where their failures show. The first call throws
// inside the handler, the second has no parameter where one is required, and the third names a
// handler that takes requests, which is counted under the notification kind of "later".
TEST_F(ServerMetricsTest, NotificationsCountTheirHandlersAndTheLibrarysDrops) {
  auto note = boost::make_shared<ScriptedHandler>(true, 1);
  note->mOnNotification = [](quillmarshal::Array&) { throw std::runtime_error("bad"); };
  const ScopedHandler registration("note", note);
  Call(R"({"method":"note","params":[1]})");
  Call(R"({"method":"note","params":[]})");
  Call(R"({"method":"later","params":[]})");
  EXPECT_EQ(
      Metrics("note", CallKind::kNotification).mErrors,
      (Errors{{quillmarshal::kErrorHandlerException, 1}, {quillmarshal::kErrorParameterCount, 1}}));
  EXPECT_EQ(Metrics("later", CallKind::kNotification).mErrors,
            (Errors{{quillmarshal::kErrorUnknownRequest, 1}}));
}

TEST(ClientMetricsTest, RequestsAndExchangesAreTimedFromSendToTheirEnd) {
  const auto session = boost::make_shared<quilltest::TestSession>(3);
  quillmarshal::RPCClient client(session, u"Client");
  const auto send = [&client](const char* text) {
    return client.SendRequest(quilltest::JSON(text), {}, {}, quillmarshal::CallOptions());
  };
  const std::int64_t answered = send(R"({"method":"echo","params":[]})");
  const std::int64_t failed = send(R"({"method":"echo","params":[]})");
  const std::int64_t cancelled = send(R"({"method":"echo","params":[]})");
  send(R"({"method":"echo","params":[]})");
  const std::int64_t xid = client.SendRequestEx(quilltest::JSON(R"({"method":"feed","params":[]})"),
                                                {}, {}, {}, quillmarshal::CallOptions());
  // All five calls were sent before this step, so each one that ends afterwards has a latency of
  // 250.
  session->DefaultTaskRunner()->AdvanceTime(microseconds(250));
  session->DeliverMessageUTF8(quilltest::Fill(R"({"id":$id,"result":1})", "id", answered));
  session->DeliverMessageUTF8(
      quilltest::Fill(R"({"error":{"code":4,"message":"m"},"id":$id})", "id", failed));
  client.CancelRequest(cancelled);
  EXPECT_EQ(client.GetMetrics().Find("echo")->mInFlight, 1u);
  // This error message is the normal end of an exchange: it finishes the call but adds nothing to
  // mErrors, as the empty map below checks.
  session->DeliverMessageUTF8(quilltest::Fill(
      R"({"error":{"code":-10007,"message":"Exchange ended"},"xid":$x})", "x", xid));
  // Ends the fourth echo, the only call still open, with kErrorConnectionTerminated.
  session->DeliverClose();

  const MethodMetrics echo = *client.GetMetrics().Find("echo");
  EXPECT_EQ(echo.mCalls, 4u);
  EXPECT_EQ(echo.mInFlight, 0u);
  EXPECT_EQ(echo.mErrors, (Errors{{4, 1},
                                  {quillmarshal::kErrorConnectionTerminated, 1},
                                  {quillmarshal::kErrorRequestCancelled, 1}}));
  EXPECT_EQ(echo.mLatency.mMax, 250u);
  const MethodMetrics feed = *client.GetMetrics().Find("feed", CallKind::kExchange);
  EXPECT_EQ(feed.mCalls, 1u);
  EXPECT_TRUE(feed.mErrors.empty());
  EXPECT_EQ(feed.mLatency.mCount, 1u);
}

}  // namespace
