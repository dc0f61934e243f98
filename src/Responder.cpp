#include <quillmarshal/Responder.h>

#include <boost/make_shared.hpp>

#include <utility>

namespace quillmarshal {

// The answering operations live in DispatchMessage.cpp, beside the dispatch paths.

Responder::Responder(boost::shared_ptr<quilltransport::Session> session, std::int64_t requestID,
                     const WString& ownerName, std::int64_t ownerID, const WString& requestText)
    : Sender(std::move(session), ownerName, ownerID),
      mRequestID(requestID),
      mRequestText(requestText),
      mResponse(boost::make_shared<ResponseType>(ResponseType_kResponsePending)),
      mCancelled(false) {}

bool Responder::DidSendResponse() const { return *mResponse != ResponseType_kResponsePending; }

void Responder::Cancel() { mCancelled = true; }

std::uint64_t Responder::GetSessionID() const { return mSession->GetSessionID(); }

bool Responder::IsDisconnected() const { return mSession->IsDisconnected(); }

}  // namespace quillmarshal
