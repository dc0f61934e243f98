/*
 * Exercises the public face of a network in-process, mostly over memory: endpoints, with failures
 * checked by their exact text. Tests of asynchronous work post tasks or send text, wait on an
 * Events counter or poll with Eventually, and only then read what network threads wrote. Objects
 * that tasks or listeners use by reference are declared before the network, so they are destroyed
 * after it. Where a network is destroyed by one of its own threads, the callbacks share ownership
 * of their state instead.
 */
#include <quilltransport/Network.h>

#include "support/Endpoints.h"
#include "support/Events.h"
#include "support/Eventually.h"
#include "support/FailureText.h"
#include "support/SessionText.h"
#include "support/TraceCapture.h"

#include <quilltransport/TransportError.h>
#include <quilltransport/TransportFailure.h>

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// The Network itself: specs and their errors, the task runner, and its lifetime.

namespace quilltransport {
namespace {

using quilltest::Events;
using quilltest::Eventually;
using quilltest::FailureText;
using quilltest::SendText;

// The threads of this process (Linux).
std::size_t ThreadCount() {
  std::size_t count = 0;
  // The kernel keeps one entry here for each live thread, the calling one included, so tests
  // compare two counts rather than rely on an absolute figure.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    static_cast<void>(entry);
    ++count;
  }
  return count;
}

TEST(NetworkTest, MalformedSpecsAreRefusedWithTheReason) {
  // With the leading slash added below, the path comes to 109 bytes, two over the limit that the
  // expected message names.
  const std::string longPath(108, 'p');
  const struct {
    const char* mSpec;
    std::string mReason;
  } kCases[] = {
      {"x", "expected memory:NAME, unix:PATH, tcp:HOST:PORT or tls:HOST:PORT"},
      {"", "expected memory:NAME, unix:PATH, tcp:HOST:PORT or tls:HOST:PORT"},
      {"udp:host:1", "expected memory:NAME, unix:PATH, tcp:HOST:PORT or tls:HOST:PORT"},
      {"memory:", "empty endpoint name"},
      {"unix:", "empty socket path"},
      {"tcp:host", "missing ':PORT'"},
      {"tcp::80", "empty host"},
      {"tcp:host:", "port '' is not a number from 0 to 65535"},
      {"tcp:host:http", "port 'http' is not a number from 0 to 65535"},
      {"tcp:host:65536", "port '65536' is not a number from 0 to 65535"},
      {"tcp:host:-1", "port '-1' is not a number from 0 to 65535"},
      {"tcp:::1:80", "an IPv6 address needs brackets, as in tcp:[::1]:PORT"},
      {"tcp:[::1:80", "missing ']' after the IPv6 address"},
      {"tcp:[::1]80", "missing ':PORT'"},
  };
  auto network = Network::Create();
  // Each spec goes through both Listen and Connect, and the text must be identical: a malformed
  // spec is reported before the wording says which operation was wanted.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mSpec);
    const std::string expected = "bad transport spec '" + std::string(c.mSpec) + "': " + c.mReason;
    EXPECT_EQ(FailureText([&] { network->Listen(c.mSpec); }), expected);
    EXPECT_EQ(FailureText([&] { network->Connect(c.mSpec); }), expected);
  }
  EXPECT_EQ(
      FailureText([&] { network->Listen("unix:/" + longPath); }),
      "bad transport spec 'unix:/" + longPath + "': the socket path is longer than 107 bytes");
}

TEST(NetworkTest, TransportFailureIsARuntimeError) {
  auto network = Network::Create();
  // EXPECT_THROW also accepts derived types, so this holds as long as callers can catch the
  // failure as std::runtime_error.
  EXPECT_THROW(network->Connect("memory:nobody"), std::runtime_error);
}

