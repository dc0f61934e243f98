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

namespace quillrpc {

// Keeps a fixed number of "echo" requests in flight on one client: each answer records its
// latency and, at once, sends the next request from the callback, until Stop, an error answer
// or the end of the connection.
//
// Owns: the shared nodes of the request (method and params; only read while sending).
// Threads: Start, Stop and WaitIdle on one thread; the callbacks on transport threads.
//   Destroy only after WaitIdle returned true or the client is gone.
// Locks: mIdleMutex, only to wait for and announce the last request's end; mErrorMutex
//   around the first error.
class EchoLoad {
 public:
  typedef std::chrono::steady_clock Clock;

  EchoLoad(quillmarshal::RPCClient& client, std::size_t payloadBytes, LatencyHistogram& histogram);

  EchoLoad(const EchoLoad&) = delete;
  EchoLoad& operator=(const EchoLoad&) = delete;

  void Start(int concurrency);
  // Answers from now on are neither recorded nor followed by a new request.
  void Stop();
  // True once no request is in flight, before `deadline`.
  bool WaitIdle(Clock::time_point deadline);

  // Answers recorded before Stop.
  std::uint64_t Completed() const { return mCompleted.load(std::memory_order_relaxed); }
  // True when a request was terminated because the connection ended.
  bool ConnectionLost() const { return mConnectionLost.load(); }
  // The first error answer, if one came: "error CODE: MESSAGE". Empty otherwise.
  std::string FirstError();

 private:
  void SendOne();
  void Finish(Clock::time_point start);
  void Fail(std::int32_t code, const quillmarshal::WString& message);
  void EndOne();

  quillmarshal::RPCClient& mClient;
  LatencyHistogram& mHistogram;
  const quillmarshal::Variant mMethod;
  const quillmarshal::Variant mParams;
  std::atomic<bool> mStopping{false};
  std::atomic<bool> mConnectionLost{false};
  std::atomic<int> mInFlight{0};
  std::atomic<std::uint64_t> mCompleted{0};
  std::mutex mIdleMutex;
  std::condition_variable mIdle;
  std::mutex mErrorMutex;
  std::string mFirstError;  // guarded by mErrorMutex
};

}  // namespace quillrpc
