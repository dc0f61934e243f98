// The tool's helpers that the end-to-end cases cannot pin down exactly: spec shorthands, the
// reading of PARAMS, the latency histogram's quantiles, the outcomes of AnswerCollector and the
// signal watch of call and exchange, the timer that answers sleep, serve's counters block and
// the text forms of the built-in methods' answers.
#include "AnswerCollector.h"
#include "CounterReport.h"
#include "DelayedTasks.h"
#include "IntrospectionText.h"
#include "JSONText.h"
#include "LatencyHistogram.h"
#include "SignalWatch.h"
#include "ToolSpec.h"
#include "UsageError.h"

#include <quillmarshal/ErrorCodes.h>
#include <quillmarshal/JSON.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quillrpc {
namespace {

using quillmarshal::Variant;
using quillmeasure::LatencyHistogram;

TEST(ToolSpecTest, CompletesShorthands) {
  const struct {
    const char* mSpec;
    const char* mCompleted;
  } kCases[] = {
      {"tcp:7000", "tcp:127.0.0.1:7000"},
      {"tcp::7000", "tcp:127.0.0.1:7000"},
      {"tcp:0.0.0.0:7000", "tcp:0.0.0.0:7000"},
      {"tcp:[::1]:7000", "tcp:[::1]:7000"},
      {"tcp:", "tcp:"},
      {"memory:", "memory:quillrpc"},
      {"memory:x", "memory:x"},
      {"unix:/tmp/x.sock", "unix:/tmp/x.sock"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mSpec);
    EXPECT_EQ(CompleteSpec(c.mSpec), c.mCompleted);
  }
}

TEST(JSONTextTest, ReadsOneArrayOnly) {
  // Accepted texts are compared after being written out again, so the spaces are gone and 1e308
  // shows as 1e+308. Integers must fit in 64 bits, signed or unsigned: 2^64 - 1 and -2^63 are kept
  // digit for digit, while one step beyond either is refused instead of being rounded to a double.
  const struct {
    const char* mText;
    const char* mWritten;  // nullptr: refused
  } kCases[] = {
      {"[]", "[]"},
      {" [1, -2, 2.5, \"x]\\\"\", null, {\"a\": [true]}] \n",
       "[1,-2,2.5,\"x]\\\"\",null,{\"a\":[true]}]"},
      {"[1], \"p\": [2]", nullptr},  // would add a member to the wrapping object
      {"[1]]", nullptr},
      {"[1", nullptr},
      {"{\"a\": 1}", nullptr},
      {"1", nullptr},
      {"", nullptr},
      {"[\xff]", nullptr},  // not UTF-8
      {"[1,]", nullptr},    // strict JSON only
      // Numbers at the edges of what the tree holds, and one past them.
      {"[18446744073709551615, -9223372036854775808, 1e308]",
       "[18446744073709551615,-9223372036854775808,1e+308]"},
      {"[18446744073709551616]", nullptr},
      {"[-9223372036854775809]", nullptr},
      {"[1e400]", nullptr},
      {"[-1e400]", nullptr},
      {"[1e-400]", "[0.0]"},  // an underflow reads as the zero it is
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mText);
    if (c.mWritten == nullptr) {
      EXPECT_THROW(ParseArrayText(c.mText), UsageError);
    } else {
      EXPECT_EQ(ToJSONText(ParseArrayText(c.mText)), c.mWritten);
    }
  }
}