TEST(NetworkTest, MemoryNamesAreTakenOncePerNetwork) {
  auto network = Network::Create();
  EXPECT_EQ(FailureText([&] { network->Connect("memory:nobody"); }),
            "cannot connect to memory:nobody: no such endpoint");
  auto server = network->Listen("memory:name");
  EXPECT_EQ(server->GetSpec(), "memory:name");
  EXPECT_EQ(FailureText([&] { network->Listen("memory:name"); }),
            "cannot listen on memory:name: Address already in use");
  auto other = Network::Create();  // a registry of its own
  // The first network still holds the name here, so this failure shows that lookups do not cross
  // networks. The Listen that follows succeeds for the same reason.
  EXPECT_EQ(FailureText([&] { other->Connect("memory:name"); }),
            "cannot connect to memory:name: no such endpoint");
  auto otherServer = other->Listen("memory:name");

  auto session = network->Connect("memory:name");
  server.reset();  // frees the name; the session goes on
  EXPECT_EQ(FailureText([&] { network->Connect("memory:name"); }),
            "cannot connect to memory:name: no such endpoint");
  EXPECT_FALSE(session->IsDisconnected());
  // No expectation is needed: had the name not been released, Listen would throw and fail the
  // test.
  server = network->Listen("memory:name");
}

TEST(NetworkTest, SocketErrorsNameTheSpecAndTheSystemReason) {
  auto network = Network::Create();
  const std::string missing = quilltest::FreshSocketPath("missing");
  EXPECT_EQ(FailureText([&] { network->Connect("unix:" + missing); }),
            "cannot connect to unix:" + missing + ": No such file or directory");
  // Here the directory is what does not exist, so the socket file cannot be created and listening
  // fails with the same system reason as connecting to an absent path.
  EXPECT_EQ(FailureText([&] { network->Listen("unix:/nonexistent-dir/x.sock"); }),
            "cannot listen on unix:/nonexistent-dir/x.sock: No such file or directory");
}

TEST(NetworkTest, TaskRunnerRunsTasksOneAtATimeInOrderOnNetworkThreads) {
  std::mutex mutex;
  std::vector<int> order;  // guarded by mutex
  // Number of tasks between their first and last step. fetch_add returns the value before the
  // addition, so anything but 0 means another task was still in progress.
  std::atomic<int> running(0);
  std::atomic<bool> overlapped(false);
  std::atomic<bool> onTestThread(false);
  Events events;
  NetworkOptions options;
  // Several threads make overlap and reordering possible; with a single one the test would pass
  // whatever the runner did.
  options.mIOThreads = 4;
  auto network = Network::Create(options);  // destroyed first: its tasks use the above
  auto runner = network->GetTaskRunner();
  EXPECT_EQ(runner, network->GetTaskRunner());
  const std::thread::id testThread = std::this_thread::get_id();
  for (int i = 0; i < 2000; ++i) {
    runner->Post(
        [&, i] {
          if (running.fetch_add(1) != 0) overlapped = true;
          if (std::this_thread::get_id() == testThread) onTestThread = true;
          {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(i);
          }
          running.fetch_sub(1);
          // Added last, so once 2000 are counted every task has already stored its number and set
          // its flags.
          events.Add("ran");
        },
        0);
  }
  ASSERT_TRUE(events.WaitForCount("ran", 2000));
  EXPECT_FALSE(overlapped.load());
  EXPECT_FALSE(onTestThread.load());
  std::lock_guard<std::mutex> lock(mutex);
  // ASSERT stops at the first number out of place instead of reporting up to 2000 of them.
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(order[static_cast<std::size_t>(i)], i);
}

// A task that posts the next one and then lets another thread post one more: the three run in
// the order posted, though the posts came from a network thread and from outside.
TEST(NetworkTest, TasksPostedFromANetworkThreadKeepTheirPlace) {
  std::mutex mutex;
  std::vector<std::string> order;  // guarded by mutex
  Events events;
  // Stores the name before counting it, so 30 counted events mean that all 30 names are in the
  // list. The event is added after the lock is released.
  const auto record = [&](const std::string& name) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(name);
    }
    events.Add("ran");
  };
  auto network = Network::Create();  // destroyed first: its tasks use the above
  const auto runner = network->GetTaskRunner();
  for (int round = 0; round < 10; ++round) {
    const std::string tag = std::to_string(round);
    runner->Post(
        [&record, runner, tag] {
          record("first" + tag);
          // Posted while "first" is still running on the runner, so it has to queue rather than
          // run at once.
          runner->Post([&record, tag] { record("second" + tag); }, 0);
          // The join holds "first" until the outside thread has posted, which fixes the order of
          // the posts: "second", then "third", both before "first" returns.
          std::thread([&record, runner, tag] {
            runner->Post([&record, tag] { record("third" + tag); }, 0);
          }).join();
        },
        0);
  }
  ASSERT_TRUE(events.WaitForCount("ran", 30));
  std::lock_guard<std::mutex> lock(mutex);
  for (int round = 0; round < 10; ++round) {
    const std::string tag = std::to_string(round);
    const auto at = [&](const std::string& name) {
      // Position of the name in the run order. Rounds may interleave, as in first0, first1,
      // second0, so only names of the same round are compared.
      return std::find(order.begin(), order.end(), name + tag) - order.begin();
    };
    EXPECT_LT(at("first"), at("second")) << tag;
    EXPECT_LT(at("second"), at("third")) << tag;
  }
}

