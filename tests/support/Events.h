#pragma once

// Named lists of values that listeners and tasks fill from any thread, with waits.
//
// Threads: any. Locks: one mutex around the lists; Add notifies under it, so that a waiter may
// destroy the object once it wakes.

#include "support/Deadline.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quilltest {

class Events {
 public:
  void Add(const std::string& key, const std::string& value = std::string()) {
    std::lock_guard<std::mutex> lock(mMutex);
    mValues[key].push_back(value);
    mChanged.notify_all();
  }

  std::size_t Count(const std::string& key) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mValues[key].size();
  }

  std::vector<std::string> Values(const std::string& key) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mValues[key];
  }

  // True once `key` has at least `count` values; false after `timeout`.
  bool WaitForCount(const std::string& key, std::size_t count,
                    std::chrono::milliseconds timeout = kDeadline) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout, [&] { return mValues[key].size() >= count; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::map<std::string, std::vector<std::string>> mValues;  // guarded by mMutex
};

}  // namespace quilltest
