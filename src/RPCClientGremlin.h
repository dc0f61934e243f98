#pragma once

#include "DispatchMessage.h"
#include "MethodMetricsTable.h"

#include <quillmarshal/Metrics.h>
#include <quillmarshal/ValueTree.h>

#include <quilltransport/Listeners.h>
#include <quilltransport/Session.h>
#include <quilltransport/TaskRunner.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace quillmarshal {

// The working part of an RPCClient: the pending requests and exchanges, the sends, the routing of
// every received answer and push, and the termination of pending requests.
//
// Owns: a reference to the session, and the callbacks of every pending request and
//   exchange. Owned by its RPCClient; listener calls, posted tasks and the registry of
//   clients hold their own strong references, so the object may outlive its handle.
// Every call ends once: the step that takes its entry out of its table, under mRequestMutex,
//   is the one that may call its final callback (an answer, an end marker, a deadline, a
//   cancellation, a termination).
// Threads: every member from any thread. The listeners run on transport threads,
//   concurrently; callbacks and push handlers run on the thread that delivered the answer,
//   TerminateRequests', CancelRequest's and CancelRequestEx's callbacks on the thread that
//   calls them, deadline callbacks on the task runner's thread.
// Locks: mRequestMutex around the two tables, mClosed and mDeliveringThreads only; it is never
//   held while a callback, handler, log write or send runs, and never together with the
//   registry mutex of the clients (ClientRegistry.h). The log mutex is the innermost lock.
// Metrics: each request and exchange sent counts into mMetrics from its send to its end (the
//   step that takes it out of its table ends it; an exchange fails with the last error it was
//   answered, when it had one).
// Callbacks end with the client: MarkClosed waits until the callbacks that other threads took
//   out before it ran have returned, so none runs once the RPCClient destructor has returned.
class RPCClientGremlin : public boost::enable_shared_from_this<RPCClientGremlin> {
 public:
  // A call's share of the metrics: its method's entry (null: not counted) and when it was sent.
  struct CallTiming {
    LiveMethodMetrics* mMetrics = nullptr;
    quilltransport::TaskRunner::Clock::time_point mSent;
  };
  struct RequestEntry {
    PendingRequest mCallbacks;
    quilltransport::TaskRunner::DelayedTaskID mDeadlineTask = 0;
    CallTiming mTiming;
  };
  struct ExchangeEntry {
    PendingExchange mCallbacks;
    RPCClient::ExchangeEndCallback mOnEnd;
    // Sent with an end callback: it ends at the connection's end too.
    bool mTracked = false;
    quilltransport::TaskRunner::DelayedTaskID mDeadlineTask = 0;
    CallTiming mTiming;
    std::optional<std::int32_t> mLastError;  // the last error answered
  };
  typedef std::map<std::int64_t, RequestEntry> RequestTable;
  typedef std::map<std::int64_t, ExchangeEntry> ExchangeTable;

  // Writes "client-sess-start". `session` and `runner` (deadlines) may be empty.
  RPCClientGremlin(boost::shared_ptr<quilltransport::Session> session,
                   boost::shared_ptr<quilltransport::TaskRunner> runner, WString name);
  // Writes "client-sess-stop"; pending requests are dropped without a callback (the client is
  // closed by then), pending exchanges as well.
  ~RPCClientGremlin();  // NOLINT(bugprone-exception-escape): see the definition

  RPCClientGremlin(const RPCClientGremlin&) = delete;
  RPCClientGremlin& operator=(const RPCClientGremlin&) = delete;

  // Stores the callbacks before the message goes out, so an answer always finds them. Ids never
  // repeat in a process (RequestID.h), so no entry is replaced. With a `deadline` and a task
  // runner that runs delayed tasks, the call ends with -10005 when it passes.
  void AddRequest(std::int64_t id, PendingRequest callbacks,
                  std::optional<std::chrono::milliseconds> deadline, CallTiming timing);
  void AddExchange(std::int64_t xid, ExchangeEntry entry,
                   std::optional<std::chrono::milliseconds> deadline);
  // Takes exchange `xid` out without a callback and without telling the server; false when it
  // was not pending.
  bool DropExchange(std::int64_t xid);
  // Ends exchange `xid` with -10001 on the calling thread, unless it has ended before. For an
  // exchange that could not be sent.
  void TerminateExchange(std::int64_t xid);

