#pragma once

#include <chrono>
#include <initializer_list>

namespace quillhosts {

// Turns the given signals into bytes on a pipe that one thread waits on, whichever thread
// the system delivers a signal to (the library may start threads before main, so blocking
// the signals in main's thread alone would not keep them from those threads).
//
// Owns: the pipe and the handlers, for the life of the process (one instance at most).
// Threads: construct, then Wait, on one thread; the handlers on any.
class SignalPipe {
 public:
  explicit SignalPipe(std::initializer_list<int> signals);

  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  // The next signal that arrived, or 0 when none did within `timeout`.
  int Wait(std::chrono::milliseconds timeout);
};

}  // namespace quillhosts
