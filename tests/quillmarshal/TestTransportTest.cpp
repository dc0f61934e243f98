/*
 * Checks the test transport itself: the message codec, a session that records what is sent and
 * hands messages to its listeners, and two task runners. The session tests run entirely on the
 * calling thread. TestTaskRunner has a manual clock, so AdvanceTime only moves due tasks into the
 * queue and RunAll then runs them. ThreadTaskRunner runs tasks on a thread of its own, so its
 * tests need gates, recorded events and polling to fix the order between the two threads.
 */
#include "support/TestTransport.h"

#include "support/Events.h"
#include "support/Eventually.h"
#include "support/Gate.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quilltest {
namespace {

using quilltransport::kTransportErrorNone;
using quilltransport::kTransportErrorSendFailed;
using quilltransport::kTransportErrorTargetGone;
using Clock = quilltransport::TaskRunner::Clock;
using std::chrono::milliseconds;

TEST(TestTransportTest, DecodeMessageRejectsAnyOtherThanOneTrailingZeroUnit) {
  EXPECT_EQ(DecodeMessageUTF8(*EncodeMessageUTF8("{\"a\":\"\xc3\xa9\"}")), "{\"a\":\"\xc3\xa9\"}");
  EXPECT_EQ(DecodeMessageUTF8(ByteVector{0, 0}), "");
  // In order: no terminator at all, an odd byte count, text without a zero unit, two zero units at
  // the end, and a zero unit in front of the text as well as behind it. Units are two bytes, low
  // byte first.
  const ByteVector kMalformed[] = {
      {}, {'a', 0, 0}, {'a', 0}, {'a', 0, 0, 0, 0, 0}, {0, 0, 'a', 0, 0, 0}};
  for (const ByteVector& bytes : kMalformed) {
    SCOPED_TRACE(bytes.size());
    EXPECT_THROW(DecodeMessage(bytes), std::invalid_argument);
  }
}

TEST(TestTransportTest, FailSendNumberFailsOnlyThatSendAndRecordsEverySend) {
  auto session = boost::make_shared<TestSession>(3);
  // Send numbers count from 1 while SentText counts from 0, so number 2 is the send that
  // SentText(1) reads below: the failed send is recorded like the others.
  session->FailSendNumber(2, kTransportErrorSendFailed);
  const ByteVector message = *EncodeMessageUTF8("{}");
  EXPECT_EQ(session->Send(message.data(), message.size()), kTransportErrorNone);
  EXPECT_EQ(session->Send(message.data(), message.size()), kTransportErrorSendFailed);
  EXPECT_EQ(session->Send(message.data(), message.size()), kTransportErrorNone);
  EXPECT_EQ(session->SentCount(), 3u);
  EXPECT_EQ(session->SentText(1), "{}");
}

TEST(TestTransportTest, RemovedListenerIsCalledOnlyWhileRemovedListenersAreKept) {
  auto session = boost::make_shared<TestSession>();
  int calls = 0;
  const quillcore::Guid id = session->AddRequestListener(
      [&calls](boost::shared_ptr<quilltransport::Session>, ByteVectorPtr) {
        ++calls;
        return kTransportErrorTargetGone;
      });
  session->Listeners().SetCallRemovedListeners(true);
  session->RemoveListener(id);
  // Removing the same id twice is deliberate. The first call counts as a removal, the second as an
  // unknown one, which gives the two counts of 1 below.
  session->RemoveListener(id);
  // The listener's own return value comes back through the delivery, which proves it was called
  // although no live listener is left.
  EXPECT_EQ(session->DeliverMessageUTF8("{}"), kTransportErrorTargetGone);
  EXPECT_EQ(session->Listeners().LiveListeners(ListenerKind::kRequest), 0);
  EXPECT_EQ(session->Listeners().Removals(ListenerKind::kRequest), 1);
  EXPECT_EQ(session->Listeners().UnknownRemovals(), 1);

  session->Listeners().SetCallRemovedListeners(false);
  // With the setting off again, nobody is left to call, so the delivery reports no error and the
  // call count stays at 1.
  EXPECT_EQ(session->DeliverMessageUTF8("{}"), kTransportErrorNone);
  EXPECT_EQ(calls, 1);
}

TEST(TestTransportTest, ThreadTaskRunnerSurvivesItsLastReferenceGoingInATask) {
  auto runner = boost::make_shared<ThreadTaskRunner>();
  std::atomic<bool> testReleased(false);
  std::atomic<bool> taskReleased(false);
  // The task owns a reference to its own runner. It waits until the test has dropped the other
  // one, so that the reset inside the task really is the last release and the destructor runs on
  // the runner's thread, which cannot join itself.
  runner->Post(
      [holder = runner, &testReleased, &taskReleased]() mutable {
        Eventually([&] { return testReleased.load(); });
        holder.reset();  // destroys the runner on its own thread
        taskReleased = true;
      },
      0);
  runner.reset();
  testReleased = true;
  // The task writes to locals of this test by reference, so the test waits here for its final
  // write before leaving the scope.
  EXPECT_TRUE(Eventually([&] { return taskReleased.load(); }));
}

// The manual clock queues each delayed task once it reaches its due time, in due order, ties
// in PostAfter order; the test then runs them.
TEST(TestTransportTest, TestTaskRunnerQueuesDelayedTasksAsItsClockReachesThem) {
  TestTaskRunner runner;
  const Clock::time_point start = Clock::time_point() + std::chrono::hours(1);
  EXPECT_EQ(runner.Now(), start);
  std::string ran;
  const struct {
    char mName;
    Clock::duration mDelay;
  } kPosts[] = {{'a', milliseconds(30)},        {'b', milliseconds(10)}, {'c', milliseconds(10)},
                {'d', Clock::duration::zero()}, {'e', -milliseconds(5)}, {'f', milliseconds(20)},
                {'g', Clock::duration::max()}};
  for (const auto& post : kPosts) {
    // An id other than 0 means the task was accepted, also when its delay is zero or negative and
    // it goes straight into the queue.
    EXPECT_NE(runner.PostAfter([&ran, name = post.mName] { ran += name; }, post.mDelay), 0u);
  }
  EXPECT_EQ(runner.QueuedCount(), 2u);  // the delays <= 0, at once
  EXPECT_EQ(runner.DelayedCount(), 5u);
  EXPECT_EQ(runner.PostedCount(), 0u);
  EXPECT_EQ(runner.RunAll(), 2u);
  EXPECT_EQ(ran, "de");

  // Running totals are 9, 10, 25 and 30 ms. At 9 nothing is due; at 10 both 'b' and 'c' are; 25
  // passes the 20 of 'f'; 30 is exactly due for 'a'. The huge last step must still leave 'g'
  // waiting, as its due time lies beyond what the clock can represent.
  const struct {
    Clock::duration mBy;
    std::size_t mQueued;
    const char* mRan;
  } kSteps[] = {{milliseconds(9), 0, ""},
                {milliseconds(1), 2, "bc"},
                {milliseconds(15), 1, "f"},
                {milliseconds(5), 1, "a"},
                {std::chrono::hours(1000000), 0, ""}};
  Clock::duration total = Clock::duration::zero();
  for (const auto& step : kSteps) {
    total += step.mBy;
    SCOPED_TRACE(std::chrono::duration_cast<milliseconds>(total).count());
    ran.clear();
    EXPECT_EQ(runner.AdvanceTime(step.mBy), step.mQueued);
    EXPECT_EQ(runner.Now(), start + total);
    EXPECT_EQ(runner.RunAll(), step.mQueued);
    EXPECT_EQ(ran, step.mRan);
  }
  EXPECT_EQ(runner.DelayedCount(), 1u);  // 'g' waits for ever
  EXPECT_THROW(runner.AdvanceTime(-Clock::duration(1)), std::invalid_argument);
}

TEST(TestTransportTest, TestTaskRunnerCancelsOnlyWaitingTasks) {
  TestTaskRunner runner;
  int ran = 0;
  // The token is captured by closures, so a use count of 1 shows that the closure holding it has
  // been destroyed, not merely skipped.
  auto token = std::make_shared<int>(0);
  const auto waiting = runner.PostAfter([token, &ran] { ++ran; }, milliseconds(10));
  const auto due = runner.PostAfter([&ran] { ++ran; }, milliseconds(5));
  const auto atOnce = runner.PostAfter([&ran] { ++ran; }, Clock::duration::zero());
  EXPECT_EQ(runner.AdvanceTime(milliseconds(5)), 1u);
  EXPECT_TRUE(runner.CancelDelayed(waiting));
  EXPECT_EQ(token.use_count(), 1);  // destroyed by CancelDelayed itself
  // None of these waits any longer: one is cancelled, two are already queued, 0 is the id of a
  // refused task, and the last was never handed out.
  const quilltransport::TaskRunner::DelayedTaskID kNotWaiting[] = {waiting, due, atOnce, 0,
                                                                   atOnce + 1000};
  for (const auto id : kNotWaiting) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(runner.CancelDelayed(id));
  }
  EXPECT_EQ(runner.DelayedCount(), 0u);
  EXPECT_EQ(runner.RunAll(), 2u);
  // The clock goes from 5 to 15 ms, past the 10 ms at which the cancelled task was due, and still
  // queues nothing.
  EXPECT_EQ(runner.AdvanceTime(milliseconds(10)), 0u);
  EXPECT_EQ(ran, 2);