  // The timing of a call of `message`'s "method" (a string) sent now; not counted without one.
  // Raises std::bad_alloc only, on a method's first call.
  CallTiming BeginTiming(const Variant& message, CallKind kind);
  MetricsSnapshot GetMetrics() const { return mMetrics.Snapshot(); }

  // The deadline of the calls sent without one; empty: none.
  void SetDefaultDeadline(std::optional<std::chrono::milliseconds> deadline);
  std::optional<std::chrono::milliseconds> GetDefaultDeadline();

  // Logs `text`, a message written by the caller ("request" when `id` is not 0, else
  // "notification"), and sends it through `session`. True when the transport took it; a refused
  // send disconnects the session.
  bool SendMessage(const WString& text, std::int64_t id,
                   const boost::shared_ptr<quilltransport::Session>& session);

  // True if `xid` was pending; the server is then told ("rpc.cancel"). Calls no callback.
  bool CompleteRequestEx(std::int64_t xid);
  // True if any exchange was pending; the server is told of each. Calls no callback.
  bool CompleteAllRequestEx();
  // Ends the pending request or exchange with -10006 on the calling thread and tells the
  // server; false when it was not pending.
  bool CancelRequest(std::int64_t id);
  bool CancelRequestEx(std::int64_t xid);

  // Takes every pending request out at once and calls its error callback with -10001 "RPC
  // connection terminated", in ascending id order, on the calling thread; with `tracked`, the
  // exchanges sent with an end callback follow, the same way. After MarkClosed they are dropped
  // without a callback. Other exchanges are left alone.
  void TerminateRequests(bool tracked);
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
      const MessageText& text);
  quilltransport::TransportError HandleExchangeResponse(
      const boost::shared_ptr<quilltransport::Session>& session, const Variant& message,
      const MessageText& text);

  // The address of this object: the owner id of the client's log entries.
  std::int64_t GetOwnerID() const;
  const boost::shared_ptr<quilltransport::Session>& GetSession() const { return mSession; }

 private:
  // True while request `id` waits for its answer on a live client.
  bool IsPending(std::int64_t id);

  // Posts the deadline task of a call just stored; nothing without a runner that can.
  void ArmDeadline(bool exchange, std::int64_t id, std::chrono::milliseconds deadline);
  // The deadline task of request `id` or exchange `xid`: ends it with -10005.
  static void Expire(const boost::weak_ptr<RPCClientGremlin>& gremlin, bool exchange,
                     std::int64_t id);
  // Ends the timing of a call that was taken out of its table, in the error `code` when
  // `failed`.
  void EndTiming(const CallTiming& timing, bool failed, std::int32_t code);
  // Drops a deadline task that is no longer needed.
  void Disarm(quilltransport::TaskRunner::DelayedTaskID task);
  // Sends the server the cancellation notification of a call.
  void SendCancellation(bool exchange, std::int64_t id);
  // Takes request `id` (exchange `id` with `exchange`) out and ends it through its error
  // callback with `code` and `message`, on the calling thread, first telling the server with
  // `tellServer`; false when it was not pending or the client is closed. The one step behind a
  // cancellation, a deadline and an unsent exchange.
  bool EndCall(bool exchange, std::int64_t id, std::int32_t code, const char* message,
               bool tellServer);
  // Ends every call of `requests` and `exchanges` (taken out of the tables, with a delivery
  // open for them) through its error callback with `code` and `message`, in that order.
  static void Fail(const RequestTable& requests, const ExchangeTable& exchanges, std::int32_t code,
                   const char* message);

  // Marks the calling thread as running callbacks it took out under mRequestMutex, for the
  // guard's lifetime. Construct it with the lock held; it takes the lock again to end.
  class Delivery;

  boost::mutex mRequestMutex;
  boost::condition_variable mDeliveriesEnded;  // signalled, under mRequestMutex, as one ends
  const boost::shared_ptr<quilltransport::Session> mSession;
  const boost::shared_ptr<quilltransport::TaskRunner> mRunner;  // may be empty
  std::optional<std::chrono::milliseconds> mDefaultDeadline;    // guarded by mRequestMutex
  RequestTable mRequests;                                       // guarded by mRequestMutex
  ExchangeTable mExchangeRequests;                              // guarded by mRequestMutex
  bool mClosed;                                                 // guarded by mRequestMutex
  // The kernel ids of the threads running taken-out callbacks, once per delivery in progress;
  // guarded by mRequestMutex.
  std::vector<std::uint32_t> mDeliveringThreads;
  const WString mName;
  MethodMetricsTable mMetrics;
};

}  // namespace quillmarshal
