#pragma once

#include <quillmarshal/CallKind.h>
#include <quillmarshal/Metrics.h>
#include <quillmarshal/ValueTree.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quillmarshal {

// The live counters of one method called as one kind, updated by every session at once.
//
// Threads: any; lock-free (relaxed atomics: a snapshot's members may be a moment apart).
// Owned by its MethodMetricsTable, which it never leaves.
class LiveMethodMetrics {
 public:
  LiveMethodMetrics(WString name, CallKind kind);

  LiveMethodMetrics(const LiveMethodMetrics&) = delete;
  LiveMethodMetrics& operator=(const LiveMethodMetrics&) = delete;

  const WString& GetName() const { return mName; }
  CallKind GetKind() const { return mKind; }

  // A call begins: counted, and in flight until End. One atomic add.
  void Begin();
  // A call that began ends after `microseconds`, in the error `code` when `failed`. Two atomic
  // adds and a load (three with an error, more for a new maximum).
  void End(bool failed, std::int32_t code, std::uint64_t microseconds);

  MethodMetrics Snapshot() const;

  // The next entry of the table's chain; set once, before the entry is published.
  std::atomic<LiveMethodMetrics*> mNext{nullptr};

 private:
  static constexpr std::int64_t kNoCode = INT64_MIN;  // a free error slot

  void CountError(std::int32_t code);

  const WString mName;
  const CallKind mKind;
  std::atomic<std::uint64_t> mCalls{0};  // in flight: those not counted in the buckets yet
  // Error slots, claimed by code on first use and never given back.
  std::array<std::atomic<std::int64_t>, MethodMetrics::kTrackedErrorCodes> mErrorCodes;
  std::array<std::atomic<std::uint64_t>, MethodMetrics::kTrackedErrorCodes> mErrorCounts{};
  std::atomic<std::uint64_t> mOtherErrors{0};
  std::array<std::atomic<std::uint64_t>, LatencyHistogram::kBucketCount> mBuckets{};
  std::atomic<std::uint64_t> mLatencySum{0};
  std::atomic<std::uint64_t> mLatencyMax{0};
};

// An endpoint's metrics of every method it has seen: one entry per name and kind, made on
// first demand and kept until the table goes, so that a call finds its entry with one lookup
// and then counts on atomics only.
//
// Owns: its entries. Threads: any; Find and Snapshot take no lock (entries are published with
// a compare-and-swap on a chain per slot; a chain only grows). Names come from registered
// handlers or the application's own calls, never from the wire alone, which bounds the table.
class MethodMetricsTable {
 public:
  MethodMetricsTable();
  ~MethodMetricsTable();

  MethodMetricsTable(const MethodMetricsTable&) = delete;
  MethodMetricsTable& operator=(const MethodMetricsTable&) = delete;

  // The entry of `name` and `kind`, made now if there was none; valid while the table lives.
  // Raises std::bad_alloc only, when it has to be made.
  LiveMethodMetrics* Find(const WString& name, CallKind kind);

  MetricsSnapshot Snapshot() const;

 private:
  static constexpr std::size_t kSlots = 64;

  std::array<std::atomic<LiveMethodMetrics*>, kSlots> mSlots;
};

}  // namespace quillmarshal
