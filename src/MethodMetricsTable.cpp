/*
 * Counts calls, errors and latencies per method name and kind, using atomics instead of locks.
 * Find hashes the name to a slot, walks that slot's chain and pushes a new entry at its head if
 * none matches; callers then report Begin and End on the entry, in that order for each call.
 * Snapshot copies the counters while they may still be moving. Entries are freed only by the
 * table's destructor, so no thread may still be using one by then.
 */
#include "MethodMetricsTable.h"

#include <quillcore/WString.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string_view>
#include <tuple>
#include <utility>

namespace quillmarshal {

LiveMethodMetrics::LiveMethodMetrics(WString name, CallKind kind)
    : mName(std::move(name)), mKind(kind) {
  // kNoCode lies outside the range of std::int32_t, so no real code, 0 included, can be mistaken
  // for a free slot. Relaxed stores are enough because Find publishes the entry only after
  // construction.
  for (auto& code : mErrorCodes) code.store(kNoCode, std::memory_order_relaxed);
}

void LiveMethodMetrics::Begin() { mCalls.fetch_add(1, std::memory_order_relaxed); }

void LiveMethodMetrics::End(bool failed, std::int32_t code, std::uint64_t microseconds) {
  if (failed) CountError(code);
  mBuckets[LatencyHistogram::BucketOf(microseconds)].fetch_add(1, std::memory_order_relaxed);
  mLatencySum.fetch_add(microseconds, std::memory_order_relaxed);
  std::uint64_t max = mLatencyMax.load(std::memory_order_relaxed);
  // A failed exchange reloads `max`. With 80 stored and 120 to record, another thread may store
  // 150 first; `max` then becomes 150 and the loop ends without lowering it.
  while (max < microseconds &&
         !mLatencyMax.compare_exchange_weak(max, microseconds, std::memory_order_relaxed)) {
  }
}

void LiveMethodMetrics::CountError(std::int32_t code) {
  for (std::size_t slot = 0; slot < mErrorCodes.size(); ++slot) {
    std::int64_t held = mErrorCodes[slot].load(std::memory_order_acquire);
    // The strong exchange matters: a spurious failure would leave `held` at kNoCode, and the code
    // could go on to claim a second slot. On a real failure `held` is the winner's code, so a
    // thread with the same code still counts here and one with another code tries the next slot.
    if (held == kNoCode &&
        mErrorCodes[slot].compare_exchange_strong(held, code, std::memory_order_acq_rel)) {
      held = code;
    }
    if (held == code) {
      mErrorCounts[slot].fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  // Reached when every slot is held by some other code.
  mOtherErrors.fetch_add(1, std::memory_order_relaxed);
}

MethodMetrics LiveMethodMetrics::Snapshot() const {
  MethodMetrics metrics;
  metrics.mName = quillcore::UTF16to8(mName);
  metrics.mKind = mKind;
  for (std::size_t slot = 0; slot < mErrorCodes.size(); ++slot) {
    const std::int64_t code = mErrorCodes[slot].load(std::memory_order_acquire);
    const std::uint64_t count = mErrorCounts[slot].load(std::memory_order_relaxed);
    // A slot can be claimed with its count still 0, between the two steps of CountError; it is
    // left out until the count arrives.
    if (code != kNoCode && count != 0) metrics.mErrors[static_cast<std::int32_t>(code)] = count;
  }
  metrics.mOtherErrors = mOtherErrors.load(std::memory_order_relaxed);
  LatencyHistogram& latency = metrics.mLatency;
  for (std::size_t bucket = 0; bucket < LatencyHistogram::kBucketCount; ++bucket) {
    latency.mBuckets[bucket] = mBuckets[bucket].load(std::memory_order_relaxed);
    latency.mCount += latency.mBuckets[bucket];  // consistent with the buckets, whatever races
  }
  latency.mSum = mLatencySum.load(std::memory_order_relaxed);
  latency.mMax = mLatencyMax.load(std::memory_order_relaxed);
  // Read after the ends, so that a call never shows as ended before it began.
  metrics.mCalls = std::max(mCalls.load(std::memory_order_relaxed), latency.mCount);
  // Cannot wrap, thanks to the maximum above: if 3 begun calls are read but 4 ended ones, mCalls
  // becomes 4 and none is in flight.
  metrics.mInFlight = metrics.mCalls - latency.mCount;
  return metrics;
}

MethodMetricsTable::MethodMetricsTable() {
  for (auto& slot : mSlots) slot.store(nullptr, std::memory_order_relaxed);
}

MethodMetricsTable::~MethodMetricsTable() {
  for (auto& slot : mSlots) {
    LiveMethodMetrics* entry = slot.load(std::memory_order_acquire);
    while (entry != nullptr) {
      const std::unique_ptr<LiveMethodMetrics> owned(entry);
      // The link has to be read before `owned` deletes the entry at the end of this pass.
      entry = entry->mNext.load(std::memory_order_relaxed);
    }
  }
}

LiveMethodMetrics* MethodMetricsTable::Find(const WString& name, CallKind kind) {
  // The kind merely shifts the slot, so a chain can mix names and kinds and the search compares
  // both.
  const std::size_t hash =
      std::hash<std::u16string_view>()(std::u16string_view(name.data(), name.size())) +
      static_cast<std::size_t>(kind);
  std::atomic<LiveMethodMetrics*>& slot = mSlots[hash % kSlots];
  LiveMethodMetrics* head = slot.load(std::memory_order_acquire);
  std::unique_ptr<LiveMethodMetrics> made;
  for (;;) {
    for (LiveMethodMetrics* entry = head; entry != nullptr;
         entry = entry->mNext.load(std::memory_order_relaxed)) {
      if (entry->GetKind() == kind && entry->GetName() == name) return entry;
    }
    if (!made) made = std::make_unique<LiveMethodMetrics>(name, kind);
    // Linked before the exchange publishes it; the exchange's release order lets readers that
    // acquire the head follow mNext with relaxed loads. The exchange succeeds only if the head is
    // still the one searched from, so two threads cannot both add the same method. The loser finds
    // the winner's entry on its next pass and `made` frees the spare.
    made->mNext.store(head, std::memory_order_relaxed);
    // On failure `head` is the chain another thread published meanwhile: search it again.
    if (slot.compare_exchange_weak(head, made.get(), std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
      return made.release();
    }
  }
}

MetricsSnapshot MethodMetricsTable::Snapshot() const {
  MetricsSnapshot snapshot;
  for (const auto& slot : mSlots) {
    for (const LiveMethodMetrics* entry = slot.load(std::memory_order_acquire); entry != nullptr;
         entry = entry->mNext.load(std::memory_order_relaxed)) {
      snapshot.mMethods.push_back(entry->Snapshot());
    }
  }
  // Chain order depends on hashes and on which entry came first; sorting by name, then kind, gives
  // a stable order.
  std::sort(snapshot.mMethods.begin(), snapshot.mMethods.end(),
            [](const MethodMetrics& left, const MethodMetrics& right) {
              return std::tie(left.mName, left.mKind) < std::tie(right.mName, right.mKind);
            });
  return snapshot;
}

}  // namespace quillmarshal
