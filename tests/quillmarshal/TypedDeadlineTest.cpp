// Deadlines, cancellation and the end of exchanges through the typed layer: what the client's
// callbacks hear, and what the server's Reply and Stream see. Both clocks are the test's: the
// client's and the server's task runners move only when a test advances them.

#include "ValueReading.h"
#include "support/Eventually.h"
#include "support/JSON.h"
#include "support/JoinedSessions.h"
#include "support/TestTransport.h"

#include <quillmarshal/CallOptions.h>
#include <quillmarshal/ErrorCodes.h>
#include <quillmarshal/MessageRegistrar.h>
#include <quillmarshal/RPCClient.h>
#include <quillmarshal/RPCError.h>
#include <quillmarshal/RPCServer.h>
#include <quillmarshal/TypedClient.h>
#include <quillmarshal/TypedServer.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace quillmarshal {
namespace {

using std::chrono::milliseconds;
using Lines = std::vector<std::string>;

// The deadline case of the subscription test rests on this period: its deadline is one period plus
// 5 ms, 15 ms, so the tick at 10 ms arrives and the one due at 20 ms does not.
constexpr milliseconds kTickPeriod(10);

// Writes the code, a space and the message, for example "-10006 Request cancelled", so that a test
// can compare a whole failure as one string.
std::string Described(const RPCError& error) {
  return std::to_string(error.GetCode()) + " " + error.GetMessage();
}

// A typed client and an RPCServer joined by the test transport (delivery on the sending
// thread). The server's methods keep what they are given: "hold" its Reply, "watch" its
// Stream, "ticker" its Stream, which it answers with 1, 2, ... every kTickPeriod of the
// server's clock while the exchange is live; cancelled, the ticker drops its waiting tick. The
// client's callbacks write "<tag> <what>" lines to mSeen.
class TypedDeadlineTest : public ::testing::Test, protected quilltest::JoinedSessions {
 protected:
  // The member initializers have built the server and the client by the time this body runs, so
  // the server is there to hear the session start. The handlers capture this fixture and go into a
  // process-wide registry, which is why the destructor has to take them out again.
  TypedDeadlineTest() {
    EXPECT_EQ(mTransport->DeliverSessionStart(mServerSide), 0);
    // The handler returns without answering and keeps a copy of the Reply, so the call stays open
    // until the test answers it or something ends it.
    RegisterMethod("hold", [this](Reply<std::string> reply) { mReplies.push_back(reply); });
    RegisterMethod("watch", [this](Stream<int> items) { mStreams.push_back(items); });
    RegisterMethod("ticker", [this](Stream<int> ticks) {
      // The copy lets a test end the stream from outside the handler.
      mTicker.emplace(ticks);
      ticks.OnCancelled([this] {
        mTickerCancelled = true;
        // mTickTask is read when the cancellation comes, not when the callback is set, so this
        // drops whichever tick is waiting at that moment.
        ServerRunner().CancelDelayed(mTickTask);
      });
      Tick(ticks, 1);
    });
  }
  // Client and server go first, then both runners are drained while the fixture's members still
  // exist, because queued callbacks may write to them. The methods are unregistered last; left in
  // the registry, they would keep a pointer to a destroyed fixture for the next test.
  ~TypedDeadlineTest() override {
    mClient.reset();
    mServer.reset();
    ClientRunner().RunAll();
    ServerRunner().RunAll();
    for (const char* name : {"hold", "watch", "ticker"}) {
      MessageRegistrar::Instance()->UnRegister(name);
    }
  }

  // Posts one tick, which sends n and posts the next with n + 1, so one task at most is waiting
  // and mTickTask names it. The stream is captured by value, since the task runs long after the
  // caller's reference is gone.
  void Tick(const Stream<int>& ticks, int n) {
    mTickTask = ServerRunner().PostAfter(
        [this, ticks, n] {
          // This is what stops the chain after the server's own End(): OnCancelled does not run
          // then, so the waiting tick is not dropped and has to find out here that the stream is
          // over.
          if (ticks.IsCancelled()) return;
          ticks.Send(n);
          Tick(ticks, n + 1);
        },
        kTickPeriod);
  }

  // The runners belong to the two sessions and not to the RPCClient or RPCServer, so a clock can
  // still be moved after mClient or mServer has been reset.
  quilltest::TestTaskRunner& ClientRunner() { return *mClientSide->DefaultTaskRunner(); }
  quilltest::TestTaskRunner& ServerRunner() { return *mServerSide->DefaultTaskRunner(); }

