#pragma once

#include <signal.h>

namespace quillrpc {

// SIGINT and SIGTERM, taken by a waiting thread instead of a handler: the constructor blocks
// them in the calling thread, and every thread started later inherits the mask, so the
// signals stay pending until Wait takes one. Create it before any other thread starts.
// Threads: Wait on one thread.
class StopSignals {
 public:
  StopSignals();

  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Blocks until SIGINT or SIGTERM arrives; returns its name.
  const char* Wait();

 private:
  sigset_t mSignals;
};

}  // namespace quillrpc
