#pragma once

#include <quilltransport/Listeners.h>

namespace quilltransport {

// Runs posted tasks later, on a thread of the implementation: each task once, never inside
// Post, one at a time and in the order posted. A task that throws is caught and traced; the
// next one runs. Once the implementation has begun to shut down, a posted task may be
// dropped (destroyed without running); the implementation says from when.
//
// Threads: Post from any thread.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;

  // `flags` is reserved and passed as 0.
  virtual void Post(const Task& task, int flags) = 0;
};

}  // namespace quilltransport