// A refused text is named by its place and the reason, with a short excerpt of it only.
TEST(JSONTextTest, ARefusalNamesThePlaceAndTheReason) {
  // Long enough that a message quoting the whole text would be thousands of bytes; the x stands
  // after the bracket and 5000 spaces, at column 5002.
  const std::string padding(5000, ' ');
  const struct {
    std::string mText;
    const char* mMessage;
  } kCases[] = {
      {"[1, tru, 3]",
       "PARAMS is not one JSON array: at line 1, column 8 (near '[1, tru, 3]'): "
       "Invalid value."},
      {"[1,\n  2 x]", "at line 2, column 5 (near '  2 x]'): Missing a comma or ']'"},
      {"[1] x", "at line 1, column 5 (near '[1] x'): The document root must not be followed"},
      {"{\"a\": 1}", "at line 1, column 1 (near '{\"a\": 1}'): The text must hold one array."},
      {"[\"\xc3\xa9\", 1e400]",
       "at line 1, column 7 (near '[\"\xc3\xa9\", 1e400]'): "
       "Number too big to be stored in double."},
      {"[0, 18446744073709551616]",
       "at line 1, column 5 (near '[0, 1844674407370955...'): The "
       "number 18446744073709551616 does not fit in 64 bits."},
      {"[" + padding + "x" + padding + "]",
       "at line 1, column 5002 (near '...                        x               ...'): "
       "Invalid value."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mText.substr(0, 40));
    try {
      ParseArrayText(c.mText);
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& error) {
      const std::string message = error.what();
      // A search, not a comparison, because the expected texts are fragments: the first one has
      // the leading words, the others start at the place.
      EXPECT_NE(message.find(c.mMessage), std::string::npos) << message;
      EXPECT_LT(message.size(), 200u) << "the message echoes more than an excerpt";
    }
  }
}

TEST(LatencyHistogramTest, QuantilesStayWithinTheBucketPrecision) {
  LatencyHistogram histogram;
  // An empty histogram answers 0 for a quantile.
  EXPECT_EQ(histogram.Quantile(0.5), 0);
  // Records 1000, 2000 and so on up to 100,000,000, so the exact quantile q is simply q * 1e8.
  for (std::uint64_t value = 1; value <= 100000; ++value) histogram.Record(value * 1000);
  EXPECT_EQ(histogram.Count(), 100000u);
  for (double quantile : {0.5, 0.99, 0.999}) {
    SCOPED_TRACE(quantile);
    const double exact = quantile * 100000 * 1000;
    // The error allowed is one part in 128, plus 1000 for the distance between neighbouring
    // samples. For the median of 50,000,000 that is 390,625 + 1000.
    EXPECT_NEAR(histogram.Quantile(quantile), exact, exact / 128 + 1000);
  }
  EXPECT_NEAR(histogram.Quantile(1.0), 1e8, 1e8 / 128);
}

TEST(LatencyHistogramTest, SmallAndHugeValuesKeepTheirOwnBuckets) {
  LatencyHistogram histogram;
  histogram.Record(0);
  histogram.Record(63);
  histogram.Record(UINT64_MAX);
  // With three samples, 0.3 falls on the first, 0.6 on the second and 1.0 on the third. The small
  // ones must come back exactly; the largest, about 1.845e19, may lose some precision to its
  // bucket but must not overflow.
  EXPECT_EQ(histogram.Quantile(0.3), 0);
  EXPECT_EQ(histogram.Quantile(0.6), 63);
  EXPECT_GT(histogram.Quantile(1.0), 1.8e19);
}

// kLong bounds waits that an event should end well before, so its length costs nothing when the
// test passes. kShort is for waits that are meant to run out.
class AnswerCollectorTest : public ::testing::Test {
 protected:
  static Variant Number(std::uint64_t value) { return Variant(new boost::any(value)); }
  static constexpr std::chrono::milliseconds kLong{10000};
  static constexpr std::chrono::milliseconds kShort{50};
};

TEST_F(AnswerCollectorTest, CompletesAtTheWantedCountAndIgnoresLaterAnswers) {
  // The first argument is the number of answers wanted; 0 stands for no fixed number, as the cases
  // below use it.
  AnswerCollector answers(2, false);
  std::thread transport([&answers] {
    for (std::uint64_t i = 0; i < 3; ++i) answers.OnResult(Number(i));
  });
  EXPECT_EQ(answers.Wait(kLong), AnswerCollector::Outcome::kComplete);
  // Joining first makes sure the third answer has been delivered before the count is read;
  // otherwise a count of 2 could just mean it was still on its way.
  transport.join();
  EXPECT_EQ(answers.Answers(), 2u);
}

