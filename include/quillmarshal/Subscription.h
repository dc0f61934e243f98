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

// The client end of one typed exchange, as Subscribe (TypedClient.h) returns it. While the
// handle holds the exchange, every answer of the exchange reaches the subscription's callbacks;
// Complete() or the handle's destruction completes the exchange (RPCClient::CompleteRequestEx),
// so later answers are dropped. An error answer does not complete it.
//
// Owns: a share of the state that decides whether the callbacks may still run; a pointer to
//   the RPCClient, which it does not own (RPCClient cannot be copied or shared): complete or
//   destroy the handle before that client is destroyed.
// Threads: move-only; one thread at a time uses one handle, any thread. Once Complete() (or
//   the destructor) returns, none of the subscription's callbacks runs any more: it waits for
//   those that other threads are running, so do not complete a subscription while holding a
//   lock that its callbacks take. A callback may complete its own subscription; it then
//   finishes after Complete() returns.
class QUILLMARSHAL_EXPORT Subscription {
 public:
  // Holds nothing.
  Subscription() noexcept;
  ~Subscription();

  Subscription(Subscription&& other) noexcept;
  // Completes the exchange this handle held, then takes over `other`'s.
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Completes the exchange; does nothing when the handle holds none or completed it before.
  void Complete() noexcept;
  // The exchange id, also after Complete(); 0 for a handle that never held one or was moved
  // from.
  std::int64_t GetXID() const { return mXID; }

 private:
  friend struct detail::SubscriptionAccess;
  Subscription(RPCClient& client, std::int64_t xid, std::shared_ptr<detail::DeliveryGate> gate);

  RPCClient* mClient = nullptr;
  std::int64_t mXID = 0;
  std::shared_ptr<detail::DeliveryGate> mGate;  // empty once completed
};

}  // namespace quillmarshal
