/*
 * Drives a reconnecting RPC client through connects, drops, refusals and shutdown, for the most
 * part with a scripted connector and a clock that the tests move by hand. A test queues its
 * outcomes, calls Start, waits until a given number of listener lines has been recorded, and then
 * lets the retry delay pass. That order matters because attempts run on another thread than the
 * test: a line that has arrived is the sign that the client has reached the expected state. The
 * last test replaces the script with a server on a real Unix socket that is torn down and brought
 * back.
 */
#include <quillmarshal/ReconnectingClient.h>

#include "ValueReading.h"
#include "support/Deadline.h"
#include "support/Endings.h"
#include "support/Endpoints.h"
#include "support/Events.h"
#include "support/Gate.h"
#include "support/JSON.h"
#include "support/ScopedHandler.h"
#include "support/TestTransport.h"

#include <quillmarshal/ErrorCodes.h>
#include <quillmarshal/RPCClient.h>
#include <quillmarshal/RPCError.h>
#include <quillmarshal/RPCServer.h>
#include <quillmarshal/ReconnectOptions.h>
#include <quillmarshal/TypedClient.h>
#include <quillmarshal/TypedServer.h>

#include <quilltransport/Network.h>
#include <quilltransport/Session.h>
#include <quilltransport/TransportFailure.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillmarshal {
namespace {

using quilltest::Events;
using quilltest::kDeadline;
using quilltest::TestSession;
using quilltest::TestTaskRunner;
using quilltest::TestTransporter;
using std::chrono::milliseconds;

// One listener call as a line: "connecting", "ready", "lost 2 200ms: REASON", "given-up 3: ...".
std::string Described(const ConnectionEvent& event) {
  switch (event.mState) {
    case ConnectionState::kConnecting:
      return "connecting";
    case ConnectionState::kReady:
      return "ready";
    case ConnectionState::kLost:
      return "lost " + std::to_string(event.mFailures) + " " +
             std::to_string(event.mRetryDelay.count()) + "ms: " + event.mReason;
    case ConnectionState::kGivenUp:
      return "given-up " + std::to_string(event.mFailures) + ": " + event.mReason;
  }
  // Reached only when mState holds a value that none of the cases above names.
  return "unknown";
}

// The client over scripted connects: each attempt takes the next outcome (a session, a failure
// text, or an empty session), and fails with kRefused when none is left. Delays and the RPC
// deadlines run on one TestTaskRunner, whose clock the tests move.
class ReconnectingClientTest : public ::testing::Test {
 protected:
  static constexpr const char* kRefused = "cannot connect to test: Connection refused";

  // Connect looks at mFailure first, so a failure text wins over a session. With both empty the
  // connector returns an empty session, which the client reports as "the connector returned no
  // session".
  struct Outcome {
    boost::shared_ptr<TestSession> mSession;
    std::string mFailure;  // thrown as a TransportFailure when not empty
  };

  // The client has to go first, and explicitly: its callbacks use this fixture, and left to the
  // implicit order mMutex and mOutcomes, declared after mClient, would be destroyed while an
  // attempt could still be using them. RunAll then runs what is left on the runner while the other
  // members still exist.
  ~ReconnectingClientTest() override {
    mClient.reset();
    mRunner->RunAll();
  }

  // First delay 100 ms, cap 1 s, no spread unless a test asks for it.
  static ReconnectOptions Options() {
    ReconnectOptions options;
    options.mFirstDelay = milliseconds(100);
    options.mMaxDelay = milliseconds(1000);
    // 0.5 is the middle of the spread, so delays come out exact: with a spread of 20 %, 0.0 turns
    // 100 ms into 80, 1.0 into 120, and 0.5 leaves 100.
    options.mRandom = [] { return 0.5; };
    return options;
  }

