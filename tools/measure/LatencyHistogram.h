#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quillmeasure {

// Counts durations in nanoseconds into log-linear buckets: exact below 64 ns, then 64
// buckets per power of two, so a quantile is off by at most 1/128 of its value. Fixed size,
// no allocation while recording.
//
// Threads: Record from any threads at once (relaxed atomic increments); read the quantiles
// once recording has stopped.
class LatencyHistogram {
 public:
  LatencyHistogram();

  LatencyHistogram(const LatencyHistogram&) = delete;
  LatencyHistogram& operator=(const LatencyHistogram&) = delete;

  void Record(std::uint64_t nanoseconds);

  std::uint64_t Count() const;
  // The duration below which the fraction `quantile` (0 to 1) of the recorded ones lie, as
  // the middle of its bucket, in nanoseconds; 0 when nothing was recorded.
  double Quantile(double quantile) const;

 private:
  static constexpr int kSubBucketBits = 6;
  static constexpr std::size_t kSubBuckets = std::size_t(1) << kSubBucketBits;
  static constexpr std::size_t kBuckets = kSubBuckets + (64 - kSubBucketBits) * kSubBuckets;

  static std::size_t BucketOf(std::uint64_t nanoseconds);
  static double MiddleOf(std::size_t bucket);

  std::array<std::atomic<std::uint64_t>, kBuckets> mCounts;
};

}  // namespace quillmeasure