TEST(NetworkTest, TaskExceptionsAreTracedAndTheNextTaskRuns) {
  quilltest::TraceCapture trace("quilltransport");
  Events events;
  auto network = Network::Create();
  auto runner = network->GetTaskRunner();
  // The two failing tasks come ahead of a good one: "next" can be counted only if the runner
  // survives both.
  runner->Post([] { throw std::logic_error("task boom"); }, 0);
  runner->Post(Task(), 0);  // an empty task fails as it runs
  runner->Post([&events] { events.Add("next"); }, 0);
  ASSERT_TRUE(events.WaitForCount("next", 1));
  EXPECT_TRUE(trace.WaitForLine("a posted task threw task boom"));
}

TEST(NetworkTest, ZeroThreadsCountAsOne) {
  NetworkOptions options;
  options.mIOThreads = 0;
  Events events;
  auto network = Network::Create(options);
  network->GetTaskRunner()->Post([&events] { events.Add("ran"); }, 0);
  EXPECT_TRUE(events.WaitForCount("ran", 1));
}

// The cores counted are those the creating thread may use: here narrowed to two, where the
// machine has more.
TEST(NetworkTest, IOThreadsAreOnePerCoreByDefaultElseTheCountGiven) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  cpu_set_t narrowed;
  CPU_ZERO(&narrowed);
  // Takes the first two cores of the allowed set: from {4, 5, 6} it keeps {4, 5}. A machine that
  // allows one core yields one, which is why the expected figure is read back from the set.
  for (int core = 0; core < CPU_SETSIZE && CPU_COUNT(&narrowed) < 2; ++core) {
    if (CPU_ISSET(core, &allowed)) CPU_SET(core, &narrowed);
  }
  // Must come before the networks are created, since the default count follows the mask of the
  // creating thread. Pid 0 means the calling thread.
  ASSERT_EQ(sched_setaffinity(0, sizeof narrowed, &narrowed), 0);
  const std::size_t cores = static_cast<std::size_t>(CPU_COUNT(&narrowed));
  const struct {
    std::size_t mIOThreads;
    // I/O threads expected: the default follows the narrowed mask, 3 is kept though it exceeds the
    // two cores, and 0 becomes 1.
    std::size_t mExpected;
  } cases[] = {{NetworkOptions().mIOThreads, cores}, {3, 3}, {0, 1}};
  for (const auto& each : cases) {
    SCOPED_TRACE(each.mIOThreads);
    NetworkOptions options;
    options.mIOThreads = each.mIOThreads;
    options.mWorkerThreads = 1;
    const std::size_t before = ThreadCount();
    auto network = Network::Create(options);
    // For the case of 3 the difference is 4: three I/O threads and the worker.
    EXPECT_EQ(ThreadCount() - before, each.mExpected + 1);  // and one worker
    network.reset();
    // Waits until the threads have left the count; one that vanished during the next round would
    // make that round's difference too small.
    EXPECT_TRUE(Eventually([&] { return ThreadCount() <= before; }));
  }
  // Later tests in the same process run on this thread and would otherwise inherit the narrowed
  // mask.
  EXPECT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
}

