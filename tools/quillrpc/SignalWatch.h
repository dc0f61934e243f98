#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <functional>
#include <thread>

namespace quillrpc {

// Takes the first SIGINT or SIGTERM that arrives while it lives and calls `onSignal` once with
// its number, on a thread of its own (never inside a signal handler), so that a client
// subcommand can cancel its call before it exits. From then on, and once it is destroyed, both
// signals have their default action again: a second Ctrl-C ends the process at once. Whatever
// disposition the signals had before (SIG_IGN in a shell's background job included) is
// replaced while it lives, as serve takes them in the background too.
//
// Owns: the thread and the signal handlers (Boost.Asio's, which only wake the thread).
// Threads: construct and destroy on one thread; the destructor waits for a running `onSignal`
//   to return, so what it uses must outlive this object.
class SignalWatch {
 public:
  typedef std::function<void(int signal)> Callback;

  explicit SignalWatch(Callback onSignal);
  ~SignalWatch();

  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  const Callback mOnSignal;
  boost::asio::io_context mContext;
  boost::asio::signal_set mSignals;  // used on mThread only, once it runs
  std::thread mThread;               // last: starts once the members above exist
};

// "SIGINT" or "SIGTERM".
const char* SignalName(int signal);

}  // namespace quillrpc
