#pragma once

#include <quillmarshal/Export.h>
#include <quillmarshal/Metrics.h>
#include <quillmarshal/Pusher.h>
#include <quillmarshal/RPCServerCounters.h>
#include <quillmarshal/RPCServerGremlin.h>
#include <quillmarshal/ServerHooks.h>
#include <quillmarshal/ValueTree.h>

#include <quilltransport/Server.h>
#include <quilltransport/Session.h>

#include <quillcore/Guid.h>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace quillmarshal {

/// Serves the methods of the process's MessageRegistrar on one transport Server.
///
/// Owns: its RPCServerGremlin (the only long-lived strong reference) and its three listener
/// registrations with the Server. The transport listeners hold weak references only.
/// Calls in progress: the server follows every request and exchange its handlers are working
/// on, per session, so that the client's cancellation ("rpc.cancel", handled by the server
/// itself, never passed to a handler), the call's deadline ("rpc.timeout") and the session's
/// end reach them (Responder::IsCancelled, Pusher::OnCancelled and their kin). Nothing stays
/// once a session closed.
/// Limits: at most SetMaxCallsPerSession calls in progress per session; past it a call is
/// answered -10008 "Server busy" (ErrorCodes.h) without reaching its handler.
/// Out of memory: a std::bad_alloc while a received text is read or a call is dispatched (its
/// handler included) is counted (GetCounters), warned on the warning channel
/// (quilltransport/Warnings.h, kOutOfMemory) and leaves the session and the server running. A
/// request whose "id" was read, and an exchange whose "xid" was, is answered -10000 "Got
/// std::exception 'std::bad_alloc'" (an exchange then ended) unless it had been answered or
/// ended; a text that ran out of memory while it was read is dropped, as nothing names its call.
/// Built-in methods: unless SetBuiltinMethods(false), the server answers the requests
/// "rpc.methods", "rpc.ping" and "rpc.stats" itself, before any handler of those names
/// (docs/wire-format.md has their answers).
/// Metrics: every call to a registered method is counted per method and kind (GetMetrics,
/// "rpc.stats", Prometheus.h), from the receipt of its message to its answer (an exchange: to
/// its end; a notification: to its handler's return), on the clock of the session's task
/// runner: calls, errors by code, calls in flight and a latency histogram. The counting takes
/// no lock shared by the sessions and allocates only on a method's first call.
/// Hooks: AddHook puts a callback before and after every dispatched call (ServerHooks.h).
/// Threads: construct and destroy on one thread; the other members from any thread.
/// Destruction: removes the listeners and marks the inner object dead, so that from then on
/// sessions are refused and messages dropped; a handler still running completes.
class QUILLMARSHAL_EXPORT RPCServer {
 public:
  /// `server` must not be empty. `name` selects the RPC log file.
  RPCServer(boost::shared_ptr<quilltransport::Server> server, WString name);
  ~RPCServer();

  RPCServer(const RPCServer&) = delete;
  RPCServer& operator=(const RPCServer&) = delete;

  const WString& GetName() const;
  /// The address of this handle (not the owner id of the log lines).
  std::int64_t GetID() const;

  /// The session's Pusher, created on first demand and kept until the session closes.
  boost::shared_ptr<Pusher> GetPusher(boost::shared_ptr<quilltransport::Session> session);

  /// When true, an exchange request that the library cannot hand to a handler (no handler of its
  /// name, a notification handler, another number of params) or whose handler raises is
  /// answered under its "xid" with the error the same request would get (code, message and
  /// original request), then ended (Pusher::EndExchange), so that its client does not wait
  /// forever. False (the default): such exchanges are dropped silently. Any thread, any time;
  /// applies to exchanges received after it.
  void SetAnswerFailedExchanges(bool answer);

  /// The requests and exchanges of all sessions that handlers are still working on: requests
  /// until answered (or their Responder's last copy is gone), exchanges until cancelled, ended
  /// or their session closes.
  std::size_t CountCallsInProgress();

  /// The most requests and exchanges one session may have in progress (CountCallsInProgress
  /// counts them); 0: no limit. Default kDefaultMaxCallsPerSession. A request past it is
  /// answered -10008 "Server busy" under its "id", an exchange the same under its "xid" and then
  /// ended with the end marker, whether or not SetAnswerFailedExchanges is on; the handler is
  /// not called, and a kServerBusy warning names the session. Any thread, any time; applies to
  /// calls received after it, and never ends a call in progress.
  void SetMaxCallsPerSession(std::size_t limit);
  std::size_t GetMaxCallsPerSession() const;
  static constexpr std::size_t kDefaultMaxCallsPerSession = 1024;

  /// A snapshot of what the server has counted since it was made. Any thread; takes the lock
  /// of each session's table of calls in turn, for mCallsInProgress.
  RPCServerCounters GetCounters() const;

  /// Switches the built-in methods on (the default) or off; off, their names reach the
  /// registered handlers like any other. Any thread, any time; applies to requests received
  /// after it.
  void SetBuiltinMethods(bool on);

  /// What "rpc.ping" reports: "serving" (the default), or "not-serving" with `reason` (UTF-8).
  /// The server itself goes on serving either way. Any thread, any time.
  void SetHealth(bool serving, std::string reason = std::string());

  /// A copy of the per-method metrics since the server was made. Any thread; no lock.
  MetricsSnapshot GetMetrics() const;

  /// Adds `hook` after the ones added before (they run in that order); returns its id for
  /// RemoveHook, never 0. A call keeps the hooks it began with: one added or removed meanwhile
  /// changes only the calls received after it. While no hook is installed, dispatch takes no
  /// lock for them; while one is, each message takes mHookMutex briefly to copy the list, and
  /// each call copies its method name for them. Any thread, also from a hook.
  std::uint64_t AddHook(ServerHook hook);
  /// False when `id` is not installed.
  bool RemoveHook(std::uint64_t id);

  /// Decides on each new session: false or an exception refuses it. An empty callback
  /// accepts every session. Runs on transport threads with no lock held.
  void SetSessionStartListener(
      const boost::function<bool(boost::shared_ptr<quilltransport::Session>)>& listener);

 private:
  boost::shared_ptr<RPCServerGremlin> mGremlin;
  boost::shared_ptr<quilltransport::Server> mServer;
  WString mName;
  quillcore::Guid mSessionStartListenerID;
  quillcore::Guid mSessionCloseListenerID;
  quillcore::Guid mRequestListenerID;
};

}  // namespace quillmarshal
