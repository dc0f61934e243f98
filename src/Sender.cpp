#include <quillmarshal/Sender.h>

#include <utility>

namespace quillmarshal {

// The send operations live in DispatchMessage.cpp, beside the dispatch paths.

Sender::Sender(boost::shared_ptr<quilltransport::Session> session, const WString& ownerName,
               std::int64_t ownerID)
    : mSession(std::move(session)), mName(ownerName), mOwnerID(ownerID) {}

boost::shared_ptr<quilltransport::Session> Sender::GetSession() const { return mSession; }

}  // namespace quillmarshal
