#pragma once

#include <quillmarshal/Export.h>
#include <quillmarshal/Pusher.h>
#include <quillmarshal/ValueTree.h>

#include <quilltransport/Server.h>
#include <quilltransport/Session.h>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <map>

namespace quillmarshal {

// The working part of an RPCServer: accepts or refuses sessions, keeps one Pusher per
// session, and parses, classifies and dispatches every received message.
//
// Owns: a reference to the transport Server and to every Pusher in mPushers. Owned by its
// RPCServer; a listener call that is running holds its own strong reference, so the object
// may outlive its handle until that call returns.
// Threads: the listeners run on transport threads, concurrently; handlers run on the thread
// that delivered their message, with no lock held.
// Locks: mStateMutex around mDead and mSessionStartListener only; mPusherMutex around
// mPushers only. The two are never held together; the log mutex is taken inside either.
class QUILLMARSHAL_EXPORT RPCServerGremlin {
 public:
  RPCServerGremlin(boost::shared_ptr<quilltransport::Server> server, WString name);
  ~RPCServerGremlin();

  RPCServerGremlin(const RPCServerGremlin&) = delete;
  RPCServerGremlin& operator=(const RPCServerGremlin&) = delete;

 protected:
  friend class RPCServer;

  void SetSessionStartListener(
      const boost::function<bool(boost::shared_ptr<quilltransport::Session>)>& listener);
  // Refuses new sessions and drops received messages from now on.
  void MarkDead();
  boost::shared_ptr<Pusher> GetPusher(boost::shared_ptr<quilltransport::Session> session);

 private:
  quilltransport::TransportError OnSessionStart(
      const boost::shared_ptr<quilltransport::Session>& session);
  quilltransport::TransportError OnSessionClose(
      const boost::shared_ptr<quilltransport::Session>& session);
  quilltransport::TransportError OnRequestReceived(
      const boost::shared_ptr<quilltransport::Session>& session,
      const quilltransport::ByteVectorPtr& bytes);

  static quilltransport::TransportError StaticOnSessionStart(
      const boost::weak_ptr<RPCServerGremlin>& gremlin,
      const boost::shared_ptr<quilltransport::Session>& session);
  static quilltransport::TransportError StaticOnSessionClose(
      const boost::weak_ptr<RPCServerGremlin>& gremlin,
      const boost::shared_ptr<quilltransport::Session>& session);
  static quilltransport::TransportError StaticOnRequestReceived(
      const boost::weak_ptr<RPCServerGremlin>& gremlin,
      const boost::shared_ptr<quilltransport::Session>& session,
      const quilltransport::ByteVectorPtr& bytes);

  std::int64_t GetOwnerID() const;

  boost::mutex mStateMutex;
  boost::shared_ptr<quilltransport::Server> mServer;
  WString mName;
  bool mDead;  // guarded by mStateMutex
  std::atomic<std::int64_t> mSessionsStarted;
  std::atomic<std::int64_t> mSessionsOpen;
  // guarded by mStateMutex
  boost::function<bool(boost::shared_ptr<quilltransport::Session>)> mSessionStartListener;
  boost::mutex mPusherMutex;
  std::map<std::uint64_t, boost::shared_ptr<Pusher>> mPushers;  // guarded by mPusherMutex
};

}  // namespace quillmarshal