  void Start(const ReconnectOptions& options = Options()) {
    // The first attempt begins without further prompting, so outcomes, mStateKey and
    // mBeforeConnect must be in place by now. Both lambdas hold `this`, and the listener reads
    // mStateKey anew at each event.
    mClient = std::make_unique<ReconnectingClient>(
        [this] { return Connect(); }, mRunner, u"reconnect-test", options,
        [this](const ConnectionEvent& event) { mEvents.Add(mStateKey, Described(event)); });
  }

  // A session whose RPCClient runs its deadlines on the test's runner.
  boost::shared_ptr<TestSession> Script(std::uint64_t id) {
    auto session = boost::make_shared<TestSession>(id);
    session->SetTransporter(boost::make_shared<TestTransporter>(mRunner));
    // The queue and the caller share one session object, so a test can close it or feed it
    // messages after the client has taken it.
    Script(Outcome{session, std::string()});
    return session;
  }
  void Script(const Outcome& outcome) {
    // Attempts take from this queue on another thread, hence the lock here as well as in Connect.
    const std::lock_guard<std::mutex> lock(mMutex);
    mOutcomes.push_back(outcome);
  }

  // The listener's calls once there are `count` of them (all there are at the deadline).
  std::vector<std::string> States(std::size_t count) {
    // The result of the wait is not checked: if lines are missing, the list comes back short and
    // the caller's comparison fails. Callers may use back() because after "lost" or "ready" the
    // client stays quiet until the test moves the clock or closes the session.
    mEvents.WaitForCount(mStateKey, count);
    return mEvents.Values(mStateKey);
  }

  // Lets the waiting delay pass, checking on the test clock that it is exactly `delay`.
  void PassDelay(milliseconds delay) {
    // AdvanceTime returns how many delayed tasks came due. For 100 ms the first step of 99 must
    // release none and the last millisecond exactly one, which RunAll then runs. Wait for the
    // "lost" line before calling this, or the delay may not be posted yet.
    EXPECT_EQ(mRunner->AdvanceTime(delay - milliseconds(1)), 0U);
    EXPECT_EQ(mRunner->AdvanceTime(milliseconds(1)), 1U);
    mRunner->RunAll();
  }

  std::size_t Attempts() {
    const std::lock_guard<std::mutex> lock(mMutex);
    return mAttempts;
  }

  const boost::shared_ptr<TestTaskRunner> mRunner = boost::make_shared<TestTaskRunner>();
  Events mEvents;
  std::string mStateKey = "state";       // set before Start: the key the listener records under
  std::function<void()> mBeforeConnect;  // set before Start; runs in every attempt
  std::unique_ptr<ReconnectingClient> mClient;

 private:
  boost::shared_ptr<quilltransport::Session> Connect() {
    // Runs before the lock is taken, so a hook that blocks does not hold up Attempts or Script on
    // the test's thread.
    if (mBeforeConnect) mBeforeConnect();
    Outcome outcome{nullptr, kRefused};
    {
      const std::lock_guard<std::mutex> lock(mMutex);
      ++mAttempts;
      if (!mOutcomes.empty()) {
        outcome = mOutcomes.front();
        mOutcomes.pop_front();
      }
    }
    // Thrown after the lock is released. The text turns up again as the reason in the listener's
    // "lost" or "given-up" line.
    if (!outcome.mFailure.empty()) throw quilltransport::TransportFailure(outcome.mFailure);
    return outcome.mSession;
  }

