#pragma once

#include <quillmarshal/ValueTree.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace quillrpc {

// Gathers the answers of one request or exchange for a client subcommand: each answer is
// printed as it arrives (a result as JSON on stdout, an error as "error CODE: MESSAGE" on
// stderr, the end of a deadline as the error -10005 it is), and the main thread waits for the
// outcome. Once the outcome is decided nothing more is printed, and Wait returns only after the
// lines already begun are out.
//
// Threads: the On* members on transport threads (OnInterrupted on a signal watcher's), Wait on
//   one other thread. Locks: mMutex, around the counters only; printing happens outside it.
class AnswerCollector {
 public:
  enum class Outcome {
    kComplete,        // the wanted number of answers came
    kErrorAnswer,     // the peer answered with an error
    kConnectionLost,  // the session ended, or the request was terminated (-10001)
    kTimedOut,        // no answer within the time allowed, with fewer than wanted
    kQuiet,           // no wanted count, and no further answer within the time allowed
    kEnded,           // the server ended the exchange before the wanted count, if any
    kInterrupted,     // SIGINT or SIGTERM came first (Signal names it)
  };

  // `wanted`: the answers that complete the outcome; 0 for no limit. `print`: false keeps
  // the answers off the output.
  AnswerCollector(std::size_t wanted, bool print);

  AnswerCollector(const AnswerCollector&) = delete;
  AnswerCollector& operator=(const AnswerCollector&) = delete;

  void OnResult(const quillmarshal::Variant& result);
  void OnError(std::int32_t code, const quillmarshal::WString& message);
  void OnClosed();
  // The server ended the exchange (its end marker).
  void OnEnd();
  // `signal` arrived: the command is to cancel its call.
  void OnInterrupted(int signal);

  // Waits until the outcome is decided; `idle` is the longest wait for the next answer.
  Outcome Wait(std::chrono::milliseconds idle);
  // The answers printed (or taken, without printing).
  std::size_t Answers();
  // The signal of kInterrupted; 0 for any other outcome.
  int Signal();

 private:
  typedef std::chrono::steady_clock Clock;

  // Takes mMutex. False when the outcome is decided already; otherwise counts the answer as
  // a line in progress and decides `outcome` (if given) or, at the wanted count, kComplete.
  bool BeginAnswer(const Outcome* outcome);
  // Takes mMutex: the line is out.
  void EndAnswer();
  // With mMutex held; the first decision stays.
  void Decide(Outcome outcome);
  // Takes mMutex, decides `outcome` and wakes Wait.
  void DecideNow(Outcome outcome);

  const std::size_t mWanted;
  const bool mPrint;
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mDecided = false;                  // guarded by mMutex
  Outcome mOutcome = Outcome::kTimedOut;  // guarded by mMutex
  std::size_t mAnswers = 0;               // guarded by mMutex
  int mSignal = 0;                        // guarded by mMutex
  int mPrinting = 0;                      // guarded by mMutex: lines begun, not yet out
  Clock::time_point mLastAnswer;          // guarded by mMutex
};

}  // namespace quillrpc
