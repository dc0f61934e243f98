/*
 * Admits callbacks while the gate is open and counts each by its thread. Closing shuts the gate
 * first, then waits until only the closing thread's own callbacks remain.
 */
#include "DeliveryGate.h"

#include <algorithm>
#include <utility>

namespace quillmarshal {
namespace detail {

DeliveryGate::Pass::Pass(DeliveryGate& gate, Kind kind) : mGate(gate), mOpen(false) {
  const std::lock_guard<std::mutex> lock(mGate.mMutex);
  if (mGate.mClosed) return;
  mGate.mOpenPasses.push_back(std::this_thread::get_id());
  mOpen = true;
  // The last pass shuts the gate behind itself but is still counted, so Close waits for it too.
  if (kind == kLast) {
    mGate.mClosed = true;
    mGate.mEnded = true;
  }
}

DeliveryGate::Pass::~Pass() {
  if (!mOpen) return;
  {
    const std::lock_guard<std::mutex> lock(mGate.mMutex);
    std::vector<std::thread::id>& passes = mGate.mOpenPasses;
    // Removes one entry only, as a thread may hold several passes; a pass must therefore end on
    // the thread that opened it.
    passes.erase(std::find(passes.begin(), passes.end(), std::this_thread::get_id()));
  }
  mGate.mPassEnded.notify_all();
}

void DeliveryGate::Close() {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(mMutex);
  mClosed = true;
  mPassEnded.wait(lock, [&] {
    // Waiting for a pass of the calling thread would never end, since that pass ends only after
    // Close returns.
    return std::all_of(mOpenPasses.begin(), mOpenPasses.end(),
                       [self](std::thread::id thread) { return thread == self; });
  });
}

bool DeliveryGate::HasEnded() {
  const std::lock_guard<std::mutex> lock(mMutex);
  return mEnded;
}

Subscription SubscriptionAccess::Make(RPCClient& client, std::int64_t xid,
                                      std::shared_ptr<DeliveryGate> gate) {
  return Subscription(client, xid, std::move(gate));
}

}  // namespace detail
}  // namespace quillmarshal