  std::mutex mMutex;
  std::deque<Outcome> mOutcomes;  // guarded by mMutex
  std::size_t mAttempts = 0;      // guarded by mMutex
};

// A dropped session is not a failed attempt: the line says 0 failures and carries the first delay,
// 100 ms. The second session is taken from the queue only after that delay has passed.
TEST_F(ReconnectingClientTest, StatesFollowConnectDropAndReconnect) {
  const auto first = Script(1);
  const auto second = Script(2);
  Start();
  ASSERT_EQ(States(2), (std::vector<std::string>{"connecting", "ready"}));
  ASSERT_TRUE(mClient->GetClient());
  EXPECT_EQ(mClient->GetClient()->GetSession(), first);

  first->DeliverClose();
  EXPECT_FALSE(mClient->GetClient());  // at once, before the listener hears of it
  ASSERT_EQ(States(3).back(), "lost 0 100ms: the session with test:1 closed");
  PassDelay(milliseconds(100));
  ASSERT_EQ(States(5), (std::vector<std::string>{"connecting", "ready",
                                                 "lost 0 100ms: the session with test:1 closed",
                                                 "connecting", "ready"}));
  ASSERT_TRUE(mClient->GetClient());
  EXPECT_EQ(mClient->GetClient()->GetSession(), second);
}

// With a limit of 3 there are only two waits, 100 and 200 ms, because the third failure ends in
// "given-up" instead of another delay. Three attempts with two lines each make the six lines
// expected.
TEST_F(ReconnectingClientTest, GivesUpAfterTheLimitWithEachAttemptsReason) {
  Script(Outcome{nullptr, "cannot connect to unix:/x: No such file or directory"});
  Script(Outcome{nullptr, std::string()});  // an empty session fails the attempt too
  Script(Outcome{nullptr, kRefused});
  ReconnectOptions options = Options();
  options.mGiveUpAfter = 3;
  Start(options);
  ASSERT_EQ(States(2).size(), 2U);
  PassDelay(milliseconds(100));
  ASSERT_EQ(States(4).size(), 4U);
  PassDelay(milliseconds(200));
  EXPECT_EQ(States(6),
            (std::vector<std::string>{
                "connecting", "lost 1 100ms: cannot connect to unix:/x: No such file or directory",
                "connecting", "lost 2 200ms: the connector returned no session", "connecting",
                "given-up 3: " + std::string(kRefused)}));
  // No delay is pending any more, so moving the clock further could not start a fourth attempt.
  EXPECT_EQ(mRunner->DelayedCount(), 0U);
  EXPECT_EQ(Attempts(), 3U);
  EXPECT_FALSE(mClient->GetClient());
}

// Without a way to wait, the client gives up after the first failure, though the options set no
// limit here. The reason joins the connect failure and the runner's refusal with a semicolon, so
// neither cause is lost.
TEST_F(ReconnectingClientTest, GivesUpWhenTheRunnerCannotWait) {
  mRunner->SetRefuseDelayed(true);
  Start();
  EXPECT_EQ(States(2), (std::vector<std::string>{"connecting",
                                                 "given-up 1: " + std::string(kRefused) +
                                                     "; cannot wait for the next attempt: the task "
                                                     "runner runs no delayed tasks"}));
}

TEST_F(ReconnectingClientTest, DelaysDoubleUpToTheCapAndRestartAfterAConnect) {
  const std::vector<long> delays = {100, 200, 400, 800, 1000, 1000};
  // The six refusals have to be queued ahead of the sessions, since attempts take outcomes from
  // the front.
  for (std::size_t i = 0; i < delays.size(); ++i) Script(Outcome{nullptr, kRefused});
  const auto first = Script(1);
  Script(2);
  Start();
  for (std::size_t i = 0; i < delays.size(); ++i) {
    SCOPED_TRACE(i);
    // Each failed attempt adds "connecting" and "lost", so attempt i (from 0) ends at 2 * i + 2
    // lines. For i = 4 doubling would give 1600 ms, which the cap turns into 1000.
    ASSERT_EQ(States(2 * i + 2).back(), "lost " + std::to_string(i + 1) + " " +
                                            std::to_string(delays[i]) + "ms: " + kRefused);
    PassDelay(milliseconds(delays[i]));
  }
  ASSERT_EQ(States(2 * delays.size() + 2).back(), "ready");

  first->DeliverClose();
  // The successful connect has reset both the failure count and the delay: 0 failures and 100 ms
  // again, after waits of 1000.
  EXPECT_EQ(States(2 * delays.size() + 3).back(), "lost 0 100ms: the session with test:1 closed");
  PassDelay(milliseconds(100));
  EXPECT_EQ(States(2 * delays.size() + 5).back(), "ready");
}

TEST_F(ReconnectingClientTest, JitterSpreadsEachDelayWithinItsBounds) {
  // Delays of 100, 200, 300 (the cap), 300 ms spread by +-20 %.
  const struct {
    const char* mName;
    double mRandom;
    std::vector<long> mDelays;
  } kCases[] = {
      {"Lowest", 0.0, {80, 160, 240, 240}},
      {"Highest", 1.0, {120, 240, 360, 360}},
      {"Quarter", 0.25, {90, 180, 270, 270}},
      {"PastOneCountsAsOne", 7.0, {120, 240, 360, 360}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    ReconnectOptions options = Options();
    options.mMaxDelay = milliseconds(300);
    options.mRandom = [r = c.mRandom] { return r; };
    // A key of its own lets each case count its lines from zero, although all cases record into
    // the same mEvents.
    mStateKey = c.mName;
    Start(options);
    for (std::size_t i = 0; i < c.mDelays.size(); ++i) {
      ASSERT_EQ(States(2 * i + 2).back(), "lost " + std::to_string(i + 1) + " " +
                                              std::to_string(c.mDelays[i]) + "ms: " + kRefused);
      PassDelay(milliseconds(c.mDelays[i]));
    }
    // Ends this case's client before the next round changes mStateKey, which its listener reads.
    mClient.reset();
  }
}

TEST_F(ReconnectingClientTest, OwnGeneratorKeepsTheJitterWithinItsBounds) {
  ReconnectOptions options = Options();
  // With no function given the client draws its own numbers, so the test can check only the range
  // of each delay, not its value.
  options.mRandom = nullptr;
  options.mMaxDelay = milliseconds(400);
  Start(options);
  const std::vector<long> delays = {100, 200, 400, 400, 400, 400, 400, 400};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    mEvents.WaitForCount("state", 2 * i + 2);
    // One failure leaves exactly one wait pending, whatever its length.
    ASSERT_EQ(mRunner->DelayedCount(), 1U);
    // The whole range of the jitter lets it pass, no less.
    ASSERT_EQ(mRunner->AdvanceTime(milliseconds(delays[i] * 8 / 10 - 1)), 0U);
    // Together the two steps make 1.2 times the delay. For 100 ms they are 79, just below the
    // shortest wait of 80, and 41, which reaches the longest at 120.
    ASSERT_EQ(mRunner->AdvanceTime(milliseconds(delays[i] * 4 / 10 + 1)), 1U);
    mRunner->RunAll();
  }
}

TEST_F(ReconnectingClientTest, PendingCallsOfADroppedSessionEndOnceAndAreNotResent) {
  const auto first = Script(1);
  const auto second = Script(2);
  Start();
  ASSERT_EQ(States(2).back(), "ready");
  boost::shared_ptr<RPCClient> old = mClient->GetClient();
  quilltest::Endings endings;
  std::vector<std::int64_t> ids;
  for (int key = 1; key <= 2; ++key) {
    // A fresh message for each call, because SendRequest writes the request's id into it; that is
    // where the id is read from two lines further down.
    const Variant message = quilltest::JSON(R"({"method":"m","params":[]})");
    old->SendRequest(message, endings.OnResult(key), endings.OnError(key));
    ids.push_back(GetIntegerMember(message, "id"));
  }
  std::future<std::int64_t> typed = CallFuture<std::int64_t>(*old, "m");
  // Two raw requests and the typed one are now waiting for answers.
  ASSERT_EQ(first->SentCount(), 3U);

  first->DeliverClose();
  // Checked without waiting: the pending calls end inside DeliverClose itself.
  ASSERT_EQ(endings.Count(), 2U);
  for (const quilltest::Ending& ending : endings.All()) {
    EXPECT_EQ(ending.mCode, kErrorConnectionTerminated);
    EXPECT_EQ(ending.mText, "RPC connection terminated");
  }
  try {
    typed.get();
    ADD_FAILURE() << "the typed call has a result";
  } catch (const RPCError& error) {
    EXPECT_EQ(error.GetCode(), kErrorConnectionTerminated);
  }

  ASSERT_EQ(States(3).back(), "lost 0 100ms: the session with test:1 closed");
  PassDelay(milliseconds(100));
  ASSERT_EQ(States(5).back(), "ready");
  EXPECT_EQ(second->SentCount(), 0U);
  // The new client knows nothing of the old calls, and the old one ends none of them again.
  for (const std::int64_t id : ids) {
    // Answers with the old ids arrive on the new session. Were they matched to the old calls, the
    // count of endings would rise above 2.
    second->DeliverMessageUTF8(R"({"id":)" + std::to_string(id) + R"(,"result":1})");
  }
  // Releasing the last reference to the old client and draining the runner brings out any late
  // ending before the final count.
  old.reset();
  mRunner->RunAll();
  EXPECT_EQ(endings.Count(), 2U);
}

TEST_F(ReconnectingClientTest, DefaultDeadlineAndPushHandlersServeTheNextSession) {
  // Declared before the handler that refers to it, so it outlives the registration.
  Events pushes;
  const quilltest::ScopedHandler push(
      "reconnect.tick", MakeNotificationHandler("reconnect.tick", [&pushes](std::int64_t n) {
        pushes.Add("tick", std::to_string(n));
      }));
  const auto first = Script(1);
  const auto second = Script(2);
  Start();
  ASSERT_EQ(States(2).back(), "ready");
  // Set once on the reconnecting client, the deadline reaches the current RPCClient at once and is
  // expected on the one made after the drop too.
  mClient->SetDefaultDeadline(milliseconds(250));
  EXPECT_EQ(mClient->GetClient()->GetDefaultDeadline(), milliseconds(250));

  first->DeliverClose();
  ASSERT_EQ(States(3).back(), "lost 0 100ms: the session with test:1 closed");
  PassDelay(milliseconds(100));
  ASSERT_EQ(States(5).back(), "ready");
  const boost::shared_ptr<RPCClient> client = mClient->GetClient();
  ASSERT_TRUE(client);
  EXPECT_EQ(mClient->GetDefaultDeadline(), milliseconds(250));

  std::future<std::int64_t> call = CallFuture<std::int64_t>(*client, "m");
  ASSERT_EQ(second->SentCount(), 1U);
  // The default deadline travels with the request as "rpc.timeout", and also runs locally:
  // advancing the clock by 250 ms releases the one task that ends the call.
  EXPECT_NE(second->SentText(0).find(R"("rpc.timeout":250)"), std::string::npos);
  EXPECT_EQ(mRunner->AdvanceTime(milliseconds(250)), 1U);
  mRunner->RunAll();
  try {
    call.get();
    ADD_FAILURE() << "the call has a result";
  } catch (const RPCError& error) {
    EXPECT_EQ(error.GetCode(), kErrorDeadlineExceeded);
  }

  // The handler was registered by method name before either session existed, so a push on the
  // second session finds it with no new registration.
  second->DeliverMessageUTF8(R"({"method":"reconnect.tick","params":[7],"push":true})");
  ASSERT_TRUE(pushes.WaitForCount("tick", 1));
  EXPECT_EQ(pushes.Values("tick"), std::vector<std::string>{"7"});
}

TEST_F(ReconnectingClientTest, StopWaitsForTheAttemptAndClosesTheSessionItBrings) {
  quilltest::Gate entered;
  quilltest::Gate release;
  // Holds the attempt inside the connector until the test opens `release`. The gates are locals
  // captured by reference, so the client has to be finished before they leave scope.
  mBeforeConnect = [&] {
    entered.Open();
    release.Wait();
  };
  const auto session = Script(1);
  Start();
  ASSERT_TRUE(entered.Wait());
  // Stop blocks until the running attempt is over, and this thread is the one that lets the
  // attempt go on, so calling Stop here directly would deadlock.
  std::future<void> stopped = std::async(std::launch::async, [this] { mClient->Stop(); });
  EXPECT_EQ(stopped.wait_for(milliseconds(0)), std::future_status::timeout);  // the attempt runs
  release.Open();
  ASSERT_EQ(stopped.wait_for(kDeadline), std::future_status::ready);
  // Stop may have begun before or after the session arrived: closed either way, and the client
  // holds nothing and says nothing more.
  EXPECT_TRUE(session->IsDisconnected());
  EXPECT_EQ(session->DisconnectCount(), 1);
  EXPECT_FALSE(mClient->GetClient());
  // The number of lines is not fixed, as "ready" may or may not have been heard before Stop took
  // effect. What counts is that destroying the client adds none.
  const std::size_t heard = mEvents.Count("state");
  EXPECT_EQ(mEvents.Values("state").front(), "connecting");
  mClient.reset();
  EXPECT_EQ(mEvents.Count("state"), heard);
  EXPECT_EQ(Attempts(), 1U);
}

TEST(ReconnectingClientNetworkTest, ServerThatGoesAwayAndComesBackIsReconnected) {
  const quilltest::ScopedHandler echo("reconnect.echo",
                                      MakeMethodHandler([](std::int64_t n) { return n; }));
  const std::string spec = "unix:" + quilltest::FreshSocketPath("reconnect");
  // Builds network and server anew on the same socket path, which is what lets the client find the
  // server again after the restart.
  auto serve = [&spec](boost::shared_ptr<quilltransport::Network>& network,
                       std::unique_ptr<RPCServer>& server) {
    network = quilltransport::Network::Create();
    server = std::make_unique<RPCServer>(network->Listen(spec), u"reconnect-server");
  };
  boost::shared_ptr<quilltransport::Network> serverNetwork;
  std::unique_ptr<RPCServer> server;
  serve(serverNetwork, server);

  Events events;
  ReconnectOptions options;
  // Without jitter the first delay is exactly 5 ms, as the check on the "lost" line at the end
  // requires.
  options.mJitter = 0.0;
  options.mFirstDelay = milliseconds(5);
  options.mMaxDelay = milliseconds(50);
  const auto clientNetwork = quilltransport::Network::Create();
  {
    ReconnectingClient client(clientNetwork, spec, u"reconnect-client", options,
                              [&events, &spec](const ConnectionEvent& event) {
                                events.Add("state", Described(event));
                                // Counted under keys of their own, because the number of refused
                                // attempts while the server is away depends on timing.
                                if (event.mState == ConnectionState::kReady) events.Add("ready");
                                // Compares only the start of the reason; the rest of the text is
                                // left open.
                                if (event.mReason.rfind("cannot connect to " + spec, 0) == 0) {
                                  events.Add("refused");
                                }
                              });
    const auto call = [&client](std::int64_t n) {
      const boost::shared_ptr<RPCClient> rpc = client.GetClient();
      // With no session up, -1 makes the caller's comparison fail instead of dereferencing an
      // empty pointer.
      if (!rpc) return std::int64_t{-1};
      return CallSync<std::int64_t>(*rpc, "reconnect.echo", kDeadline, n);
    };
    ASSERT_TRUE(events.WaitForCount("ready", 1));
    EXPECT_EQ(call(5), 5);

    server.reset();
    serverNetwork.reset();  // closes the listening socket and every session
    // A refused attempt proves that the client has noticed the drop and that nothing listens on
    // the path, so GetClient stays empty until serve runs again.
    ASSERT_TRUE(events.WaitForCount("refused", 1));
    EXPECT_FALSE(client.GetClient());

    serve(serverNetwork, server);
    ASSERT_TRUE(events.WaitForCount("ready", 2));
    EXPECT_EQ(call(6), 6);
    const std::vector<std::string> states = events.Values("state");
    // Index 2 follows the first "connecting" and "ready", so it is the drop itself, before any
    // refused attempt.
    EXPECT_EQ(states.at(2).rfind("lost 0 5ms: the session with", 0), 0U) << states.at(2);
  }
  server.reset();
  serverNetwork.reset();
}

}  // namespace
}  // namespace quillmarshal
