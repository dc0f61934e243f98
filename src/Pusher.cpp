#include <quillmarshal/Pusher.h>

#include <utility>

namespace quillmarshal {

// The send operations live in DispatchMessage.cpp, beside the dispatch paths.

Pusher::Pusher(boost::shared_ptr<quilltransport::Session> session, const WString& ownerName,
               std::int64_t ownerID)
    : Sender(std::move(session), ownerName, ownerID) {}

std::uint64_t Pusher::GetSessionID() const { return mSession->GetSessionID(); }

bool Pusher::IsDisconnected() const { return mSession->IsDisconnected(); }

}  // namespace quillmarshal
