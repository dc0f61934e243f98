/*
 * Gives a typed handler one way to answer, whether the call came as a plain request or as an
 * exchange. Each constructor sets either mResponder or mPusher, and the methods choose their path
 * by testing mResponder. On the exchange path a shared flag lets one answer through and silently
 * drops later ones; cancellation callbacks consult the same flag.
 */
#include <quillmarshal/detail/ReplyChannel.h>
#include <quillmarshal/detail/TypedAnswers.h>

#include <boost/make_shared.hpp>

#include <functional>
#include <optional>
#include <utility>

namespace quillmarshal {
namespace detail {

ReplyChannel::ReplyChannel(const Responder& responder)
    : mResponder(boost::make_shared<Responder>(responder)) {}

// The flag is on the heap because cancellation callbacks hold it too and may outlive this channel.
ReplyChannel::ReplyChannel(boost::shared_ptr<Pusher> pusher, std::int64_t xid)
    : mPusher(std::move(pusher)),
      mXID(xid),
      mExchangeAnswered(boost::make_shared<std::atomic<bool>>(false)) {}

void ReplyChannel::SendResult(Variant result) const {
  if (mResponder) {
    mResponder->SendGeneralResult(std::move(result));
  } else if (ClaimExchangeAnswer()) {
    mPusher->SendResponseExGeneral(mXID, std::move(result));
  }
}

// The message passes through TypedText, so malformed UTF-8 in it becomes U+FFFD and the error
// still goes out.
void ReplyChannel::SendError(std::int32_t code, const std::string& message) const {
  if (mResponder) {
    mResponder->SendError(code, TypedText(message));
  } else if (ClaimExchangeAnswer()) {
    mPusher->SendResponseEx(mXID, code, TypedText(message));
  }
}

bool ReplyChannel::DidSendResponse() const {
  return mResponder ? mResponder->DidSendResponse() : mExchangeAnswered->load();
}

bool ReplyChannel::IsCancelled() const {
  return mResponder ? mResponder->IsCancelled() : mPusher->IsCancelled(mXID);
}

void ReplyChannel::OnCancelled(std::function<void()> callback) const {
  if (!callback) return;
  if (mResponder) {
    mResponder->OnCancelled(std::move(callback));
    return;
  }
  // The Pusher keeps the exchange live after its one answer; the Responder's rule holds here
  // too: nothing is cancelled once answered.
  if (DidSendResponse()) return;
  // The flag is read again when the cancellation arrives, since the answer may have been sent
  // after this registration.
  mPusher->OnCancelled(mXID, [answered = mExchangeAnswered, callback = std::move(callback)] {
    if (!answered->load()) callback();
  });
}

std::optional<std::chrono::milliseconds> ReplyChannel::GetTimeLeft() const {
  return mResponder ? mResponder->GetTimeLeft() : mPusher->GetTimeLeft(mXID);
}

quilltransport::PeerIdentity ReplyChannel::GetPeer() const {
  return mResponder ? mResponder->GetPeer() : mPusher->GetPeer();
}

// The exchange returns the old value: the first caller sees false and may send, later ones see
// true. Being one atomic step, it lets only one of two racing threads win. The claim precedes the
// send, so DidSendResponse can be true while sending is still under way. Only for the exchange
// path, as the flag is null with a Responder.
bool ReplyChannel::ClaimExchangeAnswer() const { return !mExchangeAnswered->exchange(true); }

}  // namespace detail
}  // namespace quillmarshal
