#include "LatencyRecorder.h"

#include <algorithm>
#include <cstdio>

namespace quillbench {

namespace {

std::chrono::nanoseconds Duration(double seconds) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

// The sample below which `fraction` of the sorted samples lie.
double Percentile(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
  return sorted[at];
}

}  // namespace

LatencyRecorder::LatencyRecorder(const BenchArguments& arguments)
    : mArguments(arguments), mOpen(Clock::time_point::max()), mClose(Clock::time_point::max()) {
  mMicroseconds.reserve(1u << 20);
}

void LatencyRecorder::Start() {
  mOpen = Clock::now() + Duration(mArguments.mWarmupSeconds);
  mClose = mOpen + Duration(mArguments.mSeconds);
}

void LatencyRecorder::Record(Clock::time_point sent, Clock::time_point answered) {
  if (answered < mOpen || answered > mClose) return;
  const double microseconds = std::chrono::duration<double, std::micro>(answered - sent).count();
  std::lock_guard<std::mutex> lock(mMutex);
  mMicroseconds.push_back(microseconds);
}

void LatencyRecorder::RecordFailure() {
  std::lock_guard<std::mutex> lock(mMutex);
  ++mFailures;
}

int LatencyRecorder::Report(const std::string& implementation) {
  std::lock_guard<std::mutex> lock(mMutex);
  std::sort(mMicroseconds.begin(), mMicroseconds.end());
  const double seconds = mArguments.mSeconds;
  std::printf(
      "result impl=%s socket=%s inflight=%d calls=%zu seconds=%.3f calls_per_s=%.0f "
      "p50_us=%.1f p99_us=%.1f p999_us=%.1f failures=%llu\n",
      implementation.c_str(), SocketKind(mArguments.mSpec).c_str(), mArguments.mInFlight,
      mMicroseconds.size(), seconds, static_cast<double>(mMicroseconds.size()) / seconds,
      Percentile(mMicroseconds, 0.5), Percentile(mMicroseconds, 0.99),
      Percentile(mMicroseconds, 0.999), static_cast<unsigned long long>(mFailures));
  std::fflush(stdout);
  return mFailures == 0 && !mMicroseconds.empty() ? 0 : 1;
}

}  // namespace quillbench
