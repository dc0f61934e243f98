#pragma once

#include <quillmarshal/CallKind.h>
#include <quillmarshal/Export.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quillmarshal {

/// A distribution of latencies in microseconds, in log-scaled buckets: the upper bounds run
/// 1, 2, 5, 10, 20, 50, ... microseconds up to 500 s (three per decade), and a last bucket
/// holds everything longer. A plain value: any thread, no lock; the library fills one per
/// method and hands out copies (MetricsSnapshot).
struct QUILLMARSHAL_EXPORT LatencyHistogram {
  static constexpr std::size_t kBucketCount = 28;

  /// The inclusive upper bound of `bucket` in microseconds; the last bucket's is
  /// UINT64_MAX (unbounded).
  static std::uint64_t UpperBound(std::size_t bucket);
  /// The bucket that holds a latency of `microseconds`.
  static std::size_t BucketOf(std::uint64_t microseconds);

  void Record(std::uint64_t microseconds);
  /// The latency below which a fraction `q` (0 to 1) of the recorded ones lie, interpolated
  /// linearly inside its bucket and never above mMax; 0 when nothing was recorded. Its error is
  /// at most the width of the bucket it falls in.
  std::uint64_t Quantile(double q) const;

  std::array<std::uint64_t, kBucketCount> mBuckets{};  ///< counts, not cumulative
  std::uint64_t mCount = 0;
  std::uint64_t mSum = 0;  ///< microseconds
  std::uint64_t mMax = 0;  ///< microseconds
};

/// What one endpoint counted for one method called as one kind (a method called both as a
/// request and as an exchange has two entries).
struct MethodMetrics {
  std::string mName;  ///< UTF-8
  CallKind mKind = CallKind::kRequest;
  std::uint64_t mCalls = 0;  ///< begun, ended or not
  /// Calls that ended in an error, by its code (an error answer, a cancellation, a deadline,
  /// the end of the session). Each method keeps up to kTrackedErrorCodes distinct codes; the
  /// calls that failed with further codes are counted in mOtherErrors.
  std::map<std::int32_t, std::uint64_t> mErrors;
  std::uint64_t mOtherErrors = 0;
  std::uint64_t mInFlight = 0;  ///< begun and not ended yet
  LatencyHistogram mLatency;    ///< of the calls that ended

  static constexpr std::size_t kTrackedErrorCodes = 16;
};

/// A copy of an endpoint's per-method metrics (RPCServer::GetMetrics, RPCClient::GetMetrics).
/// The counters are read one by one while calls go on, so they may be a moment apart: a call
/// that ends during the copy may show in mCalls and not yet in mLatency.
struct QUILLMARSHAL_EXPORT MetricsSnapshot {
  std::vector<MethodMetrics> mMethods;  ///< sorted by name, then kind

  /// The entry of `name` called as `kind`, or null.
  const MethodMetrics* Find(const std::string& name, CallKind kind = CallKind::kRequest) const;
};

}  // namespace quillmarshal
