#pragma once

#include "BenchArguments.h"
#include "LatencyHistogram.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace quillbench {

// Measures one run of a client: the calls answered inside the measured window (which opens
// after the warm-up) and the latency of each, from the moment its request was handed to the
// library or socket until its answer reached the caller, in a quillmeasure::LatencyHistogram.
//
// Threads: Record, RecordFailure and Histogram from any thread; Running, Open and Close from
//   any thread once Start has returned; Start and Report from the thread that runs the
//   benchmark, Report once the calls have ended.
class LatencyRecorder {
 public:
  typedef std::chrono::steady_clock Clock;

  explicit LatencyRecorder(const BenchArguments& arguments);

  LatencyRecorder(const LatencyRecorder&) = delete;
  LatencyRecorder& operator=(const LatencyRecorder&) = delete;

  // Begins the warm-up now; the window closes mSeconds after it opens.
  void Start();
  // True until the window closes: issue new calls only while this holds.
  bool Running() const { return Clock::now() < mClose; }
  Clock::time_point Open() const { return mOpen; }
  Clock::time_point Close() const { return mClose; }

  void Record(Clock::time_point sent, Clock::time_point answered);
  // Calls that failed or came back wrong.
  void RecordFailure(std::uint64_t count = 1);
  // Where a client that times its calls itself (quillmeasure::EchoLoad) records them.
  quillmeasure::LatencyHistogram& Histogram() { return mHistogram; }

  // Prints one line on stdout:
  //   result impl=NAME socket=KIND inflight=K calls=N seconds=S calls_per_s=R
  //          p50_us=A p99_us=B p999_us=C failures=F sessions=N payload=P
  // K is per session; N and R count over all sessions.
  // Returns the exit status of the program: 0, or 1 when a call failed or none was counted.
  int Report(const std::string& implementation);

 private:
  const BenchArguments mArguments;
  Clock::time_point mOpen;
  Clock::time_point mClose;
  quillmeasure::LatencyHistogram mHistogram;
  std::atomic<std::uint64_t> mFailures{0};
};

}  // namespace quillbench