TEST_F(AnswerCollectorTest, AnErrorAnswerOrTheConnectionsEndDecides) {
  // No number of answers is wanted here, so only the error can end the wait before its time runs
  // out.
  AnswerCollector error(0, false);
  error.OnError(7, u"no");
  EXPECT_EQ(error.Wait(kLong), AnswerCollector::Outcome::kErrorAnswer);

  AnswerCollector terminated(1, false);
  // The error code alone separates a lost connection from an error the server answered with, such
  // as the 7 above.
  terminated.OnError(quillmarshal::kErrorConnectionTerminated, u"RPC connection terminated");
  terminated.OnResult(Number(1));  // too late: the outcome stays
  EXPECT_EQ(terminated.Wait(kLong), AnswerCollector::Outcome::kConnectionLost);
  EXPECT_EQ(terminated.Answers(), 0u);
}

TEST_F(AnswerCollectorTest, SilenceIsATimeoutOnlyWhenAnswersAreMissing) {
  // One answer of two wanted leaves the wait short, so silence is a timeout. The collector below
  // wants no fixed number, and the same silence after the same single answer is the normal end,
  // kQuiet.
  AnswerCollector counted(2, false);
  counted.OnResult(Number(1));
  EXPECT_EQ(counted.Wait(kShort), AnswerCollector::Outcome::kTimedOut);
  EXPECT_EQ(counted.Answers(), 1u);

  AnswerCollector open(0, false);
  open.OnResult(Number(1));
  EXPECT_EQ(open.Wait(kShort), AnswerCollector::Outcome::kQuiet);
}

TEST_F(AnswerCollectorTest, TheServersEndOrASignalWakesTheWaitAndDecides) {
  AnswerCollector ended(3, false);
  // The end comes after one of three answers and decides at once. The result is the same whether
  // Wait begins before or after these calls, since the first decision stays.
  std::thread transport([&ended] {
    ended.OnResult(Number(1));
    ended.OnEnd();
    ended.OnResult(Number(2));  // too late
  });
  EXPECT_EQ(ended.Wait(kLong), AnswerCollector::Outcome::kEnded);
  transport.join();
  EXPECT_EQ(ended.Answers(), 1u);
  // Zero means that no signal decided the outcome.
  EXPECT_EQ(ended.Signal(), 0);

  // Both a second signal and the server's end follow the first signal; neither may replace the
  // outcome or the signal number.
  AnswerCollector interrupted(0, false);
  std::thread watcher([&interrupted] {
    interrupted.OnInterrupted(SIGINT);
    interrupted.OnInterrupted(SIGTERM);  // the first signal stays
    interrupted.OnEnd();
  });
  EXPECT_EQ(interrupted.Wait(kLong), AnswerCollector::Outcome::kInterrupted);
  watcher.join();
  EXPECT_EQ(interrupted.Signal(), SIGINT);

  // The mirror case: one answer was wanted and came, so the outcome is fixed before the signal,
  // which is not even recorded.
  AnswerCollector answered(1, false);
  answered.OnResult(Number(1));
  answered.OnInterrupted(SIGINT);  // the answer came first
  EXPECT_EQ(answered.Wait(kLong), AnswerCollector::Outcome::kComplete);
  EXPECT_EQ(answered.Signal(), 0);
}