  // A refused task gets id 0 and its closure is destroyed at once, even with a zero delay that
  // would otherwise be queued directly.
  runner.SetRefuseDelayed(true);
  EXPECT_EQ(runner.PostAfter([token] {}, Clock::duration::zero()), 0u);
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(runner.QueuedCount() + runner.DelayedCount(), 0u);
}

// Delayed tasks run on the runner's thread in due order; a waiting one can be cancelled, and
// the destruction drops (destroys, unrun) those still waiting instead of waiting for them.
TEST(TestTransportTest, ThreadTaskRunnerRunsDelayedTasksAndDropsWaitingOnesAtDestruction) {
  // Declared before the runner, so they outlive it if a failed assertion leaves the test early
  // while tasks still refer to them.
  Events events;
  Gate gate;
  auto runner = std::make_unique<ThreadTaskRunner>();
  // This task blocks the runner's thread until the gate opens. All delayed tasks are therefore
  // posted before one can run, and the recorded order depends on due times and ties, not on a
  // race.
  runner->Post(
      [&] {
        events.Add("thread", "posted");
        gate.Wait();
      },
      0);
  const Clock::duration kDelays[] = {-std::chrono::hours(1), Clock::duration::zero(),
                                     Clock::duration::zero(), milliseconds(1), milliseconds(1)};
  const std::thread::id testThread = std::this_thread::get_id();
  for (std::size_t i = 0; i < std::size(kDelays); ++i) {
    EXPECT_NE(runner->PostAfter(
                  [&events, i, testThread] {
                    // The thread first: the test waits for the order, then reads both.
                    events.Add("on-test-thread",
                               std::this_thread::get_id() == testThread ? "yes" : "no");
                    events.Add("order", std::to_string(i));
                  },
                  kDelays[i]),
              0u);
  }
  auto cancelled = std::make_shared<int>(0);
  const auto id =
      runner->PostAfter([cancelled, &events] { events.Add("never"); }, std::chrono::hours(1));
  EXPECT_TRUE(runner->CancelDelayed(id));
  EXPECT_EQ(cancelled.use_count(), 1);
  EXPECT_FALSE(runner->CancelDelayed(id));

  gate.Open();
  ASSERT_TRUE(events.WaitForCount("order", std::size(kDelays)));
  EXPECT_EQ(events.Values("order"), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(events.Values("on-test-thread"), std::vector<std::string>(std::size(kDelays), "no"));

  auto dropped = std::make_shared<int>(0);
  runner->PostAfter([dropped, &events] { events.Add("never"); }, std::chrono::hours(1));
  runner->PostAfter([dropped, &events] { events.Add("never"); }, Clock::duration::max());
  runner.reset();  // returns without waiting for them
  // Both closures held the token, one due in an hour and one at the largest delay, so a count of 1
  // means both were destroyed by the time reset returned.
  EXPECT_EQ(dropped.use_count(), 1);
  EXPECT_EQ(events.Count("never"), 0u);
}

}  // namespace
}  // namespace quilltest
