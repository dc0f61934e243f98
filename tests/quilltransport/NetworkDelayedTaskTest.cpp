#include <quilltransport/Network.h>

#include "support/Events.h"
#include "support/Eventually.h"
#include "support/Gate.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// The delayed tasks of the Network's task runner: where and in which order they run, how they
// are cancelled, and how the Network's destruction drops them.

namespace quilltransport {
namespace {

using quilltest::Events;
using quilltest::Eventually;
using quilltest::Gate;
using Clock = TaskRunner::Clock;

// Counts the destruction of the tasks that capture it.
struct Token {
  explicit Token(std::atomic<int>& destroyed) : mDestroyed(destroyed) {}
  ~Token() { mDestroyed.fetch_add(1); }
  std::atomic<int>& mDestroyed;
};

// The threads of this process (Linux).
std::size_t ThreadCount() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    static_cast<void>(entry);
    ++count;
  }
  return count;
}

// While a task holds the strand, tasks of every delay that is due at once (or nearly) become
// due; they then run in due order, ties in PostAfter order, one at a time, on the thread of
// the posted tasks, and none inside PostAfter, even when it is called from a task.
TEST(NetworkDelayedTaskTest, DueTasksRunOnTheTaskThreadInDueOrder) {
  quilltest::TraceCapture trace("quilltransport");
  const Clock::duration kDelays[] = {std::chrono::hours(-1),       Clock::duration::min(),
                                     Clock::duration::zero(),      Clock::duration::zero(),
                                     std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                     std::chrono::milliseconds(2)};
  constexpr std::size_t kThrowing = 2;
  std::mutex mutex;
  std::vector<std::size_t> order;        // guarded by mutex
  std::vector<std::thread::id> threads;  // guarded by mutex
  std::atomic<bool> innerRan(false);
  std::atomic<bool> innerRanInsidePostAfter(false);
  Gate gate;
  Events events;
  NetworkOptions options;
  options.mIOThreads = 4;
  auto network = Network::Create(options);  // destroyed first: its tasks use the above
  const auto runner = network->GetTaskRunner();
  runner->Post(
      [&] {
        {
          std::lock_guard<std::mutex> lock(mutex);
          threads.push_back(std::this_thread::get_id());
        }
        gate.Wait();
      },
      0);
  for (std::size_t i = 0; i < std::size(kDelays); ++i) {
    EXPECT_NE(runner->PostAfter(
                  [&, i] {
                    {
                      std::lock_guard<std::mutex> lock(mutex);
                      order.push_back(i);
                      threads.push_back(std::this_thread::get_id());
                    }
                    if (i == 0) {
                      runner->PostAfter([&] { innerRan = true; }, Clock::duration::zero());
                      innerRanInsidePostAfter = innerRan.load();
                    }
                    events.Add("ran");
                    if (i == kThrowing) throw std::runtime_error("delayed boom");
                  },
                  kDelays[i]),
              0u);
  }
  gate.Open();
  ASSERT_TRUE(events.WaitForCount("ran", std::size(kDelays)));
  EXPECT_TRUE(Eventually([&] { return innerRan.load(); }));
  EXPECT_FALSE(innerRanInsidePostAfter.load());
  EXPECT_TRUE(trace.WaitForLine("a posted task threw delayed boom"));
  std::lock_guard<std::mutex> lock(mutex);
  for (std::size_t i = 0; i < std::size(kDelays); ++i) EXPECT_EQ(order.at(i), i);
  for (const std::thread::id& thread : threads) {
    EXPECT_EQ(thread, threads.front());
    EXPECT_NE(thread, std::this_thread::get_id());
  }
}