// A cancelled task is dropped at once, with what it holds (sleep's copy of the Responder), and
// never runs; a task that has run cannot be cancelled.
TEST(DelayedTasksTest, CancelDropsAWaitingTaskAtOnce) {
  DelayedTasks timer;
  // Its reference count shows from outside whether the timer still holds the task.
  const auto held = std::make_shared<int>(1);
  const std::weak_ptr<int> watched(held);
  bool ran = false;
  // Due in an hour, so it cannot run during the test and has to be cancelled.
  const DelayedTasks::TaskID waiting = timer.Schedule(
      DelayedTasks::Clock::now() + std::chrono::hours(1), [held, &ran] { ran = *held == 1; });
  std::promise<void> done;
  const DelayedTasks::TaskID due =
      timer.Schedule(DelayedTasks::Clock::now(), [&done] { done.set_value(); });
  ASSERT_NE(waiting, due);
  // The future becomes ready from inside the task, so Cancel below may come while the task is just
  // finishing; it must refuse then as well.
  done.get_future().wait();

  EXPECT_FALSE(timer.Cancel(due));
  // Only the waiting task counts; the one that ran is already off the list.
  EXPECT_EQ(timer.Count(), 1u);
  EXPECT_EQ(watched.use_count(), 2);  // the test's and the waiting task's
  EXPECT_TRUE(timer.Cancel(waiting));
  EXPECT_EQ(timer.Count(), 0u);
  // A second Cancel finds nothing, so true is given once per task.
  EXPECT_FALSE(timer.Cancel(waiting));
  EXPECT_FALSE(ran);
  // The copy went with Cancel itself, not when the hour would have been over.
  EXPECT_EQ(watched.use_count(), 1);  // only the test's own reference is left
}

TEST(CounterReportTest, PrintsEveryCounterOnItsOwnLine) {
  // The values set are all different, so a counter printed under another's name would show.
  // Counters left alone print as 0.
  quilltransport::NetworkCounters network;
  network.mSessionsRefused = 3;
  network.mConnectTimeouts = 4;
  network.mTLSHandshakeFailures = 11;
  network.mMemoryPeakBytes = 9;
  network.mBacklogSharePauses = 10;
  quillmarshal::RPCServerCounters server;
  server.mSessionsOpen = 5;
  server.mBusyAnswers = 7;
  server.mOutOfMemory = 8;
  std::istringstream report(CounterReport(network, server));
  std::vector<std::string> lines;
  for (std::string line; std::getline(report, line);) lines.push_back(line);
  // One title, 15 network lines and 10 server lines. The checks below go by position, so adding or
  // moving a counter means changing this number and the indices after it.
  ASSERT_EQ(lines.size(), 26u);
  EXPECT_EQ(lines[0], "quillrpc serve: counters");
  EXPECT_EQ(lines[1], "  network.sessions_open 0");
  EXPECT_EQ(lines[3], "  network.sessions_refused 3");
  EXPECT_EQ(lines[10], "  network.connect_timeouts 4");
  EXPECT_EQ(lines[11], "  network.tls_handshake_failures 11");
  EXPECT_EQ(lines[13], "  network.memory_peak_bytes 9");
  EXPECT_EQ(lines[15], "  network.backlog_share_pauses 10");
  EXPECT_EQ(lines[16], "  server.sessions_open 5");
  EXPECT_EQ(lines[23], "  server.busy_answers 7");
  EXPECT_EQ(lines[25], "  server.out_of_memory 8");
}

TEST(SignalWatchTest, TakesTheFirstSignalOnItsOwnThread) {
  std::promise<std::pair<int, std::thread::id>> taken;
  {
    // The watch has to exist before the raise below, since an unhandled SIGTERM ends the process.
    const SignalWatch watch([&taken](int signal) {
      taken.set_value(std::make_pair(signal, std::this_thread::get_id()));
    });
    ASSERT_EQ(::raise(SIGTERM), 0);
    // Blocks until the handler has run, so the values are complete and the watch is not destroyed
    // before it took the signal.
    const std::pair<int, std::thread::id> signal = taken.get_future().get();
    EXPECT_EQ(signal.first, SIGTERM);
    // The handler runs on a thread of the watch, not inside the raise on this one.
    EXPECT_NE(signal.second, std::this_thread::get_id());
  }
  // A watch that saw no signal stops when destroyed.
  const SignalWatch idle([](int) { ADD_FAILURE() << "no signal was raised"; });
}

