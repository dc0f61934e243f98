#include <quillmarshal/Subscription.h>

#include "DeliveryGate.h"

#include <quillmarshal/RPCClient.h>

#include <utility>

namespace quillmarshal {

Subscription::Subscription() noexcept = default;

Subscription::Subscription(RPCClient& client, std::int64_t xid,
                           std::shared_ptr<detail::DeliveryGate> gate)
    : mClient(&client), mXID(xid), mGate(std::move(gate)) {}

Subscription::~Subscription() { Complete(); }

Subscription::Subscription(Subscription&& other) noexcept
    : mClient(std::exchange(other.mClient, nullptr)),
      mXID(std::exchange(other.mXID, 0)),
      mGate(std::move(other.mGate)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Complete();
    mClient = std::exchange(other.mClient, nullptr);
    mXID = std::exchange(other.mXID, 0);
    mGate = std::move(other.mGate);
  }
  return *this;
}

// NOLINTNEXTLINE(bugprone-exception-escape): only a broken mutex throws; that ends the process
void Subscription::Complete() noexcept {
  if (!mGate) return;
  const std::shared_ptr<detail::DeliveryGate> gate = std::move(mGate);
  // An exchange that ended is no longer the client's (which may be gone); otherwise first no
  // new delivery, then the end of those under way.
  if (!gate->HasEnded()) mClient->CompleteRequestEx(mXID);
  gate->Close();
}

}  // namespace quillmarshal
