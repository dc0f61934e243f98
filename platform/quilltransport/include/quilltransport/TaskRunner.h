#pragma once

#include <quilltransport/Listeners.h>

#include <chrono>
#include <cstdint>

namespace quilltransport {

/// Runs posted tasks later, on a thread of the implementation: each task once, never inside
/// Post, one at a time and in the order posted. A task that throws is caught and traced; the
/// next one runs. Once the implementation has begun to shut down, a posted task may be
/// dropped (destroyed without running); the implementation says from when.
///
/// Delayed tasks (PostAfter) run on the same thread and under the same rules as posted ones,
/// once their delay has passed on Now()'s clock. Those that are due together run in the order
/// of their due times, equal ones in the order of their PostAfter calls. A runner that does
/// not override PostAfter cannot run delayed tasks: its PostAfter returns 0.
///
/// Threads: Post, Now, PostAfter and CancelDelayed from any thread, tasks included. None of
///   them runs a task itself.
class TaskRunner {
 public:
  typedef std::chrono::steady_clock Clock;
  /// Names one delayed task of one runner; unique within that runner. 0 names no task.
  typedef std::uint64_t DelayedTaskID;

  virtual ~TaskRunner() = default;

  /// `flags` is reserved and passed as 0.
  virtual void Post(const Task& task, int flags) = 0;

  /// The clock delays are measured on: Clock::now() unless the runner keeps its own (a test
  /// runner does). Never goes back.
  virtual Clock::time_point Now() { return Clock::now(); }

  /// Runs `task` once, as Post would, once `delay` has passed on Now()'s clock, unless it is
  /// cancelled first. A delay <= 0 runs it as soon as possible, never inside PostAfter; a
  /// delay too large for the clock waits for ever. Returns its id (never 0), or 0 when the
  /// runner cannot run delayed tasks or has begun to shut down: the runner then keeps no
  /// copy of `task`. A runner that shuts down drops (destroys without running) every task
  /// still waiting, as its own comment says.
  virtual DelayedTaskID PostAfter([[maybe_unused]] const Task& task,
                                  [[maybe_unused]] Clock::duration delay) {
    return 0;
  }

  /// True when the task will not run: it was still waiting and is now dropped, its copy
  /// destroyed on the calling thread before CancelDelayed returns. False when it has run, is
  /// running, or is already handed over to run (due and queued, see the runner), when it was
  /// cancelled or dropped before, or when `id` is unknown or 0. After false the task may still
  /// run, even after CancelDelayed returns: a caller that cancels must cope with that.
  virtual bool CancelDelayed([[maybe_unused]] DelayedTaskID id) { return false; }
};

}  // namespace quilltransport
