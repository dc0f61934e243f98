/*
 * Sets up the answering side of one request and reports on its state. Questions about cancellation
 * and time left go to the server call behind mCall, those about the connection to the session.
 * While mCall is empty, a responder reports that it is not cancelled and has no deadline.
 */
#include <quillmarshal/Responder.h>

#include "ServerCalls.h"
#include "WireFormat.h"

#include <boost/make_shared.hpp>

#include <utility>

namespace quillmarshal {

// The answering operations live in DispatchMessage.cpp, beside the dispatch paths.

Responder::Responder(boost::shared_ptr<quilltransport::Session> session, std::int64_t requestID,
                     const WString& ownerName, std::int64_t ownerID, const WString& requestText)
    : Responder(std::move(session), requestID, ownerName, ownerID, MessageText(requestText).Share(),
                requestText.size()) {}

// The answer state sits in its own allocation so that copies of a responder can share it.
Responder::Responder(boost::shared_ptr<quilltransport::Session> session, std::int64_t requestID,
                     const WString& ownerName, std::int64_t ownerID,
                     boost::shared_ptr<const char16_t> requestText, std::size_t requestUnits)
    : Sender(std::move(session), ownerName, ownerID),
      mRequestID(requestID),
      mRequestText(std::move(requestText)),
      mRequestUnits(requestUnits),
      mResponse(boost::make_shared<ResponseType>(ResponseType_kResponsePending)),
      mCancelled(false) {}

bool Responder::DidSendResponse() const { return *mResponse != ResponseType_kResponsePending; }

// Sets the responder's own flag, which is separate from the cancellation of the call that
// IsCancelled reports.
void Responder::Cancel() { mCancelled = true; }

bool Responder::IsCancelled() const { return mCall && mCall->Get().IsCancelled(); }

// Without a call the callback is dropped and never runs.
void Responder::OnCancelled(boost::function<void()> callback) const {
  if (mCall) mCall->Get().OnCancelled(std::move(callback));
}

std::optional<std::chrono::milliseconds> Responder::GetTimeLeft() const {
  return mCall ? mCall->Get().GetTimeLeft() : std::nullopt;
}

std::uint64_t Responder::GetSessionID() const { return mSession->GetSessionID(); }

bool Responder::IsDisconnected() const { return mSession->IsDisconnected(); }

quilltransport::PeerIdentity Responder::GetPeer() const {
  // A disconnected session is not asked for its peer; the caller gets a default identity.
  if (mSession->IsDisconnected()) return quilltransport::PeerIdentity();
  return mSession->GetPeer();
}

}  // namespace quillmarshal
