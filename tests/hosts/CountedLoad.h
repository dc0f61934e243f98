#pragma once

#include "LatencyHistogram.h"

#include <quillmarshal/RPCClient.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quillhosts {

// Keeps K "echo" calls in flight on one client, each carrying its own number in its payload,
// and keeps account of how every call ended, so that a run can prove that each call it sent
// ended exactly once: answered with the echo of its own payload, or failed with an error
// code. Each ending sends the next call, until the calls run out, Stop, or an error answer
// (the first error stops the sending; the calls in flight still end).
//
// Owns: the per-call accounts. The client is the caller's and outlives the load's calls.
// Threads: Start, Stop, WaitIdle and Summarise on one thread; the callbacks on transport
//   threads; Answered from any thread. Locks: mIdleMutex to announce the last ending,
//   mErrorMutex around the error tally and the time of the first loss.
class CountedLoad {
 public:
  typedef std::chrono::system_clock WallClock;
  typedef std::chrono::steady_clock Clock;

  CountedLoad(quillmarshal::RPCClient& client, std::uint64_t calls, std::size_t payloadBytes);

  CountedLoad(const CountedLoad&) = delete;
  CountedLoad& operator=(const CountedLoad&) = delete;

  void Start(int concurrency);
  // No call is sent after this; those in flight still end.
  void Stop();
  // True once every call sent has ended, before `deadline`.
  bool WaitIdle(Clock::time_point deadline);
  std::uint64_t Answered() const { return mAnswered.load(std::memory_order_relaxed); }

  // How the calls sent so far ended, for a run that has waited until idle.
  struct Summary {
    // Every call sent ended once, and every answer was its call's echo.
    bool mExactlyOnce = false;
    std::uint64_t mErrors = 0;      // calls that ended with an error, of any code
    std::uint64_t mLostErrors = 0;  // of those, the ones with -10001 (connection ended)
    // "result key=value ...": sent, answered, errors with their codes
    // (error_codes=-10001x16,...), calls that ended twice (duplicates) or not at all
    // (unended), answers that were not the echo of their call (mismatched), exactly_once, the
    // rate over `elapsed`, latency quantiles in microseconds, and, once a call ended with
    // -10001, the wall-clock milliseconds of that first loss and of the last answer before it.
    std::string mLine;
  };
  Summary Summarise(Clock::duration elapsed);

 private:
  void SendNext();
  void Answer(std::uint64_t call, Clock::time_point sent, const quillmarshal::Variant& result);
  void Fail(std::uint64_t call, std::int32_t code);
  bool End(std::uint64_t call);
  void EndChain();
  quillmarshal::WString PayloadOf(std::uint64_t call) const;

  quillmarshal::RPCClient& mClient;
  const std::uint64_t mCalls;
  const std::size_t mPayloadBytes;
  const std::unique_ptr<std::atomic<std::uint8_t>[]> mEndings;  // per call: times it ended
  quillmeasure::LatencyHistogram mHistogram;
  std::atomic<bool> mStopping{false};
  std::atomic<std::uint64_t> mNext{0};
  std::atomic<int> mChains{0};
  std::atomic<std::uint64_t> mAnswered{0};
  std::atomic<std::uint64_t> mMismatched{0};
  std::atomic<std::uint64_t> mDuplicates{0};
  std::atomic<std::int64_t> mLastAnswerMilliseconds{0};  // wall clock
  std::mutex mIdleMutex;
  std::condition_variable mIdle;
  std::mutex mErrorMutex;
  std::map<std::int32_t, std::uint64_t> mErrors;  // guarded by mErrorMutex
  std::int64_t mLostMilliseconds = 0;             // likewise; wall clock of the first -10001
  std::int64_t mLastAnswerBeforeLoss = 0;         // likewise
};

}  // namespace quillhosts
