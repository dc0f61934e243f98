/*
 * Connects a transport server to an RPCServerGremlin, which does the work: the constructor
 * registers three listeners that pass session starts, session closes and received bytes to the
 * gremlin. The other methods forward to the gremlin, apart from the name and the ID. The
 * destructor undoes this in order: listeners off, server released, gremlin marked dead and
 * released.
 */
#include <quillmarshal/RPCServer.h>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <utility>

namespace quillmarshal {

using quilltransport::ByteVectorPtr;
using quilltransport::Session;
using quilltransport::TransportError;

RPCServer::RPCServer(boost::shared_ptr<quilltransport::Server> server, WString name)
    : mServer(std::move(server)), mName(std::move(name)) {
  mGremlin = boost::make_shared<RPCServerGremlin>(mServer, mName);
  // Set before the request listener exists, so that no message is dispatched with the 0 that the
  // gremlin's constructor leaves as the limit.
  mGremlin->SetMaxCallsPerSession(kDefaultMaxCallsPerSession);
  // The gremlin holds the server strongly and the server holds these listeners. A strong capture
  // would close a cycle, and neither would be destroyed.
  const boost::weak_ptr<RPCServerGremlin> weak(mGremlin);
  mSessionStartListenerID = mServer->AddSessionStartListener(
      [weak](const boost::shared_ptr<Session>& session) -> TransportError {
        return RPCServerGremlin::StaticOnSessionStart(weak, session);
      });
  mSessionCloseListenerID = mServer->AddSessionCloseListener(
      [weak](const boost::shared_ptr<Session>& session) -> TransportError {
        return RPCServerGremlin::StaticOnSessionClose(weak, session);
      });
  mRequestListenerID =
      mServer->AddRequestListener([weak](const boost::shared_ptr<Session>& session,
                                         const ByteVectorPtr& bytes) -> TransportError {
        return RPCServerGremlin::StaticOnRequestReceived(weak, session, bytes);
      });
}

RPCServer::~RPCServer() {
  if (mServer) {
    mServer->RemoveListener(mSessionStartListenerID);
    mServer->RemoveListener(mSessionCloseListenerID);
    mServer->RemoveListener(mRequestListenerID);
    mServer.reset();
  }
  if (mGremlin) {
    // A listener call already running has its own strong reference, so the gremlin can outlive
    // this object. Marked dead, it refuses sessions that start and drops messages that arrive from
    // then on.
    mGremlin->MarkDead();
    mGremlin.reset();
  }
}

const WString& RPCServer::GetName() const { return mName; }

std::int64_t RPCServer::GetID() const {
  // The address of this object, so not the owner ID in the log and the pushers: that is the
  // gremlin's address.
  return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(this));
}

boost::shared_ptr<Pusher> RPCServer::GetPusher(boost::shared_ptr<Session> session) {
  if (!mGremlin) return boost::shared_ptr<Pusher>();
  return mGremlin->GetPusher(std::move(session));
}

void RPCServer::SetAnswerFailedExchanges(bool answer) {
  if (mGremlin) mGremlin->SetAnswerFailedExchanges(answer);
}

std::size_t RPCServer::CountCallsInProgress() {
  return mGremlin ? mGremlin->CountCallsInProgress() : 0;
}

void RPCServer::SetMaxCallsPerSession(std::size_t limit) {
  if (mGremlin) mGremlin->SetMaxCallsPerSession(limit);
}

std::size_t RPCServer::GetMaxCallsPerSession() const {
  return mGremlin ? mGremlin->GetMaxCallsPerSession() : 0;
}

RPCServerCounters RPCServer::GetCounters() const {
  return mGremlin ? mGremlin->GetCounters() : RPCServerCounters();
}

void RPCServer::SetBuiltinMethods(bool on) {
  if (mGremlin) mGremlin->SetBuiltinMethods(on);
}

void RPCServer::SetHealth(bool serving, std::string reason) {
  if (mGremlin) mGremlin->SetHealth(serving, std::move(reason));
}

MetricsSnapshot RPCServer::GetMetrics() const {
  return mGremlin ? mGremlin->GetMetrics() : MetricsSnapshot();
}

std::uint64_t RPCServer::AddHook(ServerHook hook) {
  return mGremlin ? mGremlin->AddHook(std::move(hook)) : 0;
}

bool RPCServer::RemoveHook(std::uint64_t id) { return mGremlin && mGremlin->RemoveHook(id); }

void RPCServer::SetSessionStartListener(
    const boost::function<bool(boost::shared_ptr<Session>)>& listener) {
  if (mGremlin) mGremlin->SetSessionStartListener(listener);
}

}  // namespace quillmarshal