// Only a task still waiting can be cancelled; it is destroyed before CancelDelayed returns.
TEST(NetworkDelayedTaskTest, CancelDropsOnlyATaskThatIsStillWaiting) {
  std::atomic<int> destroyed(0);
  std::atomic<bool> waitingRan(false);
  Events events;
  Gate gate;
  auto network = Network::Create();  // destroyed first: its tasks use the above
  const auto runner = network->GetTaskRunner();

  auto token = std::make_shared<Token>(destroyed);
  const TaskRunner::DelayedTaskID waiting =
      runner->PostAfter([token, &waitingRan] { waitingRan = true; }, std::chrono::hours(1));
  token.reset();
  EXPECT_NE(waiting, 0u);
  EXPECT_TRUE(runner->CancelDelayed(waiting));
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_FALSE(runner->CancelDelayed(waiting));

  // A running task cannot cancel itself; one that has run cannot be cancelled either.
  std::atomic<TaskRunner::DelayedTaskID> self(0);
  runner->Post([&gate] { gate.Wait(); }, 0);
  self = runner->PostAfter(
      [&] { events.Add("self", runner->CancelDelayed(self.load()) ? "cancelled" : "kept"); },
      Clock::duration::zero());
  EXPECT_NE(self.load(), 0u);
  EXPECT_NE(self.load(), waiting);
  gate.Open();
  ASSERT_TRUE(events.WaitForCount("self", 1));
  EXPECT_EQ(events.Values("self").front(), "kept");
  EXPECT_FALSE(runner->CancelDelayed(self.load()));

  EXPECT_FALSE(runner->CancelDelayed(0));
  EXPECT_FALSE(runner->CancelDelayed(self.load() + 1000));
  EXPECT_FALSE(waitingRan.load());
}

// A task delayed by an hour (or for ever) must not hold up the destruction, whether it happens
// outside the network or on one of its threads; afterwards the runner refuses delayed tasks.
TEST(NetworkDelayedTaskTest, DestructionDropsWaitingTasksAndLaterOnesAreRefused) {
  const std::size_t threadsBefore = ThreadCount();
  for (const bool onOwnThread : {false, true}) {
    SCOPED_TRACE(onOwnThread ? "destroyed in a delayed task" : "destroyed outside");
    auto ran = std::make_shared<std::atomic<int>>(0);
    auto network = Network::Create();
    const auto runner = network->GetTaskRunner();
    const auto token = std::make_shared<int>(0);
    const TaskRunner::DelayedTaskID hour =
        runner->PostAfter([token, ran] { ran->fetch_add(1); }, std::chrono::hours(1));
    runner->PostAfter([token, ran] { ran->fetch_add(1); }, Clock::duration::max());
    if (onOwnThread) {
      auto holder = std::make_shared<boost::shared_ptr<Network>>(network);
      network.reset();
      Events events;
      runner->PostAfter(
          [holder, &events] {
            holder->reset();
            events.Add("released");
          },
          Clock::duration::zero());
      ASSERT_TRUE(events.WaitForCount("released", 1));
    } else {
      network.reset();
    }
    EXPECT_EQ(token.use_count(), 1);  // both dropped by the destruction itself
    EXPECT_EQ(ran->load(), 0);
    EXPECT_FALSE(runner->CancelDelayed(hour));

    std::atomic<int> refusedDestroyed(0);
    auto refused = std::make_shared<Token>(refusedDestroyed);
    EXPECT_EQ(runner->PostAfter([refused] {}, Clock::duration::zero()), 0u);
    refused.reset();
    EXPECT_EQ(refusedDestroyed.load(), 1);  // the runner kept no copy
  }
  // The detached threads end too: no waiting timer keeps their io_context running.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threadsBefore; }));
}

// PostAfter from other threads while the Network is destroyed: every task it accepted either
// runs or is dropped, every task is destroyed, and nothing accepted keeps the network alive.
TEST(NetworkDelayedTaskTest, PostAfterRacingTheDestructionLosesNoTask) {
  std::atomic<int> made(0);
  std::atomic<int> destroyed(0);
  std::atomic<int> accepted(0);
  std::atomic<int> ranLate(0);
  auto network = Network::Create();
  const auto runner = network->GetTaskRunner();
  std::vector<std::thread> posters;
  for (int p = 0; p < 2; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0;; ++i) {
        auto token = std::make_shared<Token>(destroyed);
        made.fetch_add(1);
        const bool late = (i + p) % 2 == 1;
        const Clock::duration delay =
            late ? Clock::duration(std::chrono::hours(1)) : Clock::duration::zero();
        if (runner->PostAfter([token, late, &ranLate] { ranLate.fetch_add(late ? 1 : 0); },
                              delay) == 0) {
          return;
        }
        accepted.fetch_add(1);
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return accepted.load() >= 200; }));
  network.reset();
  for (std::thread& poster : posters) poster.join();
  EXPECT_EQ(destroyed.load(), made.load());
  EXPECT_EQ(ranLate.load(), 0);
}

}  // namespace
}  // namespace quilltransport
