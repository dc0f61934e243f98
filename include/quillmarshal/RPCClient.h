#pragma once

#include <quillmarshal/CallOptions.h>
#include <quillmarshal/Export.h>
#include <quillmarshal/Metrics.h>
#include <quillmarshal/ValueTree.h>

#include <quilltransport/Session.h>
#include <quilltransport/TaskRunner.h>
#include <quilltransport/Transporter.h>

#include <quillcore/Guid.h>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

namespace quillmarshal {

class RPCClientGremlin;

/// Client end of the protocol on one transport Session: sends requests, exchanges and
/// notifications, and routes each answer to the callbacks it was sent with.
///
/// Owns: its RPCClientGremlin through a shared pointer; listener calls and posted tasks hold
///   their own strong references while they run, so the inner object may outlive its handle.
/// Deadlines and cancellation (CallOptions.h): every call may have a deadline, its own or the
///   client's default; when it passes, the call ends with -10005 kErrorDeadlineExceeded "RPC
///   deadline exceeded" on the client's task runner thread. A client without a task runner, or
///   whose runner cannot run delayed tasks (TaskRunner::PostAfter returns 0), does not enforce
///   deadlines itself; it still sends them. CancelRequest and CancelRequestEx end a call at once
///   with -10006 kErrorRequestCancelled "Request cancelled" and tell the server, which hands
///   the cancellation to the handler working on it ("rpc.cancel"). Every call still ends exactly
///   once, whichever of its answer, deadline, cancellation, termination or the client's
///   destruction comes first; an answer that comes after is dropped like any answer that
///   matches nothing. An exchange's answer that another thread is delivering while the
///   exchange ends (completed, cancelled, past its deadline, its connection gone) may still
///   reach its callbacks, concurrently with that end or just after it; a typed Subscription
///   starts no callback once its end has begun.
/// Threads: construct and destroy on one thread; every other member from any thread.
///   Callbacks run on the transport thread that delivered the answer, with no library lock
///   held, and may call any member of this client; the other threads are named where they
///   apply.
/// Destruction: every request still pending gets its error callback with -10001
///   "RPC connection terminated" on the destroying thread before the destructor returns, and so
///   does every exchange sent with an end callback; other pending exchanges are dropped without
///   a callback. Callbacks that other threads are
///   running for this client finish before the destructor returns, and none starts after, so
///   do not destroy a client while holding a lock that its callbacks take. A callback may
///   destroy its own client.
class QUILLMARSHAL_EXPORT RPCClient {
 public:
  /// Result callback of a request: the answer's "result".
  typedef boost::function<void(const Variant&)> ResultCallback;
  /// Error callback of a request: the code and the message text.
  typedef boost::function<void(std::int32_t, const WString&)> ErrorCallback;
  /// The same for an exchange, with the exchange id first.
  typedef boost::function<void(std::int64_t, const Variant&)> ExchangeResultCallback;
  typedef boost::function<void(std::int64_t, std::int32_t, const WString&)> ExchangeErrorCallback;
  /// Called once when the server ends an exchange (its end marker), with the exchange id.
  typedef boost::function<void(std::int64_t)> ExchangeEndCallback;

  /// An empty session is accepted: nothing can be sent then. `name` selects the RPC log file.
  RPCClient(boost::shared_ptr<quilltransport::Session> session, WString name);
  ~RPCClient();

  RPCClient(const RPCClient&) = delete;
  RPCClient& operator=(const RPCClient&) = delete;

  const WString& GetName() const;
  /// The address of this handle (not the owner id of the log lines).
  std::int64_t GetID() const;
  boost::shared_ptr<quilltransport::Session> GetSession() const;
  boost::shared_ptr<quilltransport::Transporter> GetTransporter() const;

  /// Adds a fresh "id" to `message` (an Object; the caller's tree gains the member) and sends
  /// it. Exactly one of the callbacks ends the request: an answer, or -10001 when the
  /// connection ends, the client is destroyed or the requests are cleared. Either may be empty.
  /// A tree that quillcore::GetJSONString cannot write raises its error (quillcore::Error for
  /// a node of another type or text that is not UTF-8) to the caller: nothing is sent or
  /// logged, no entry stays pending and no callback is called; the tree keeps its "id".
  void SendRequest(Variant message, ResultCallback onResult, ErrorCallback onError);
  /// The same with `options`; returns the request's id (never 0), for CancelRequest. With a
  /// deadline the tree also gains "rpc.timeout", and the request may end with -10005.
  std::int64_t SendRequest(Variant message, ResultCallback onResult, ErrorCallback onError,
                           const CallOptions& options);

