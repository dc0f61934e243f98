#pragma once

#include <quillmarshal/detail/ReplyChannel.h>

#include <quilltransport/PeerIdentity.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace quillmarshal {
namespace detail {

/// What Reply<R> and Reply<void> (Reply.h, which holds the contract) have in common: the
/// channel of the call's one answer, the error answer, and what the caller's side did to the
/// call. Only the Reply types derive from it.
class ReplyBase {
 public:
  /// Sends the error `code` with `message` (UTF-8).
  void Fail(std::int32_t code, const std::string& message) const {
    mChannel.SendError(code, message);
  }

  bool IsCancelled() const { return mChannel.IsCancelled(); }
  void OnCancelled(std::function<void()> callback) const {
    mChannel.OnCancelled(std::move(callback));
  }
  std::optional<std::chrono::milliseconds> GetTimeLeft() const { return mChannel.GetTimeLeft(); }
  quilltransport::PeerIdentity GetPeer() const { return mChannel.GetPeer(); }

 protected:
  explicit ReplyBase(ReplyChannel channel) : mChannel(std::move(channel)) {}

  ReplyChannel mChannel;
};

}  // namespace detail
}  // namespace quillmarshal
