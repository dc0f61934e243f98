#include <quillmarshal/Pusher.h>

#include "ServerCalls.h"

#include <quillmarshal/ErrorCodes.h>

#include <quillcore/Serialization.h>

#include <utility>

namespace quillmarshal {

// The send operations live in DispatchMessage.cpp, beside the dispatch paths.

Pusher::Pusher(boost::shared_ptr<quilltransport::Session> session, const WString& ownerName,
               std::int64_t ownerID)
    : Sender(std::move(session), ownerName, ownerID) {}

bool Pusher::EndExchange(std::int64_t xid) {
  const bool sent = SendResultError(xid, true, kErrorExchangeEnded,
                                    quillcore::AsciiToUTF16("Exchange ended"), WString());
  if (mCalls) {
    if (const boost::shared_ptr<ServerCall> call = mCalls->Find(ServerCall::Key(true, xid))) {
      call->Finish();
    }
  }
  return sent;
}

bool Pusher::IsCancelled(std::int64_t xid) const {
  if (!mCalls) return false;
  // A call that is being cancelled reads so before it leaves the table: its callbacks, which
  // may already run on another thread, see it cancelled.
  const boost::shared_ptr<ServerCall> call = mCalls->Find(ServerCall::Key(true, xid));
  return !call || call->IsCancelled();
}

void Pusher::OnCancelled(std::int64_t xid, boost::function<void()> callback) const {
  if (!mCalls || !callback) return;
  const boost::shared_ptr<ServerCall> call = mCalls->Find(ServerCall::Key(true, xid));
  if (call) {
    call->OnCancelled(std::move(callback));
  } else {
    callback();
  }
}

std::optional<std::chrono::milliseconds> Pusher::GetTimeLeft(std::int64_t xid) const {
  if (!mCalls) return std::nullopt;
  const boost::shared_ptr<ServerCall> call = mCalls->Find(ServerCall::Key(true, xid));
  return call ? call->GetTimeLeft() : std::nullopt;
}

std::uint64_t Pusher::GetSessionID() const { return mSession->GetSessionID(); }

bool Pusher::IsDisconnected() const { return mSession->IsDisconnected(); }

quilltransport::PeerIdentity Pusher::GetPeer() const {
  if (mSession->IsDisconnected()) return quilltransport::PeerIdentity();
  return mSession->GetPeer();
}

}  // namespace quillmarshal
