#pragma once

#include <quilltransport/Listeners.h>

namespace quilltransport {

// Runs posted tasks later, each once, on a thread of the implementation.
//
// Threads: Post from any thread.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;

  // `task` runs once, later; `flags` is reserved and passed as 0.
  virtual void Post(const Task& task, int flags) = 0;
};

}  // namespace quilltransport
