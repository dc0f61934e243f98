#pragma once

#include <quillmarshal/Export.h>
#include <quillmarshal/Metrics.h>
#include <quillmarshal/Pusher.h>
#include <quillmarshal/RPCServerCounters.h>
#include <quillmarshal/ServerHooks.h>
#include <quillmarshal/ValueTree.h>

#include <quilltransport/Server.h>
#include <quilltransport/Session.h>
#include <quilltransport/TaskRunner.h>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quillmarshal {

class BuiltinMethods;
class MessageText;
class MethodMetricsTable;
class SessionCalls;
struct DispatchCounts;
struct HookList;

/// The working part of an RPCServer: accepts or refuses sessions, keeps one Pusher per
/// session, and parses, classifies and dispatches every received message.
///
/// Owns: a reference to the transport Server, to every Pusher in mPushers and to the table of
/// calls in progress of every session that sent one. Owned by its
/// RPCServer; a listener call that is running holds its own strong reference, so the object
/// may outlive its handle until that call returns.
/// Threads: the listeners run on transport threads, concurrently; handlers run on the thread
/// that delivered their message, with no lock held.
/// Locks: mStateMutex around mDead and mSessionStartListener only; mPusherMutex around
/// mPushers and mCalls only (settings and counts are atomics); mHookMutex around the hook list
/// only, taken by a dispatch only while hooks are installed. None is held together with
/// another; the log mutex is taken inside either; a table of calls takes its own lock only once
/// mPusherMutex is released. The metrics count on atomics.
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
  /// Refuses new sessions and drops received messages from now on.
  void MarkDead();
  boost::shared_ptr<Pusher> GetPusher(boost::shared_ptr<quilltransport::Session> session);
  void SetAnswerFailedExchanges(bool answer) { mAnswerFailedExchanges = answer; }
  /// 0 (the default here): no limit.
  void SetMaxCallsPerSession(std::size_t limit) { mMaxCallsPerSession = limit; }
  std::size_t GetMaxCallsPerSession() const { return mMaxCallsPerSession; }
  std::size_t CountCallsInProgress() const;
  RPCServerCounters GetCounters() const;
  void SetBuiltinMethods(bool on) { mBuiltinsOn = on; }
  void SetHealth(bool serving, std::string reason);
  MetricsSnapshot GetMetrics() const;
  std::uint64_t AddHook(ServerHook hook);
  bool RemoveHook(std::uint64_t id);

 private:
  quilltransport::TransportError OnSessionStart(
      const boost::shared_ptr<quilltransport::Session>& session);
  quilltransport::TransportError OnSessionClose(
      const boost::shared_ptr<quilltransport::Session>& session);
  quilltransport::TransportError OnRequestReceived(
      const boost::shared_ptr<quilltransport::Session>& session,
      const quilltransport::ByteVectorPtr& bytes);
  /// OnRequestReceived once the server is known to be alive. Raises std::bad_alloc only when
  /// memory ran out while the text was read, before its call could be named.
  void Receive(const boost::shared_ptr<quilltransport::Session>& session,
               const quilltransport::ByteVectorPtr& bytes);
  /// Counts the parsed message, received at `received` on the clock of the runner of `calls`
  /// (the session's table), and hands it to its dispatch path.
  void Dispatch(const boost::shared_ptr<quilltransport::Session>& session,
                const boost::shared_ptr<SessionCalls>& calls,
                quilltransport::TaskRunner::Clock::time_point received, const MessageText& text,
                const Variant& message);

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
  /// The session's table of calls in progress, made on first demand. Takes mPusherMutex.
  boost::shared_ptr<SessionCalls> GetCalls(
      const boost::shared_ptr<quilltransport::Session>& session);
  /// A cancellation notification of the session's client (its text, and the call it names if
  /// any): logged, then the call is cancelled.
  void Cancel(const boost::shared_ptr<quilltransport::Session>& session, const MessageText& text,
              const std::optional<std::pair<bool, std::int64_t>>& call);

  boost::mutex mStateMutex;
  boost::shared_ptr<quilltransport::Server> mServer;
  WString mName;
  bool mDead;  ///< guarded by mStateMutex
  std::atomic<std::int64_t> mSessionsStarted;
  std::atomic<std::int64_t> mSessionsOpen;
  /// guarded by mStateMutex
  boost::function<bool(boost::shared_ptr<quilltransport::Session>)> mSessionStartListener;
  std::atomic<std::uint64_t> mSessionsRefused;
  std::atomic<std::uint64_t> mRequestsReceived;
  std::atomic<std::uint64_t> mExchangesReceived;
  std::atomic<std::uint64_t> mCancellationsReceived;
  std::atomic<std::uint64_t> mUnparsedTexts;
  const std::unique_ptr<DispatchCounts> mCounts;  ///< busy answers and out-of-memory events
  mutable boost::mutex mPusherMutex;
  std::map<std::uint64_t, boost::shared_ptr<Pusher>> mPushers;      ///< guarded by mPusherMutex
  std::map<std::uint64_t, boost::shared_ptr<SessionCalls>> mCalls;  ///< guarded by mPusherMutex
  std::atomic<bool> mAnswerFailedExchanges;
  std::atomic<std::size_t> mMaxCallsPerSession;
  /// Shared with every session's table of calls, whose records count into it.
  const boost::shared_ptr<MethodMetricsTable> mMetrics;
  const std::unique_ptr<BuiltinMethods> mBuiltins;
  std::atomic<bool> mBuiltinsOn;
  mutable boost::mutex mHookMutex;
  boost::shared_ptr<const HookList> mHooks;  ///< guarded by mHookMutex; empty: none
  std::uint64_t mLastHookID;                 ///< guarded by mHookMutex
  std::atomic<bool> mHasHooks;               ///< mHooks is set; read without the lock
};

}  // namespace quillmarshal
