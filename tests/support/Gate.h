#pragma once

// A one-shot gate: threads wait until the test opens it, or until the deadline.
//
// Threads: any. Locks: one mutex; Open notifies under it, so a waiter that wakes may destroy
// the gate.

#include "support/Deadline.h"

#include <condition_variable>
#include <mutex>

namespace quilltest {

class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mMutex);
    mOpen = true;
    mChanged.notify_all();
  }
  // True once open; false at the deadline.
  bool Wait() {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, kDeadline, [this] { return mOpen; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mOpen = false;  // guarded by mMutex
};

}  // namespace quilltest
