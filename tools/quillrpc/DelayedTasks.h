#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace quillrpc {

// Runs tasks at their deadlines on one thread of its own, so that a handler can answer later
// without holding a transport thread.
//
// Owns: the thread and the tasks not yet run. Threads: Schedule, Cancel and Count from any
//   thread. The
//   destructor stops the thread and drops the tasks still waiting, unrun. Locks: mMutex,
//   around the queue only; tasks run with no lock held.
class DelayedTasks {
 public:
  typedef std::chrono::steady_clock Clock;

  DelayedTasks();
  ~DelayedTasks();

  DelayedTasks(const DelayedTasks&) = delete;
  DelayedTasks& operator=(const DelayedTasks&) = delete;

  typedef std::uint64_t TaskID;  // never 0

  // `task` runs once, at `deadline` or soon after, unless cancelled first; tasks with one
  // deadline run in the order scheduled. A task must not throw.
  TaskID Schedule(Clock::time_point deadline, std::function<void()> task);
  // Drops a task that has not started, releasing what it holds at once on the calling thread
  // (with no lock held); false when it has run or started, or was cancelled before.
  bool Cancel(TaskID id);
  // The tasks waiting to run.
  std::size_t Count();

 private:
  typedef std::pair<Clock::time_point, TaskID> Key;  // by deadline, then in scheduling order

  void Run();

  std::mutex mMutex;
  std::condition_variable mChanged;
  std::map<Key, std::function<void()>> mTasks;     // guarded by mMutex
  std::map<TaskID, Clock::time_point> mDeadlines;  // of mTasks, guarded by mMutex
  TaskID mLastID = 0;                              // guarded by mMutex
  bool mStopping = false;                          // guarded by mMutex
  std::thread mThread;                             // last: starts once the members above exist
};

}  // namespace quillrpc
