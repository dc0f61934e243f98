#pragma once

#include <quillmarshal/Subscription.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmarshal {
namespace detail {

// Decides whether the callbacks of one subscription may still run, and lets the subscription's
// completion wait for those that run on other threads. The subscription's last callback (its
// end: onEnd, or an end the client reports) passes as the last one: from then on no pass
// opens, and the handle need not complete the exchange.
//
// Owns: nothing but its state. Shared by the subscription's handle and its callbacks.
// Threads: every member from any thread. Locks: mMutex around the state only; never held
//   while a callback runs.
class DeliveryGate {
 public:
  // One callback run: open when the gate was, and then counted until destroyed.
  class Pass {
   public:
    enum Kind { kOne, kLast };

    explicit Pass(DeliveryGate& gate, Kind kind = kOne);
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

    explicit operator bool() const { return mOpen; }

   private:
    DeliveryGate& mGate;
    bool mOpen;
  };

  // No pass opens from now on. Returns once the open passes of other threads have ended; one
  // of the calling thread (a callback that completes its own subscription) is not waited for.
  void Close();

  // True once a last pass opened: the exchange ended on the client's side already.
  bool HasEnded();

 private:
  std::mutex mMutex;
  std::condition_variable mPassEnded;  // signalled as an open pass ends
  bool mClosed = false;                // guarded by mMutex
  bool mEnded = false;                 // guarded by mMutex
  // The thread of each open pass; guarded by mMutex.
  std::vector<std::thread::id> mOpenPasses;
};

// Makes the handles; the constructor is private so that only the library makes one.
struct SubscriptionAccess {
  static Subscription Make(RPCClient& client, std::int64_t xid, std::shared_ptr<DeliveryGate> gate);
};

}  // namespace detail
}  // namespace quillmarshal