// Destroying the last reference on a network thread must neither deadlock nor lose the
// close listeners, which then run once the running call has returned.
TEST(NetworkTest, DestroyingTheNetworkOnItsOwnThreadDefersTheJoin) {
  const std::size_t threadsBefore = ThreadCount();
  // Shared, because listeners may still run on a detached thread after the network is gone; each
  // callback keeps the events alive by its own copy.
  auto events = std::make_shared<Events>();
  for (const bool fromListener : {false, true}) {
    SCOPED_TRACE(fromListener ? "from a request listener" : "from a task");
    auto network = Network::Create();
    auto server = network->Listen("memory:self");
    server->AddSessionCloseListener([events](boost::shared_ptr<Session>) {
      events->Add("server-close");
      return kTransportErrorNone;
    });
    // A reference that a callback can drop: the lambdas share the holder, so resetting its content
    // on a network thread releases the network there.
    auto holder = std::make_shared<boost::shared_ptr<Network>>(network);
    if (fromListener) {
      server->AddRequestListener([holder, events](boost::shared_ptr<Session>, ByteVectorPtr) {
        holder->reset();
        // Recorded only after the reset has returned, so a destructor that waited for its own
        // thread would never get this far and the wait below would fail.
        events->Add("released");
        return kTransportErrorNone;
      });
    }
    server->AddSessionStartListener([events](boost::shared_ptr<Session>) {
      events->Add("server-start");
      return kTransportErrorNone;
    });
    auto session = network->Connect("memory:self");
    session->AddSessionCloseListener([events](boost::shared_ptr<Session>) {
      events->Add("client-close");
      return kTransportErrorNone;
    });
    auto runner = network->GetTaskRunner();
    // The events span both rounds, so counts add up: 1 of each after the task round, 2 after the
    // listener round.
    const std::size_t round = fromListener ? 2 : 1;
    // A session closed before it started hears no close: the server's must have started.
    ASSERT_TRUE(events->WaitForCount("server-start", round));
    // Leaves the holder with the test's last reference. It must precede the trigger, or the reset
    // on the network thread would not be the one that destroys the network.
    network.reset();
    if (fromListener) {
      ASSERT_EQ(SendText(*session, "release"), kTransportErrorNone);
    } else {
      runner->Post(
          [holder, events] {
            holder->reset();
            events->Add("released");
          },
          0);
    }
    ASSERT_TRUE(events->WaitForCount("released", round));
    ASSERT_TRUE(events->WaitForCount("server-close", round));
    ASSERT_TRUE(events->WaitForCount("client-close", round));
    EXPECT_TRUE(Eventually([&] { return session->IsDisconnected(); }));
    EXPECT_FALSE(session->GetTransporter());
  }
  // The detached threads finish before the program's end checks for leaks.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threadsBefore; }));
  // Checked once the threads are gone, when no late call can add to the counts: one close per end
  // and round, none repeated.
  EXPECT_EQ(events->Count("server-close"), 2u);
  EXPECT_EQ(events->Count("client-close"), 2u);
}

TEST(NetworkTest, ObjectsThatOutliveTheirNetworkAnswerAsClosed) {
  Events events;
  auto network = Network::Create();
  auto server = network->Listen("memory:outlive");
  auto session = network->Connect("memory:outlive");
  auto runner = network->GetTaskRunner();
  // Dropped on the test thread, unlike in the test before, so the session is expected to be closed
  // as soon as this returns and is checked without polling.
  network.reset();

  EXPECT_TRUE(session->IsDisconnected());
  EXPECT_EQ(SendText(*session, "late"), kTransportErrorDisconnected);
  EXPECT_FALSE(session->GetTransporter());
  session->Disconnect();
  // Listeners can still be added to a closed session but are not called, not even a close listener
  // for the close that has already happened.
  session->AddRequestListener([&events](boost::shared_ptr<Session>, ByteVectorPtr) {
    events.Add("never");
    return kTransportErrorNone;
  });
  session->AddSessionCloseListener([&events](boost::shared_ptr<Session>) {
    events.Add("never");
    return kTransportErrorNone;
  });
  EXPECT_EQ(server->GetSpec(), "memory:outlive");
  server->AddRequestListener(
      [](boost::shared_ptr<Session>, ByteVectorPtr) { return kTransportErrorNone; });
  // Posting to a runner whose network is gone must neither throw nor run the task on the calling
  // thread.
  runner->Post([&events] { events.Add("never"); }, 0);
  EXPECT_EQ(events.Count("never"), 0u);  // no thread is left that could run them
}

}  // namespace
}  // namespace quilltransport
