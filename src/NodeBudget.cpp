#include <quillmarshal/NodeBudget.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

namespace quillmarshal {

namespace {

std::mutex sBudgetMutex;
JSONNodeBudget sBudget;                        // guarded by sBudgetMutex
std::atomic<std::uint64_t> sBudgetVersion{0};  // raised under sBudgetMutex by every change

// Each thread's copy of the budget and the version it copied, so that a read takes no lock
// while the budget stays as it is.
thread_local std::uint64_t sThreadVersion = 0;
thread_local JSONNodeBudget sThreadBudget;

}  // namespace

std::size_t JSONNodeBudget::NodesFor(std::size_t textBytes) const {
  const double share = std::floor(static_cast<double>(textBytes) * mNodesPerByte);
  // Also when the share is NaN: no bytes at an infinite rate.
  if (!(share < static_cast<double>(mMaximum))) return mMaximum;
  const auto nodes = static_cast<std::size_t>(share);
  if (nodes >= mMaximum || mAllowance >= mMaximum - nodes) return mMaximum;
  return nodes + mAllowance;
}

void SetJSONNodeBudget(const JSONNodeBudget& budget) {
  if (!(budget.mNodesPerByte >= 0)) {
    throw std::invalid_argument("JSON node budget: nodes per byte must be zero or more, not " +
                                std::to_string(budget.mNodesPerByte));
  }
  const std::lock_guard<std::mutex> lock(sBudgetMutex);
  sBudget = budget;
  sBudgetVersion.fetch_add(1, std::memory_order_release);
}

JSONNodeBudget GetJSONNodeBudget() {
  if (sBudgetVersion.load(std::memory_order_acquire) != sThreadVersion) {
    const std::lock_guard<std::mutex> lock(sBudgetMutex);
    sThreadBudget = sBudget;
    sThreadVersion = sBudgetVersion.load(std::memory_order_relaxed);
  }
  return sThreadBudget;
}

}  // namespace quillmarshal
