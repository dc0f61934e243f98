/*
 * Counts the calls whose answers land in a time window and turns them into one result line and an
 * exit status. Start fixes the window, Record filters against it, and Report reads the totals once
 * the calls have ended.
 */
#include "LatencyRecorder.h"

#include <cstdio>

namespace quillbench {

namespace {

std::chrono::nanoseconds Duration(double seconds) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

}  // namespace

// Until Start runs, both ends lie at the clock's maximum, so Record drops what it is given.
LatencyRecorder::LatencyRecorder(const BenchArguments& arguments)
    : mArguments(arguments), mOpen(Clock::time_point::max()), mClose(Clock::time_point::max()) {}

void LatencyRecorder::Start() {
  mOpen = Clock::now() + Duration(mArguments.mWarmupSeconds);
  mClose = mOpen + Duration(mArguments.mSeconds);
}

void LatencyRecorder::Record(Clock::time_point sent, Clock::time_point answered) {
  // Only the answer time decides: with a warm-up of 0.5 s, a call sent at 0.4 s and answered at
  // 0.6 s counts, with its full latency.
  if (answered < mOpen || answered > mClose) return;
  const auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(answered - sent);
  mHistogram.Record(static_cast<std::uint64_t>(latency.count()));
}

void LatencyRecorder::RecordFailure(std::uint64_t count) {
  mFailures.fetch_add(count, std::memory_order_relaxed);
}

int LatencyRecorder::Report(const std::string& implementation) {
  const std::uint64_t calls = mHistogram.Count();
  const std::uint64_t failures = mFailures.load();
  const double seconds = mArguments.mSeconds;
  std::printf(
      "result impl=%s socket=%s inflight=%d calls=%llu seconds=%.3f calls_per_s=%.0f "
      "p50_us=%.1f p99_us=%.1f p999_us=%.1f failures=%llu sessions=%d payload=%zu\n",
      implementation.c_str(), SocketKind(mArguments.mSpec).c_str(), mArguments.mInFlight,
      static_cast<unsigned long long>(calls), seconds, static_cast<double>(calls) / seconds,
      mHistogram.Quantile(0.5) / 1000, mHistogram.Quantile(0.99) / 1000,
      mHistogram.Quantile(0.999) / 1000, static_cast<unsigned long long>(failures),
      mArguments.mSessions, mArguments.mPayloadBytes);
  std::fflush(stdout);
  // Failures are counted without regard to the window, so one during the warm-up also makes the
  // status 1.
  return failures == 0 && calls != 0 ? 0 : 1;
}

}  // namespace quillbench
