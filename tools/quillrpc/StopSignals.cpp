#include "StopSignals.h"

#include <pthread.h>

namespace quillrpc {

StopSignals::StopSignals() {
  sigemptyset(&mSignals);
  sigaddset(&mSignals, SIGINT);
  sigaddset(&mSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &mSignals, nullptr);
}

const char* StopSignals::Wait() {
  int signal = 0;
  while (sigwait(&mSignals, &signal) != 0) {
  }
  return signal == SIGINT ? "SIGINT" : "SIGTERM";
}

}  // namespace quillrpc
