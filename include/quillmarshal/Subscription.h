#pragma once

#include <quillmarshal/Export.h>

#include <cstdint>
#include <memory>

namespace quillmarshal {

class RPCClient;

namespace detail {
class DeliveryGate;
struct SubscriptionAccess;
}  // namespace detail

/// The client end of one typed exchange, as Subscribe (TypedClient.h) returns it. While the
/// handle holds the exchange, every answer of the exchange reaches the subscription's callbacks;
/// Complete() or the handle's destruction completes the exchange (RPCClient::CompleteRequestEx,
/// which tells the server with rpc.cancel), so later answers are dropped. An error answer does
/// not complete it. The exchange also ends on its own, once, with the last callback of the
/// subscription: onEnd when the server ends it, or onError with kErrorConnectionTerminated,
/// kErrorDeadlineExceeded or kErrorRequestCancelled (see Subscribe); Complete() then only
/// releases the handle.
///
/// Owns: a share of the state that decides whether the callbacks may still run; a pointer to
///   the RPCClient, which it does not own (RPCClient cannot be copied or shared): complete or
///   destroy the handle before that client is destroyed, unless the subscription has ended
///   (the client's destruction ends it, with kErrorConnectionTerminated).
/// Threads: move-only; one thread at a time uses one handle, any thread. Once Complete() (or
///   the destructor) returns, none of the subscription's callbacks runs any more: it waits for
///   those that other threads are running, so do not complete a subscription while holding a
///   lock that its callbacks take. A callback may complete its own subscription; it then
///   finishes after Complete() returns.
class QUILLMARSHAL_EXPORT Subscription {
 public:
  /// Holds nothing.
  Subscription() noexcept;
  ~Subscription();

  Subscription(Subscription&& other) noexcept;
  /// Completes the exchange this handle held, then takes over `other`'s.
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  /// Completes the exchange; does nothing more than release the handle when the handle holds
  /// none, completed it before, or the subscription ended.
  void Complete() noexcept;
  /// The exchange id, also after Complete(); 0 for a handle that never held one or was moved
  /// from.
  std::int64_t GetXID() const { return mXID; }

 private:
  friend struct detail::SubscriptionAccess;
  Subscription(RPCClient& client, std::int64_t xid, std::shared_ptr<detail::DeliveryGate> gate);

  RPCClient* mClient = nullptr;
  std::int64_t mXID = 0;
  std::shared_ptr<detail::DeliveryGate> mGate;  ///< empty once completed
};

}  // namespace quillmarshal
