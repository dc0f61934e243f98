#include "LatencyHistogram.h"

#include <cmath>

namespace quillmeasure {

LatencyHistogram::LatencyHistogram() {
  for (auto& count : mCounts) count.store(0, std::memory_order_relaxed);
}

void LatencyHistogram::Record(std::uint64_t nanoseconds) {
  mCounts[BucketOf(nanoseconds)].fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t LatencyHistogram::Count() const {
  std::uint64_t total = 0;
  for (const auto& count : mCounts) total += count.load(std::memory_order_relaxed);
  return total;
}

double LatencyHistogram::Quantile(double quantile) const {
  const std::uint64_t total = Count();
  if (total == 0) return 0;
  // The rank of the wanted value, counted from 1.
  auto rank = static_cast<std::uint64_t>(std::ceil(quantile * static_cast<double>(total)));
  if (rank < 1) rank = 1;
  std::uint64_t seen = 0;
  for (std::size_t bucket = 0; bucket < kBuckets; ++bucket) {
    seen += mCounts[bucket].load(std::memory_order_relaxed);
    if (seen >= rank) return MiddleOf(bucket);
  }
  return MiddleOf(kBuckets - 1);
}

// Values below kSubBuckets have a bucket each. A larger value with its highest bit at
// position e (e >= kSubBucketBits) falls into octave e - kSubBucketBits + 1, sub-bucket given
// by its kSubBucketBits bits below the highest.
std::size_t LatencyHistogram::BucketOf(std::uint64_t nanoseconds) {
  if (nanoseconds < kSubBuckets) return static_cast<std::size_t>(nanoseconds);
  const int highest = 63 - __builtin_clzll(nanoseconds);
  const int shift = highest - kSubBucketBits;
  const std::size_t sub = static_cast<std::size_t>(nanoseconds >> shift) & (kSubBuckets - 1);
  return kSubBuckets + static_cast<std::size_t>(shift) * kSubBuckets + sub;
}

double LatencyHistogram::MiddleOf(std::size_t bucket) {
  if (bucket < kSubBuckets) return static_cast<double>(bucket);
  const std::size_t shift = (bucket - kSubBuckets) / kSubBuckets;
  const std::size_t sub = (bucket - kSubBuckets) % kSubBuckets;
  const double low = std::ldexp(static_cast<double>(kSubBuckets + sub), static_cast<int>(shift));
  const double width = std::ldexp(1.0, static_cast<int>(shift));
  return low + width / 2;
}

}  // namespace quillmeasure
