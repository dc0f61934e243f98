/*
 * Passes signal numbers from a handler to a waiting thread through one process-wide pipe: Forward
 * writes a byte per signal and Wait reads one back.
 */
#include "SignalPipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace quillhosts {

namespace {

int sPipe[2] = {-1, -1};

void Forward(int signal) {
  // write may change errno under the code that the signal interrupted.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  (void)!::write(sPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

SignalPipe::SignalPipe(std::initializer_list<int> signals) {
  // The pipe must exist before the handlers that write to it; non-blocking, so a full pipe cannot
  // stall them.
  if (::pipe2(sPipe, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
  struct sigaction action = {};
  action.sa_handler = Forward;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal : signals) ::sigaction(signal, &action, nullptr);
}

int SignalPipe::Wait(std::chrono::milliseconds timeout) {
  pollfd ready = {sPipe[0], POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return 0;
  unsigned char byte = 0;
  return ::read(sPipe[0], &byte, 1) == 1 ? byte : 0;
}

}  // namespace quillhosts
