#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace quillrpc {

// Runs tasks at their deadlines on one thread of its own, so that a handler can answer later
// without holding a transport thread.
//
// Owns: the thread and the tasks not yet run. Threads: Schedule from any thread. The
//   destructor stops the thread and drops the tasks still waiting, unrun. Locks: mMutex,
//   around the queue only; tasks run with no lock held.
class DelayedTasks {
 public:
  typedef std::chrono::steady_clock Clock;

  DelayedTasks();
  ~DelayedTasks();

  DelayedTasks(const DelayedTasks&) = delete;
  DelayedTasks& operator=(const DelayedTasks&) = delete;

  // `task` runs once, at `deadline` or soon after; tasks with one deadline run in the order
  // scheduled. A task must not throw.
  void Schedule(Clock::time_point deadline, std::function<void()> task);

 private:
  void Run();

  std::mutex mMutex;
  std::condition_variable mChanged;
  std::multimap<Clock::time_point, std::function<void()>> mTasks;  // guarded by mMutex
  bool mStopping = false;                                          // guarded by mMutex
  std::thread mThread;  // last: starts once the members above exist
};

}  // namespace quillrpc