  // Moves a clock on and runs what is due.
  void AdvanceClient(std::chrono::steady_clock::duration by) {
    ClientRunner().AdvanceTime(by);
    ClientRunner().RunAll();
  }
  void AdvanceServer(std::chrono::steady_clock::duration by) {
    ServerRunner().AdvanceTime(by);
    ServerRunner().RunAll();
  }

  // The callback keeps its own copy of the tag, because it runs after the caller's string may be
  // gone. It writes to mSeen through the fixture, which therefore has to outlive the client.
  auto OnText(const std::string& tag) {
    return [this, tag](const std::string& text) { mSeen.push_back(tag + " result " + text); };
  }
  auto OnItem(const std::string& tag) {
    return [this, tag](int item) { mSeen.push_back(tag + " item " + std::to_string(item)); };
  }
  auto OnError(const std::string& tag) {
    return
        [this, tag](const RPCError& error) { mSeen.push_back(tag + " error " + Described(error)); };
  }
  auto OnEnd(const std::string& tag) {
    return [this, tag] { mSeen.push_back(tag + " end"); };
  }

  // Member `name` of the message the client sent as number `index` (0 when absent).
  std::int64_t SentMember(std::size_t index, const char* name) {
    return GetIntegerMember(quilltest::Sent(*mClientSide, index), name);
  }
  // Needs at least one message sent: with none, the index would wrap round to the largest
  // std::size_t.
  std::string LastSent() { return mClientSide->SentText(mClientSide->SentCount() - 1); }

  // The exact text the client sends to cancel: an exchange is named by its xid, a plain request by
  // its id. CancelText(true, 7) gives {"method":"rpc.cancel","params":[{"xid":7}]}.
  static std::string CancelText(bool exchange, std::int64_t id) {
    return quilltest::Fill(exchange ? R"({"method":"rpc.cancel","params":[{"xid":$id}]})"
                                    : R"({"method":"rpc.cancel","params":[{"id":$id}]})",
                           "id", id);
  }

