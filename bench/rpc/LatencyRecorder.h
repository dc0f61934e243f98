#pragma once

#include "BenchArguments.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace quillbench {

// Measures one run of a client: the calls answered inside the measured window (which opens
// after the warm-up) and the latency of each, from the moment its request was handed to the
// library or socket until its answer reached the caller.
//
// Threads: Record and RecordFailure from any thread, under mMutex; Running from any thread
//   once Start has returned; Start and Report from the thread that runs the benchmark.
class LatencyRecorder {
 public:
  typedef std::chrono::steady_clock Clock;

  explicit LatencyRecorder(const BenchArguments& arguments);

  // Begins the warm-up now; the window closes mSeconds after it opens.
  void Start();
  // True until the window closes: issue new calls only while this holds.
  bool Running() const { return Clock::now() < mClose; }

  void Record(Clock::time_point sent, Clock::time_point answered);
  // A call that failed or came back wrong.
  void RecordFailure();

  // Prints one line on stdout:
  //   result impl=NAME socket=KIND inflight=K calls=N seconds=S calls_per_s=R
  //          p50_us=A p99_us=B p999_us=C failures=F
  // Returns the exit status of the program: 0, or 1 when a call failed or none was counted.
  int Report(const std::string& implementation);

 private:
  const BenchArguments mArguments;
  Clock::time_point mOpen;
  Clock::time_point mClose;
  std::mutex mMutex;
  std::vector<double> mMicroseconds;  // guarded by mMutex
  std::uint64_t mFailures = 0;        // guarded by mMutex
};

}  // namespace quillbench
