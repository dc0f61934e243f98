#pragma once

#include "DispatchMessage.h"

#include <quillmarshal/ValueTree.h>

#include <quilltransport/Listeners.h>
#include <quilltransport/Session.h>

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <cstdint>
#include <map>
#include <vector>

namespace quillmarshal {

// The working part of an RPCClient: the pending requests and exchanges, the sends, the routing of
// every received answer and push, and the termination of pending requests.
//
// Owns: a reference to the session, and the callbacks of every pending request and
//   exchange. Owned by its RPCClient; listener calls, posted tasks and the registry of
//   clients hold their own strong references, so the object may outlive its handle.
// Threads: every member from any thread. The listeners run on transport threads,
//   concurrently; callbacks and push handlers run on the thread that delivered the answer,
//   TerminateRequests' callbacks on the thread that calls it.
// Locks: mRequestMutex around the two tables, mClosed and mDeliveringThreads only; it is never
//   held while a callback, handler, log write or send runs, and never together with the
//   registry mutex of the clients (ClientRegistry.h). The log mutex is the innermost lock.
// Callbacks end with the client: MarkClosed waits until the callbacks that other threads took
//   out before it ran have returned, so none runs once the RPCClient destructor has returned.
class RPCClientGremlin {
 public:
  typedef std::map<std::int64_t, PendingRequest> RequestTable;
  typedef std::map<std::int64_t, PendingExchange> ExchangeTable;

  // Writes "client-sess-start". `session` may be empty.
  RPCClientGremlin(boost::shared_ptr<quilltransport::Session> session, WString name);
  // Writes "client-sess-stop"; pending requests are dropped without a callback (the client is
  // closed by then), pending exchanges as well.
  ~RPCClientGremlin();  // NOLINT(bugprone-exception-escape): see the definition

  RPCClientGremlin(const RPCClientGremlin&) = delete;
  RPCClientGremlin& operator=(const RPCClientGremlin&) = delete;

  // Stores the callbacks before the message goes out, so an answer always finds them. Ids never
  // repeat in a process (RequestID.h), so no entry is replaced.
  void AddRequest(std::int64_t id, PendingRequest callbacks);
  void AddExchange(std::int64_t xid, PendingExchange callbacks);

  // Logs `text`, a message written by the caller ("request" when `id` is not 0, else
  // "notification"), and sends it through `session`. True when the transport took it; a refused
  // send disconnects the session.
  bool SendMessage(const WString& text, std::int64_t id,
                   const boost::shared_ptr<quilltransport::Session>& session);

  // True if `xid` was pending. Calls no callback.
  bool CompleteRequestEx(std::int64_t xid);
  // True if any exchange was pending. Calls no callback.
  bool CompleteAllRequestEx();

  // Takes every pending request out at once and calls its error callback with -10001 "RPC
  // connection terminated", in ascending id order, on the calling thread; after MarkClosed they are
  // dropped without a callback. Exchanges are left alone.
  void TerminateRequests();
  // From now on answers match nothing and termination calls nothing. Returns once every
  // callback that another thread had taken out before has returned; a callback running on the
  // calling thread itself (one that destroys its own client) is not waited for.
  void MarkClosed();

  // Message listener: 0 for an answer (matched or not) or a push, 4 for anything else, 1 when the
  // client is gone. Lets the value tree's type errors escape (an "id", "xid", "code", "message" or
  // "originalRequest" of the wrong kind; a push without a "params" array), as well as whatever a
  // callback or push handler raises.
  static quilltransport::TransportError StaticOnMessageReceived(
      const boost::weak_ptr<RPCClientGremlin>& gremlin,
      const boost::shared_ptr<quilltransport::Session>& session,
      const quilltransport::ByteVectorPtr& bytes);
  // Close listener: terminates the pending requests on the calling thread; 0, or 1 when the client
  // is gone.
  static quilltransport::TransportError StaticOnSessionEnd(
      const boost::weak_ptr<RPCClientGremlin>& gremlin,
      const boost::shared_ptr<quilltransport::Session>& session);

  quilltransport::TransportError OnMessageReceived(
      const boost::shared_ptr<quilltransport::Session>& session,
      const quilltransport::ByteVectorPtr& bytes);
  quilltransport::TransportError HandleResponse(
      const boost::shared_ptr<quilltransport::Session>& session, const Variant& message,
      const WString& text);
  quilltransport::TransportError HandleExchangeResponse(
      const boost::shared_ptr<quilltransport::Session>& session, const Variant& message,
      const WString& text);

  // The address of this object: the owner id of the client's log entries.
  std::int64_t GetOwnerID() const;
  const boost::shared_ptr<quilltransport::Session>& GetSession() const { return mSession; }

 private:
  // True while request `id` waits for its answer on a live client.
  bool IsPending(std::int64_t id);

  // Marks the calling thread as running callbacks it took out under mRequestMutex, for the
  // guard's lifetime. Construct it with the lock held; it takes the lock again to end.
  class Delivery;

  boost::mutex mRequestMutex;
  boost::condition_variable mDeliveriesEnded;  // signalled, under mRequestMutex, as one ends
  const boost::shared_ptr<quilltransport::Session> mSession;
  RequestTable mRequests;           // guarded by mRequestMutex
  ExchangeTable mExchangeRequests;  // guarded by mRequestMutex
  bool mClosed;                     // guarded by mRequestMutex
  // The kernel ids of the threads running taken-out callbacks, once per delivery in progress;
  // guarded by mRequestMutex.
  std::vector<std::uint32_t> mDeliveringThreads;
  const WString mName;
};

}  // namespace quillmarshal