  // Lines stand in the order the callbacks ran, and the tests compare that order too.
  Lines mSeen;
  // One entry for each "hold" that reached the server, in order of arrival, so an index here
  // counts "hold" calls and not messages sent.
  std::vector<Reply<std::string>> mReplies;
  std::vector<Stream<int>> mStreams;
  std::optional<Stream<int>> mTicker;
  // The tick that waits now; Tick overwrites it each time it posts.
  quilltransport::TaskRunner::DelayedTaskID mTickTask = 0;
  bool mTickerCancelled = false;
  // Built in the member initializers, ahead of the constructor's body, which delivers the session
  // start to it.
  std::unique_ptr<RPCServer> mServer =
      std::make_unique<RPCServer>(mTransport, quilltest::Wide("Server"));
  std::unique_ptr<RPCClient> mClient =
      std::make_unique<RPCClient>(mClientSide, quilltest::Wide("Client"));
};

// Every way of sending carries its deadline, its own or the client's default, to the server,
// and ends the call there; an answer after that is dropped.
TEST_F(TypedDeadlineTest, EveryCallCarriesItsDeadlineAndEndsAtIt) {
  // The six sends below use each form of call. Their replies land in mReplies as 0 "none", 1
  // "call", 2 the future, 3 "default" and 4 "over", while the subscription is mStreams[0].
  const CallOptions own{milliseconds(100)};
  Call<std::string>(*mClient, "hold", OnText("none"), OnError("none"));
  Call<std::string>(*mClient, own, "hold", OnText("call"), OnError("call"));
  std::future<std::string> future = CallFuture<std::string>(*mClient, own, "hold");
  const Subscription subscription =
      Subscribe<int>(*mClient, own, "watch", OnItem("subscribe"), OnError("subscribe"));
  // Set after four messages have gone out, so the first call, which has no options, still goes
  // without a deadline. Of the two calls that follow, the first takes the 50 ms and the second
  // keeps its own 100 ms.
  mClient->SetDefaultDeadline(milliseconds(50));
  Call<std::string>(*mClient, "hold", OnText("default"), OnError("default"));
  Call<std::string>(*mClient, own, "hold", OnText("over"), OnError("over"));

  // In the order sent. The 0 means that the member is absent, which is what a call without a
  // deadline sends.
  const std::int64_t kTimeouts[] = {0, 100, 100, 100, 50, 100};
  ASSERT_EQ(mClientSide->SentCount(), std::size(kTimeouts));
  for (std::size_t i = 0; i < std::size(kTimeouts); ++i) {
    EXPECT_EQ(SentMember(i, "rpc.timeout"), kTimeouts[i]) << "message " << i;
  }
  ASSERT_EQ(mReplies.size(), 5u);
  ASSERT_EQ(mStreams.size(), 1u);
  // No deadline is told apart from one with no time left: the former is an empty optional.
  EXPECT_EQ(mReplies[0].GetTimeLeft(), std::nullopt);
  EXPECT_EQ(mReplies[1].GetTimeLeft(), milliseconds(100));
  EXPECT_EQ(mReplies[3].GetTimeLeft(), milliseconds(50));
  EXPECT_EQ(mStreams[0].GetTimeLeft(), milliseconds(100));
  // Only the server's clock moves, and the time left follows it: 100 - 30 = 70. The client's
  // deadlines have not advanced at all.
  AdvanceServer(milliseconds(30));
  EXPECT_EQ(mReplies[1].GetTimeLeft(), milliseconds(70));
  EXPECT_EQ(mStreams[0].GetTimeLeft(), milliseconds(70));

  AdvanceClient(milliseconds(50));
  EXPECT_EQ(mSeen, (Lines{"default error -10005 RPC deadline exceeded"}));
  // The client's clock is now at 99 ms, one short of the 100 ms deadlines, which shows that
  // nothing ends early.
  AdvanceClient(milliseconds(49));
  EXPECT_EQ(mSeen.size(), 1u);
  EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  AdvanceClient(milliseconds(1));
  // Calls that share a deadline end in the order they were sent. The future ends at the same time
  // but has no callback to write a line, so it is read separately below.
  EXPECT_EQ(mSeen, (Lines{"default error -10005 RPC deadline exceeded",
                          "call error -10005 RPC deadline exceeded",
                          "subscribe error -10005 RPC deadline exceeded",
                          "over error -10005 RPC deadline exceeded"}));
  try {
    future.get();
    ADD_FAILURE() << "the future holds a result";
  } catch (const RPCError& error) {
    EXPECT_EQ(Described(error), "-10005 RPC deadline exceeded");
  }

  // Answers the server sends now come too late: the client drops them.
  for (std::size_t i = 1; i < 4; ++i) mReplies[i].Send("late");
  // The server's clock stands at 30 of 100 ms, so the stream is still live on that side and Send
  // succeeds; it is the client that ignores the item.
  EXPECT_TRUE(mStreams[0].Send(1));
  EXPECT_EQ(mSeen.size(), 4u);

  // The server gives up at the same deadlines, on its own clock.
  EXPECT_FALSE(mStreams[0].IsCancelled());
  EXPECT_FALSE(mReplies[4].IsCancelled());
  // Brings the server's clock to 30 + 70 = 100 ms. The reply without a deadline stays open.
  AdvanceServer(milliseconds(70));
  EXPECT_TRUE(mStreams[0].IsCancelled());
  EXPECT_TRUE(mReplies[4].IsCancelled());
  EXPECT_FALSE(mReplies[0].IsCancelled());
}

TEST_F(TypedDeadlineTest, CallReturnsTheIDThatCancelsIt) {
  const std::int64_t id = Call<std::string>(*mClient, "hold", OnText("call"), OnError("call"));
  EXPECT_EQ(id, SentMember(0, "id"));
  ASSERT_EQ(mReplies.size(), 1u);

  // The transport delivers on the sending thread, so by the time this returns the client's error
  // callback has run and the server has handled the cancellation.
  EXPECT_TRUE(mClient->CancelRequest(id));
  EXPECT_EQ(mSeen, (Lines{"call error -10006 Request cancelled"}));
  EXPECT_EQ(LastSent(), CancelText(false, id));
  EXPECT_TRUE(mReplies[0].IsCancelled());
  mReplies[0].Send("late");
  EXPECT_EQ(mSeen.size(), 1u);
  // The request is no longer pending, so a second cancellation finds nothing to cancel and says
  // so.
  EXPECT_FALSE(mClient->CancelRequest(id));
}

// How the server learns that the caller gave up on a call that a Reply answers.
enum class ReplyEnding { kClientCancels, kDeadline, kSessionCloses };

// One way for a held call to end, together with the form in which the call was made.
struct ReplyCase {
  const char* mName;
  bool mAsExchange;  // the deferred method called as an exchange (the Pusher and the xid)
  ReplyEnding mEnding;
  const char* mClientHears;  // the held call's last line on the client
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure
// instead of the bytes of the struct.
void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.mName; }

class ReplyCancellationTest : public TypedDeadlineTest,
                              public ::testing::WithParamInterface<ReplyCase> {};

// Makes two calls to "hold", answers the second at once and leaves the first open, then ends
// things in the way the case names. The open one has to hear the cancellation exactly once, and
// the answered one not at all.
TEST_P(ReplyCancellationTest, ReplyHearsTheCancellationOnce) {
  const ReplyCase& c = GetParam();
  const CallOptions options{milliseconds(100)};
  // Holds the xid for an exchange and the id for a request; each has its own cancelling method and
  // its own member in the cancel message.
  std::int64_t heldID = 0;
  // Declared outside the branch so that the handles live to the end of the test; they stay empty
  // when the calls are plain requests.
  std::optional<Subscription> held;
  std::optional<Subscription> answered;
  if (c.mAsExchange) {
    held = Subscribe<std::string>(*mClient, options, "hold", OnText("held"), OnError("held"));
    answered =
        Subscribe<std::string>(*mClient, options, "hold", OnText("answered"), OnError("answered"));
    heldID = held->GetXID();
  } else {
    heldID = Call<std::string>(*mClient, options, "hold", OnText("held"), OnError("held"));
    Call<std::string>(*mClient, options, "hold", OnText("answered"), OnError("answered"));
  }
  ASSERT_EQ(mReplies.size(), 2u);
  const Reply<std::string> reply = mReplies[0];
  int heard = 0;
  reply.OnCancelled([&heard] { ++heard; });
  int answeredHeard = 0;
  mReplies[1].OnCancelled([&answeredHeard] { ++answeredHeard; });
  mReplies[1].Send("now");
  EXPECT_FALSE(reply.IsCancelled());
  EXPECT_EQ(heard, 0);

  Lines expected = {"answered result now"};
  switch (c.mEnding) {
    case ReplyEnding::kClientCancels:
      EXPECT_TRUE(c.mAsExchange ? mClient->CancelRequestEx(heldID)
                                : mClient->CancelRequest(heldID));
      EXPECT_EQ(LastSent(), CancelText(c.mAsExchange, heldID));
      break;
    case ReplyEnding::kDeadline:
      // At 99 ms nothing has been heard and 1 ms is left; the next millisecond is the one that
      // cancels.
      AdvanceServer(milliseconds(99));
      EXPECT_EQ(heard, 0);
      EXPECT_EQ(reply.GetTimeLeft(), milliseconds(1));
      AdvanceServer(milliseconds(1));
      AdvanceClient(milliseconds(100));  // the client ends it too, on its own clock
      // An answer completes a request but leaves an exchange open for more, so the answered
      // exchange is still there to reach its own deadline. The same holds when the session closes.
      if (c.mAsExchange) expected.push_back("answered error -10005 RPC deadline exceeded");
      break;
    case ReplyEnding::kSessionCloses:
      // Each side learns of the close separately: the first line cancels the Reply, the second
      // gives the client its errors.
      EXPECT_EQ(mTransport->DeliverSessionClose(mServerSide), 0);
      EXPECT_EQ(mClientSide->DeliverClose(), 0);
      if (c.mAsExchange) expected.push_back("answered error -10001 RPC connection terminated");
      break;
  }
  // The held call was made first, so its error comes before that of the answered exchange. For an
  // exchange past its deadline the lines are the answer, the held error, then the answered error.
  expected.insert(expected.begin() + 1, c.mClientHears);
  EXPECT_EQ(heard, 1);
  EXPECT_TRUE(reply.IsCancelled());
  reply.OnCancelled([&heard] { ++heard; });  // cancelled already: at once
  EXPECT_EQ(heard, 2);
  EXPECT_EQ(answeredHeard, 0);  // answered first: never cancelled
  reply.Send("late");
  EXPECT_EQ(mSeen, expected);
}

// Each of the three endings runs once for a request and once for an exchange. The names become
// part of the test names, so they have to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Endings, ReplyCancellationTest,
    ::testing::Values(ReplyCase{"RequestCancelled", false, ReplyEnding::kClientCancels,
                                "held error -10006 Request cancelled"},
                      ReplyCase{"ExchangeCancelled", true, ReplyEnding::kClientCancels,
                                "held error -10006 Request cancelled"},
                      ReplyCase{"RequestPastItsDeadline", false, ReplyEnding::kDeadline,
                                "held error -10005 RPC deadline exceeded"},
                      ReplyCase{"ExchangePastItsDeadline", true, ReplyEnding::kDeadline,
                                "held error -10005 RPC deadline exceeded"},
                      ReplyCase{"RequestOfAClosedSession", false, ReplyEnding::kSessionCloses,
                                "held error -10001 RPC connection terminated"},
                      ReplyCase{"ExchangeOfAClosedSession", true, ReplyEnding::kSessionCloses,
                                "held error -10001 RPC connection terminated"}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.mName; });

