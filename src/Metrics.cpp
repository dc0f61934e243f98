/*
 * Counts latencies in buckets with fixed upper bounds, estimates quantiles from those counts, and
 * looks methods up in a snapshot. Recording and estimating share the buckets, the count and the
 * largest latency, so Quantile relies on Record raising them together. Nothing here takes a lock.
 */
#include <quillmarshal/Metrics.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillmarshal {

namespace {

// 1, 2, 5 times each power of ten, from 1 us to 500 s.
constexpr std::array<std::uint64_t, LatencyHistogram::kBucketCount - 1> kUpperBounds = {
    1,       2,       5,       10,       20,       50,       100,       200,       500,
    1000,    2000,    5000,    10000,    20000,    50000,    100000,    200000,    500000,
    1000000, 2000000, 5000000, 10000000, 20000000, 50000000, 100000000, 200000000, 500000000};

}  // namespace

std::uint64_t LatencyHistogram::UpperBound(std::size_t bucket) {
  return bucket < kUpperBounds.size() ? kUpperBounds[bucket]
                                      : std::numeric_limits<std::uint64_t>::max();
}

// Bounds are inclusive: 5 falls in the bucket bounded by 5, 6 in the one bounded by 10, and a
// latency above 500000000 in the last bucket, which has no entry in the table.
std::size_t LatencyHistogram::BucketOf(std::uint64_t microseconds) {
  return static_cast<std::size_t>(
      std::lower_bound(kUpperBounds.begin(), kUpperBounds.end(), microseconds) -
      kUpperBounds.begin());
}

void LatencyHistogram::Record(std::uint64_t microseconds) {
  ++mBuckets[BucketOf(microseconds)];
  ++mCount;
  mSum += microseconds;
  mMax = std::max(mMax, microseconds);
}

std::uint64_t LatencyHistogram::Quantile(double q) const {
  if (mCount == 0) return 0;
  q = std::min(1.0, std::max(0.0, q));
  // The rank of the wanted latency among the recorded ones, 1-based.
  const auto rank = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(mCount))));
  std::uint64_t below = 0;
  for (std::size_t bucket = 0; bucket < kBucketCount; ++bucket) {
    const std::uint64_t inBucket = mBuckets[bucket];
    if (below + inBucket < rank) {
      below += inBucket;
      continue;
    }
    const double lower = bucket == 0 ? 0.0 : static_cast<double>(UpperBound(bucket - 1));
    const double upper =
        static_cast<double>(bucket + 1 == kBucketCount ? mMax : UpperBound(bucket));
    // For 6, 7, 8 and 9 us and q = 0.5 the rank is 2, the bucket runs from 5 to 10, and 5 + 5 * 2
    // / 4 = 7.5 rounds to 8. An empty bucket is skipped above, so the divisor is not zero.
    const double share = static_cast<double>(rank - below) / static_cast<double>(inBucket);
    const auto value = static_cast<std::uint64_t>(std::llround(lower + (upper - lower) * share));
    // A lone latency of 6 us would otherwise come out as its bucket's bound, 10.
    return std::min(value, mMax);
  }
  return mMax;
}

const MethodMetrics* MetricsSnapshot::Find(const std::string& name, CallKind kind) const {
  for (const MethodMetrics& method : mMethods) {
    if (method.mName == name && method.mKind == kind) return &method;
  }
  return nullptr;
}

}  // namespace quillmarshal