// The built-in methods' answers in the shapes the server sends, and in shapes it may send one
// day: what is missing shows as "?" rather than failing the command.
class IntrospectionTextTest : public ::testing::Test {
 protected:
  // The value is wrapped as a member and taken out again, so arrays and objects can be given
  // alike.
  static Variant Answer(const char* json) {
    const Variant wrapped = quillmarshal::ParseJSON("{\"a\":" + std::string(json) + "}");
    return quillcore::GetVariantInObject(wrapped, "a");
  }
};

TEST_F(IntrospectionTextTest, MethodLinesShowKindCountAndTypes) {
  // Types are shown only with a count of 0 or more: -1 and a missing count both leave just name
  // and kind. A request with an empty type list shows "()", and a missing result type or name
  // becomes "?".
  const std::vector<std::string> lines = MethodLines(Answer(R"([
      {"name":"add","kind":"request","params":2,"paramTypes":["number","number"],
       "resultType":"number"},
      {"name":"feed","kind":"exchange","params":-1},
      {"name":"note","kind":"notification"},
      {"kind":"request","params":0,"paramTypes":[]}])"));
  const std::vector<std::string> expected = {
      "add request 2 (number, number) -> number",
      "feed exchange",
      "note notification",
      "? request 0 () -> ?",
  };
  EXPECT_EQ(lines, expected);
  // An answer that is not an array gives no lines instead of an error.
  EXPECT_TRUE(MethodLines(Answer("{}")).empty());
}

TEST_F(IntrospectionTextTest, PingLineTellsServingFromNotServing) {
  // Only the health "serving" counts as serving; "starting" does not. A reason, when there is one,
  // follows after a colon.
  const struct {
    const char* mAnswer;
    const char* mLine;
    bool mServing;
  } kCases[] = {
      {R"({"name":"serve","version":"0.2.0","health":"serving"})", "serve 0.2.0 serving", true},
      {R"({"name":"db","version":"0.2.0","health":"not-serving","reason":"draining"})",
       "db 0.2.0 not-serving: draining", false},
      {R"({"name":"db","version":"0.2.0","health":"starting"})", "db 0.2.0 starting", false},
      {"[]", "? ? ?", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mAnswer);
    // Starts as the opposite of what is expected, so the check fails if PingLine leaves it
    // untouched.
    bool serving = !c.mServing;
    EXPECT_EQ(PingLine(Answer(c.mAnswer), serving), c.mLine);
    EXPECT_EQ(serving, c.mServing);
  }
}

TEST_F(IntrospectionTextTest, StatsTableSumsErrorsAndShowsMilliseconds) {
  // Errors are summed over their codes, 1 + 2 = 3 for echo, and the latencies are divided by 1000
  // for display, so 120 becomes 0.120. The last method has only a name: its missing numbers show
  // as "?", but its errors as 0, the sum of none.
  const std::vector<std::string> lines = StatsTable(Answer(R"({"methods":[
      {"name":"echo","kind":"request","calls":10,"errors":{"-10002":1,"7":2},"inFlight":0,
       "latency":{"count":10,"p50":120,"p90":300,"p99":900,"max":1500}},
      {"name":"a-long-method-name","calls":12345,"errors":{},"inFlight":3,
       "latency":{"p50":2500000,"p99":12000000}},
      {"name":"new"}]})"));
  // The first column is as wide as the longest name, here 18 characters, and the numbers are
  // aligned to the right.
  const std::vector<std::string> expected = {
      "method              calls  errors  in flight    p50 ms     p99 ms",
      "echo                   10       3          0     0.120      0.900",
      "a-long-method-name  12345       0          3  2500.000  12000.000",
      "new                     ?       0          ?         ?          ?",
  };
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace quillrpc