  /// Adds a fresh "xid" and sends; every answer calls one of the callbacks until
  /// CompleteRequestEx. Returns the exchange id, or 0 when the message was not sent (the
  /// exchange then stays pending until completed). A tree that cannot be written raises as
  /// for SendRequest, and no exchange is pending.
  /// The client's default deadline applies; when the server ends the exchange, the end marker
  /// reaches `onError` as the error answer it is (-10007 kErrorExchangeEnded "Exchange ended")
  /// and the exchange is completed. The end of the connection leaves the exchange pending.
  std::int64_t SendRequestEx(Variant message, ExchangeResultCallback onResult,
                             ExchangeErrorCallback onError);
  /// An exchange that ends exactly once: through `onEnd` when the server ends it, or through
  /// `onError` with -10005 at its deadline, -10006 when cancelled (CancelRequestEx) or -10001
  /// when the connection ends or the client is destroyed (not on ClearRequest, which ends
  /// requests only). Until then every answer calls `onResult` or `onError`, as above. Completing
  /// it (CompleteRequestEx) calls nothing. Returns the exchange id, or 0 when the message was not
  /// sent: the exchange has then ended, through `onError` with -10001 on the calling thread
  /// (or whichever end reached it first on another thread: the session's close, a deadline of
  /// zero). Any callback may be empty.
  std::int64_t SendRequestEx(Variant message, ExchangeResultCallback onResult,
                             ExchangeErrorCallback onError, ExchangeEndCallback onEnd,
                             const CallOptions& options = CallOptions());

  /// Sends `message` unchanged; nothing is answered. A tree that cannot be written raises as
  /// for SendRequest, and nothing is sent.
  void SendNotification(Variant message);

  /// Stops routing answers of exchange `xid`; true if it was pending. Calls no callback. The
  /// server is told, with the cancellation notification {"method":"rpc.cancel","params":
  /// [{"xid":xid}]}, so that it can stop answering; a server that does not know it drops it.
  bool CompleteRequestEx(std::int64_t xid);
  /// Completes every pending exchange, telling the server of each; true if there was at least
  /// one.
  bool CompleteAllRequestEx();

  /// Ends pending request `id` (exchange `xid`) at once: its error callback gets -10006 "Request
  /// cancelled" on the calling thread, and the server is sent {"method":"rpc.cancel","params":
  /// [{"id":id}]} ({"xid":xid}). False, with nothing sent or called, when it is not pending.
  bool CancelRequest(std::int64_t id);
  bool CancelRequestEx(std::int64_t xid);

  /// The deadline of the calls sent without one of their own, from now on. Empty (the
  /// initial state): none.
  void SetDefaultDeadline(std::optional<std::chrono::milliseconds> deadline);
  std::optional<std::chrono::milliseconds> GetDefaultDeadline() const;

  /// The per-method metrics of the requests and exchanges this client sent (by the "method"
  /// member they were sent with), from the send to the answer (an exchange: to its end, the
  /// end marker or its completion), on the clock of the client's task runner: calls, errors by
  /// code (error answers, -10005, -10006, -10001), calls pending and latencies. Notifications
  /// are not counted. Any thread; no lock.
  MetricsSnapshot GetMetrics() const;

  /// Fails every pending request with -10001 on the client's task runner, later; does
  /// nothing without a task runner.
  void ClearRequest();
  /// ClearRequest for every client of the process that has a task runner.
  static void ClearRequestsFromAllClients();

 private:
  boost::shared_ptr<RPCClientGremlin> mGremlin;
  boost::shared_ptr<quilltransport::Session> mSession;
  boost::shared_ptr<quilltransport::Transporter> mTransporter;
  WString mName;
  quillcore::Guid mMessageListenerID;
  quillcore::Guid mSessionCloseListenerID;
  boost::shared_ptr<quilltransport::TaskRunner> mTaskRunner;
};

}  // namespace quillmarshal
