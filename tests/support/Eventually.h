#pragma once

// Polls a condition that no notification reports, such as a flag of the code under test or a
// figure of the system.

#include "support/Deadline.h"

#include <chrono>
#include <functional>
#include <thread>

namespace quilltest {

// True once `condition` holds, checked every `interval`; false at the deadline. Runs the
// condition on the calling thread only.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::microseconds interval = std::chrono::milliseconds(2)) {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (interval.count() > 0) {
      std::this_thread::sleep_for(interval);
    } else {
      std::this_thread::yield();
    }
  }
  return true;
}

}  // namespace quilltest
