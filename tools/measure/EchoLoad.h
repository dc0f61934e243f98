#pragma once

#include "LatencyHistogram.h"

#include <quillmarshal/RPCClient.h>
#include <quillmarshal/ValueTree.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace quillmeasure {

// The method every round-trip measurement calls: "echo" with one string parameter, answered
// with that string as the result.
constexpr const char* kEchoMethod = "echo";

// {"method": "echo", "params": [payload]}, a fresh tree for one call.
quillmarshal::Variant MakeEchoRequest(const quillmarshal::WString& payload);

// A payload of `count` ASCII characters, the application's bytes of one call.
quillmarshal::WString MakePayload(std::size_t count);

// True when `result` is a string of `count` units.
bool IsEchoOf(const quillmarshal::Variant& result, std::size_t count);

// Keeps a fixed number of "echo" requests in flight on one client: each echo of the payload
// that arrives inside the measured window records its latency, from building its request until
// its result callback runs, and every answer sends the next request at once from the callback,
// until the window closes, Stop, an error answer or the end of the connection.
//
// Owns: the payload (only read while sending). The client and the histogram are the caller's
//   and outlive the load.
// Threads: Start, Stop and WaitIdle on one thread; the callbacks on transport threads; the
//   counters from any thread. Destroy only after WaitIdle returned true or the client is gone.
// Locks: mIdleMutex, only to wait for and announce the last request's end; mErrorMutex
//   around the first error.
class EchoLoad {
 public:
  typedef std::chrono::steady_clock Clock;

  EchoLoad(quillmarshal::RPCClient& client, std::size_t payloadBytes, LatencyHistogram& histogram);

  EchoLoad(const EchoLoad&) = delete;
  EchoLoad& operator=(const EchoLoad&) = delete;

  // Sends `concurrency` requests. Answers that arrive from `measureFrom` on are recorded and
  // counted; once `measureUntil` has passed no new request is sent.
  void Start(int concurrency, Clock::time_point measureFrom = Clock::time_point::min(),
             Clock::time_point measureUntil = Clock::time_point::max());
  // Answers from now on are neither recorded nor followed by a new request.
  void Stop();
  // True once no request is in flight, before `deadline`.
  bool WaitIdle(Clock::time_point deadline);

  // Answers recorded in the window.
  std::uint64_t Completed() const { return mCompleted.load(std::memory_order_relaxed); }
  // Answers before Stop that were not the echo of the payload, in the window or not; they are
  // neither recorded nor counted as completed.
  std::uint64_t Mismatched() const { return mMismatched.load(std::memory_order_relaxed); }
  // True when a request was terminated because the connection ended.
  bool ConnectionLost() const { return mConnectionLost.load(); }
  // The first error answer, if one came: "error CODE: MESSAGE". Empty otherwise.
  std::string FirstError();

 private:
  void SendOne();
  void Finish(Clock::time_point start, const quillmarshal::Variant& result);
  void Fail(std::int32_t code, const quillmarshal::WString& message);
  void EndOne();

  quillmarshal::RPCClient& mClient;
  LatencyHistogram& mHistogram;
  const quillmarshal::WString mPayload;
  Clock::time_point mMeasureFrom;   // written by Start before the first request
  Clock::time_point mMeasureUntil;  // likewise
  std::atomic<bool> mStopping{false};
  std::atomic<bool> mConnectionLost{false};
  std::atomic<int> mInFlight{0};
  std::atomic<std::uint64_t> mCompleted{0};
  std::atomic<std::uint64_t> mMismatched{0};
  std::mutex mIdleMutex;
  std::condition_variable mIdle;
  std::mutex mErrorMutex;
  std::string mFirstError;  // guarded by mErrorMutex
};

}  // namespace quillmeasure
