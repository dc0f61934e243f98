/*
 * Blocks three signals at construction and takes them synchronously in Wait, with no handler.
 */
#include "StopSignals.h"

#include <pthread.h>

namespace quillrpc {

StopSignals::StopSignals() {
  sigemptyset(&mSignals);
  sigaddset(&mSignals, SIGINT);
  sigaddset(&mSignals, SIGTERM);
  sigaddset(&mSignals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &mSignals, nullptr);
}

const char* StopSignals::Wait(const std::function<void()>& onReport) {
  for (;;) {
    int signal = 0;
    if (sigwait(&mSignals, &signal) != 0) continue;
    // The set holds three signals, so what is neither SIGUSR1 nor SIGINT is SIGTERM.
    if (signal != SIGUSR1) return signal == SIGINT ? "SIGINT" : "SIGTERM";
    if (onReport) onReport();
  }
}

}  // namespace quillrpc
