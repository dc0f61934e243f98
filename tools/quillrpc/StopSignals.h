#pragma once

#include <signal.h>

#include <functional>

namespace quillrpc {

// SIGINT and SIGTERM, and SIGUSR1 (a request for a report), taken by a waiting thread instead
// of a handler: the constructor blocks them in the calling thread, and every thread started
// later inherits the mask, so the signals stay pending until Wait takes one. Create it before
// any other thread starts.
// Threads: Wait on one thread.
class StopSignals {
 public:
  StopSignals();

  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Blocks until SIGINT or SIGTERM arrives; returns its name. Each SIGUSR1 that arrives before
  // calls `onReport` (when set) on the waiting thread, and the wait goes on.
  const char* Wait(const std::function<void()>& onReport = nullptr);

 private:
  sigset_t mSignals;
};

}  // namespace quillrpc
