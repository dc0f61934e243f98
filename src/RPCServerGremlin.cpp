#include <quillmarshal/RPCServerGremlin.h>

#include "DispatchMessage.h"
#include "JSONReader.h"
#include "RPCLog.h"
#include "WireFormat.h"

#include <quillcore/Serialization.h>

#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>

#include <utility>

namespace quillmarshal {

using quilltransport::ByteVectorPtr;
using quilltransport::Session;
using quilltransport::TransportError;

RPCServerGremlin::RPCServerGremlin(boost::shared_ptr<quilltransport::Server> server, WString name)
    : mServer(std::move(server)),
      mName(std::move(name)),
      mDead(false),
      mSessionsStarted(0),
      mSessionsOpen(0) {
  RPCLog::LogServerStart(mName, GetOwnerID(), mServer->GetSpec());
}

RPCServerGremlin::~RPCServerGremlin() {
  RPCLog::LogServerStop(mName, GetOwnerID(), mSessionsStarted.load());
  mPushers.clear();
  mServer.reset();
}

void RPCServerGremlin::SetSessionStartListener(
    const boost::function<bool(boost::shared_ptr<Session>)>& listener) {
  boost::function<bool(boost::shared_ptr<Session>)> replaced;  // released after the lock
  boost::lock_guard<boost::mutex> lock(mStateMutex);
  replaced = mSessionStartListener;
  mSessionStartListener = listener;
}

void RPCServerGremlin::MarkDead() {
  boost::lock_guard<boost::mutex> lock(mStateMutex);
  mDead = true;
}

boost::shared_ptr<Pusher> RPCServerGremlin::GetPusher(boost::shared_ptr<Session> session) {
  boost::lock_guard<boost::mutex> lock(mPusherMutex);
  const auto found = mPushers.find(session->GetSessionID());
  if (found != mPushers.end()) return found->second;
  auto pusher = boost::make_shared<Pusher>(session, mName, GetOwnerID());
  mPushers[session->GetSessionID()] = pusher;
  return pusher;
}

TransportError RPCServerGremlin::OnSessionStart(const boost::shared_ptr<Session>& session) {
  ++mSessionsStarted;
  ++mSessionsOpen;
  RPCLog::LogServerSessionStart(mName, GetOwnerID(), session);
  bool dead;
  boost::function<bool(boost::shared_ptr<Session>)> listener;
  {
    boost::lock_guard<boost::mutex> lock(mStateMutex);
    dead = mDead;
    if (!dead) listener = mSessionStartListener;
  }
  bool accepted = !dead;
  if (listener) {
    try {
      accepted = listener(session);
    } catch (...) {
      accepted = false;  // a listener that raises refuses the session
    }
  }
  return accepted ? quilltransport::kTransportErrorNone
                  : quilltransport::kTransportErrorSessionRefused;
}

TransportError RPCServerGremlin::OnSessionClose(const boost::shared_ptr<Session>& session) {
  --mSessionsOpen;
  RPCLog::LogServerSessionStop(mName, GetOwnerID(), session);
  boost::shared_ptr<Pusher> closed;  // released after the lock
  {
    boost::lock_guard<boost::mutex> lock(mPusherMutex);
    const auto found = mPushers.find(session->GetSessionID());
    if (found != mPushers.end()) {
      closed = std::move(found->second);
      mPushers.erase(found);
    }
  }
  return quilltransport::kTransportErrorNone;
}

TransportError RPCServerGremlin::OnRequestReceived(const boost::shared_ptr<Session>& session,
                                                   const ByteVectorPtr& bytes) {
  WString text = bytes ? ReceivedText(*bytes) : WString();
  const Variant message = ParseJSON(text.begin(), text.end());
  bool dead;
  {
    boost::lock_guard<boost::mutex> lock(mStateMutex);
    dead = mDead;
  }
  if (dead) return quilltransport::kTransportErrorNone;
  if (quillcore::ObjectHasProperty(message, "id")) {
    DispatchRequest(session, mName, GetOwnerID(), text, message);
  } else if (quillcore::ObjectHasProperty(message, "xid")) {
    boost::shared_ptr<Pusher> pusher = GetPusher(session);
    DispatchExchange(session, std::move(pusher), mName, GetOwnerID(), text, message);
  } else {
    DispatchNotification(session, mName, GetOwnerID(), text, message);
  }
  return quilltransport::kTransportErrorNone;
}

TransportError RPCServerGremlin::StaticOnSessionStart(
    const boost::weak_ptr<RPCServerGremlin>& gremlin, const boost::shared_ptr<Session>& session) {
  const boost::shared_ptr<RPCServerGremlin> self = gremlin.lock();
  if (!self) return quilltransport::kTransportErrorTargetGone;
  return self->OnSessionStart(session);
}

TransportError RPCServerGremlin::StaticOnSessionClose(
    const boost::weak_ptr<RPCServerGremlin>& gremlin, const boost::shared_ptr<Session>& session) {
  const boost::shared_ptr<RPCServerGremlin> self = gremlin.lock();
  if (!self) return quilltransport::kTransportErrorTargetGone;
  return self->OnSessionClose(session);
}

TransportError RPCServerGremlin::StaticOnRequestReceived(
    const boost::weak_ptr<RPCServerGremlin>& gremlin, const boost::shared_ptr<Session>& session,
    const ByteVectorPtr& bytes) {
  const boost::shared_ptr<RPCServerGremlin> self = gremlin.lock();
  if (!self) return quilltransport::kTransportErrorTargetGone;
  return self->OnRequestReceived(session, bytes);
}

std::int64_t RPCServerGremlin::GetOwnerID() const {
  return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(this));
}

}  // namespace quillmarshal