// How a subscription to the ticker ends.
enum class SubscriptionEnding {
  kServerEnds,
  // The one ending that the subscriber asks for through its handle, and so the one that calls
  // nothing back.
  kHandleCompletes,
  kClientCancels,
  kDeadline,
  kConnectionEnds,
  // Only the RPCClient object goes away; the session under it stays open.
  kClientDestroyed,
};

struct SubscriptionCase {
  const char* mName;
  SubscriptionEnding mEnding;
  const char* mLastLine;   // the subscription's last callback, or nullptr for none
  bool mTickerCancelled;   // the ticker's OnCancelled ran
  bool mServerStopsTicks;  // nothing is sent after the end
};

void PrintTo(const SubscriptionCase& c, std::ostream* out) { *out << c.mName; }

class SubscriptionEndTest : public TypedDeadlineTest,
                            public ::testing::WithParamInterface<SubscriptionCase> {};

// Lets one tick through, ends the subscription in the way the case names, then runs both clocks
// far on to show that no further callback comes.
TEST_P(SubscriptionEndTest, SubscriptionEndsOnceAndHearsNothingAfter) {
  const SubscriptionCase& c = GetParam();
  // 15 ms in the deadline case, between the first tick and the second; the other cases have no
  // deadline that could end them first.
  const CallOptions options{c.mEnding == SubscriptionEnding::kDeadline
                                ? std::optional<milliseconds>(kTickPeriod + milliseconds(5))
                                : std::nullopt};
  Subscription ticks = Subscribe<int>(*mClient, options, "ticker", OnItem("ticks"),
                                      OnError("ticks"), OnEnd("ticks"));
  ASSERT_NE(ticks.GetXID(), 0);
  AdvanceServer(kTickPeriod);
  Lines expected = {"ticks item 1"};
  EXPECT_EQ(mSeen, expected);

  switch (c.mEnding) {
    case SubscriptionEnding::kServerEnds:
      // A regular end by the server is not a cancellation, so the ticker's OnCancelled stays
      // silent.
      EXPECT_TRUE(mTicker->End());
      break;
    case SubscriptionEnding::kHandleCompletes:
      ticks.Complete();
      EXPECT_EQ(LastSent(), CancelText(true, ticks.GetXID()));
      break;
    case SubscriptionEnding::kClientCancels:
      EXPECT_TRUE(mClient->CancelRequestEx(ticks.GetXID()));
      EXPECT_EQ(LastSent(), CancelText(true, ticks.GetXID()));
      break;
    case SubscriptionEnding::kDeadline:
      // The client's clock has not moved yet and needs the full 15 ms; the server's is already at
      // 10 after the first tick and needs only 5 more.
      AdvanceClient(milliseconds(15));
      AdvanceServer(milliseconds(5));
      break;
    case SubscriptionEnding::kConnectionEnds:
      EXPECT_EQ(mClientSide->DeliverClose(), 0);
      EXPECT_EQ(mTransport->DeliverSessionClose(mServerSide), 0);
      break;
    case SubscriptionEnding::kClientDestroyed:
      mClient.reset();
      break;
  }
  if (c.mLastLine != nullptr) expected.push_back(c.mLastLine);
  EXPECT_EQ(mSeen, expected);
  EXPECT_EQ(mTickerCancelled, c.mTickerCancelled);

  // Counted after the ending, so that a cancel message which belongs to it is not taken for later
  // traffic.
  const std::size_t serverSent = mServerSide->SentCount();
  const std::size_t clientSent = mClientSide->SentCount();
  // Time enough for five more ticks, had the ticker gone on; the hour gives the client's delayed
  // tasks their chance as well.
  AdvanceServer(5 * kTickPeriod);
  AdvanceClient(std::chrono::hours(1));
  if (c.mServerStopsTicks) {
    EXPECT_EQ(mServerSide->SentCount(), serverSent);
  }
  // Ended already: completing it tells nobody, also when the client is gone.
  ticks.Complete();
  EXPECT_EQ(mClientSide->SentCount(), clientSent);
  EXPECT_EQ(mSeen, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, SubscriptionEndTest,
    ::testing::Values(
        SubscriptionCase{"ServerEnds", SubscriptionEnding::kServerEnds, "ticks end", false, true},
        SubscriptionCase{"HandleCompletes", SubscriptionEnding::kHandleCompletes, nullptr, true,
                         true},
        SubscriptionCase{"ClientCancels", SubscriptionEnding::kClientCancels,
                         "ticks error -10006 Request cancelled", true, true},
        SubscriptionCase{"Deadline", SubscriptionEnding::kDeadline,
                         "ticks error -10005 RPC deadline exceeded", true, true},
        SubscriptionCase{"ConnectionEnds", SubscriptionEnding::kConnectionEnds,
                         "ticks error -10001 RPC connection terminated", true, true},
        // The server is not told: it ticks on, and nobody listens.
        SubscriptionCase{"ClientDestroyed", SubscriptionEnding::kClientDestroyed,
                         "ticks error -10001 RPC connection terminated", false, false}),
    [](const ::testing::TestParamInfo<SubscriptionCase>& info) { return info.param.mName; });

TEST_F(TypedDeadlineTest, StreamEndReachesOnEndOnceAndIsOptional) {
  // The mutable lambda also makes the compiler check that the end callback may be a callable whose
  // call operator is not const.
  Subscription withEnd = Subscribe<int>(*mClient, "watch", OnItem("with"), OnError("with"),
                                        [this]() mutable { mSeen.push_back("with end"); });
  Subscription withoutEnd =
      Subscribe<int>(*mClient, "watch", OnItem("without"), OnError("without"));
  ASSERT_EQ(mStreams.size(), 2u);
  // Ending makes IsCancelled true at once. The second Send and End have no set result here; what
  // counts is that they add no line to mSeen.
  for (const Stream<int>& stream : mStreams) {
    EXPECT_TRUE(stream.Send(1));
    EXPECT_FALSE(stream.IsCancelled());
    EXPECT_TRUE(stream.End());
    EXPECT_TRUE(stream.IsCancelled());
    stream.Send(2);
    stream.End();
  }
  EXPECT_EQ(mSeen, (Lines{"with item 1", "with end", "without item 1"}));
  // False because neither exchange is still open on the client, including the one that gave no end
  // callback.
  EXPECT_FALSE(mClient->CompleteAllRequestEx());
}

// CallSync's deadline is the call's: the client ends the call when it can, and CallSync
// cancels it when the client cannot.
TEST_F(TypedDeadlineTest, CallSyncEndsAtItsDeadline) {
  // Carries the outcome from the waiting thread to this one, so that the comparison is made after
  // the join.
  std::promise<std::string> outcome;
  // CallSync blocks its caller, so it needs a thread of its own while this one moves the clock.
  std::thread waiting([&] {
    try {
      CallSync<std::string>(*mClient, "hold", std::chrono::hours(1));
      outcome.set_value("no error");
    } catch (const RPCError& error) {
      outcome.set_value(Described(error));
    }
  });
  // The clock may move only once the deadline's task is waiting; moved earlier, the hour would
  // start to count afterwards and the call would not end. EXPECT lets the test go on to join the
  // thread, since destroying a joinable std::thread terminates the process.
  EXPECT_TRUE(quilltest::Eventually([&] { return ClientRunner().DelayedCount() == 1; }));
  EXPECT_EQ(SentMember(0, "rpc.timeout"), 3600000);
  AdvanceClient(std::chrono::hours(1));
  waiting.join();
  EXPECT_EQ(outcome.get_future().get(), "-10005 RPC deadline exceeded");
  // The client ended the call itself, and a deadline sends no cancel message: only the call went
  // out.
  EXPECT_EQ(mClientSide->SentCount(), 1u);

  // With delayed tasks refused, the client has no timer to end the call. CallSync then gives up by
  // its own wait of 1 ms, without the test moving a clock, and cancels the request.
  ClientRunner().SetRefuseDelayed(true);
  try {
    CallSync<std::string>(*mClient, "hold", milliseconds(1));
    ADD_FAILURE() << "CallSync returned";
  } catch (const RPCError& error) {
    EXPECT_EQ(Described(error), "-10005 RPC deadline exceeded");
  }
  ASSERT_EQ(mReplies.size(), 2u);
  // The second call is message 1, and the cancel that follows it has to carry its id.
  EXPECT_EQ(LastSent(), CancelText(false, SentMember(1, "id")));
  EXPECT_TRUE(mReplies[1].IsCancelled());
}

}  // namespace
}  // namespace quillmarshal
