/*
 * Takes the session events and messages of a transport server and routes each message by its
 * members. The static entry points turn a weak reference into a strong one and call the matching
 * On method; OnRequestReceived goes on through Receive, which parses, to Dispatch, which chooses
 * the path. Each session ID has a call table and, on demand, a pusher; both maps are guarded by
 * mPusherMutex and their entries go when the session closes. mStateMutex guards the dead flag and
 * the session start listener, mHookMutex the hook list.
 */
#include <quillmarshal/RPCServerGremlin.h>

#include "BuiltinMethods.h"
#include "CallMembers.h"
#include "CallRecord.h"
#include "DispatchMessage.h"
#include "JSONReader.h"
#include "MethodMetricsTable.h"
#include "RPCLog.h"
#include "ServerCalls.h"
#include "WireFormat.h"

#include <quillcore/Serialization.h>

#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace quillmarshal {

using quilltransport::ByteVectorPtr;
using quilltransport::Session;
using quilltransport::TransportError;

// mBuiltins is built from mName and *mMetrics, so the class must declare those two before it:
// members are initialized in the order of declaration, not of this list.
RPCServerGremlin::RPCServerGremlin(boost::shared_ptr<quilltransport::Server> server, WString name)
    : mServer(std::move(server)),
      mName(std::move(name)),
      mDead(false),
      mSessionsStarted(0),
      mSessionsOpen(0),
      mSessionsRefused(0),
      mRequestsReceived(0),
      mExchangesReceived(0),
      mCancellationsReceived(0),
      mUnparsedTexts(0),
      mCounts(std::make_unique<DispatchCounts>()),
      mAnswerFailedExchanges(false),
      mMaxCallsPerSession(0),
      mMetrics(boost::make_shared<MethodMetricsTable>()),
      mBuiltins(std::make_unique<BuiltinMethods>(mName, *mMetrics)),
      mBuiltinsOn(true),
      mLastHookID(0),
      mHasHooks(false) {
  // Asks the member for the spec, because the parameter `server` has been moved from by now.
  RPCLog::LogServerStart(mName, GetOwnerID(), mServer->GetSpec());
}

// Takes no lock: the static entry points work through a strong reference, so none of them can
// still be inside when this runs. Calls of sessions that have not closed are closed here.
RPCServerGremlin::~RPCServerGremlin() {
  RPCLog::LogServerStop(mName, GetOwnerID(), mSessionsStarted.load());
  mPushers.clear();
  for (const auto& entry : mCalls) entry.second->Close();
  mCalls.clear();
  mServer.reset();
}

void RPCServerGremlin::SetSessionStartListener(
    const boost::function<bool(boost::shared_ptr<Session>)>& listener) {
  boost::function<bool(boost::shared_ptr<Session>)> replaced;  // released after the lock
  boost::lock_guard<boost::mutex> lock(mStateMutex);
  // This copy keeps shared objects that the old listener captured alive past the assignment below.
  // Their destructors then cannot run under mStateMutex, where a call back into this object would
  // deadlock.
  replaced = mSessionStartListener;
  mSessionStartListener = listener;
}

// Works on the checks made after it: a call that has already read the flag under the mutex runs to
// its end. OnSessionClose does not look at the flag, so the tables are still cleared.
void RPCServerGremlin::MarkDead() {
  boost::lock_guard<boost::mutex> lock(mStateMutex);
  mDead = true;
}

boost::shared_ptr<Pusher> RPCServerGremlin::GetPusher(boost::shared_ptr<Session> session) {
  // Must come before the lock, since GetCalls takes mPusherMutex itself and a boost::mutex is not
  // recursive. `session` must not be null.
  const boost::shared_ptr<SessionCalls> calls = GetCalls(session);
  boost::lock_guard<boost::mutex> lock(mPusherMutex);
  const auto found = mPushers.find(session->GetSessionID());
  if (found != mPushers.end()) return found->second;
  auto pusher = boost::make_shared<Pusher>(session, mName, GetOwnerID());
  // Attached before the pusher enters the map, so no other thread can get one without its call
  // table. Search and insertion share one lock, which gives concurrent callers the same pusher.
  ServerCallAccess::Attach(*pusher, calls);
  mPushers[session->GetSessionID()] = pusher;
  return pusher;
}

// Looks up under the lock, builds the table outside it, then locks again to insert. If two threads
// build one for the same session, emplace keeps the first and both return that one; the other is
// discarded.
boost::shared_ptr<SessionCalls> RPCServerGremlin::GetCalls(
    const boost::shared_ptr<Session>& session) {
  {
    boost::lock_guard<boost::mutex> lock(mPusherMutex);
    const auto found = mCalls.find(session->GetSessionID());
    if (found != mCalls.end()) return found->second;
  }
  // A session without a transporter gets a table with a null task runner.
  const boost::shared_ptr<quilltransport::Transporter> transporter = session->GetTransporter();
  auto made = boost::make_shared<SessionCalls>(
      transporter ? transporter->GetTaskRunner() : boost::shared_ptr<quilltransport::TaskRunner>(),
      mMetrics);
  boost::lock_guard<boost::mutex> lock(mPusherMutex);
  return mCalls.emplace(session->GetSessionID(), std::move(made)).first->second;
}

std::size_t RPCServerGremlin::CountCallsInProgress() const {
  std::vector<boost::shared_ptr<SessionCalls>> tables;
  {
    // Only the pointers are copied under the lock; the counting follows without it, on tables that
    // the copies keep alive. The sum is therefore not a snapshot of one instant.
    boost::lock_guard<boost::mutex> lock(mPusherMutex);
    for (const auto& entry : mCalls) tables.push_back(entry.second);
  }
  std::size_t count = 0;
  for (const auto& table : tables) count += table->Count();
  return count;
}

// Each counter is loaded on its own, so under traffic the values can belong to slightly different
// moments.
RPCServerCounters RPCServerGremlin::GetCounters() const {
  RPCServerCounters counters;
  const std::int64_t open = mSessionsOpen.load();
  // The count is signed and is clamped before the cast: -1 would otherwise turn into
  // 18446744073709551615.
  counters.mSessionsOpen = open > 0 ? static_cast<std::uint64_t>(open) : 0;
  counters.mSessionsStarted = static_cast<std::uint64_t>(mSessionsStarted.load());
  counters.mSessionsRefused = mSessionsRefused.load();
  counters.mRequestsReceived = mRequestsReceived.load();
  counters.mExchangesReceived = mExchangesReceived.load();
  counters.mCancellationsReceived = mCancellationsReceived.load();
  counters.mCallsInProgress = CountCallsInProgress();
  counters.mBusyAnswers = mCounts->mBusyAnswers.load();
  counters.mUnparsedTexts = mUnparsedTexts.load();
  counters.mOutOfMemory = mCounts->mOutOfMemory.load();
  return counters;
}

void RPCServerGremlin::SetHealth(bool serving, std::string reason) {
  mBuiltins->SetHealth(serving, std::move(reason));
}

MetricsSnapshot RPCServerGremlin::GetMetrics() const { return mMetrics->Snapshot(); }

// The list is replaced, never changed: a dispatch that took it keeps a consistent one.
std::uint64_t RPCServerGremlin::AddHook(ServerHook hook) {
  boost::shared_ptr<const HookList> replaced;  // released after the lock
  boost::lock_guard<boost::mutex> lock(mHookMutex);
  auto hooks = mHooks ? boost::make_shared<HookList>(*mHooks) : boost::make_shared<HookList>();
  // Raised before use, so the first hook gets 1. RPCServer::AddHook returns 0 when it has no
  // gremlin to add to.
  const std::uint64_t id = ++mLastHookID;
  hooks->mHooks.emplace_back(id, std::move(hook));
  replaced = std::move(mHooks);
  mHooks = std::move(hooks);
  // Dispatch reads this flag without the lock and takes mHookMutex only when it is true, so the
  // flag must change together with mHooks.
  mHasHooks = true;
  return id;
}

bool RPCServerGremlin::RemoveHook(std::uint64_t id) {
  boost::shared_ptr<const HookList> replaced;  // released after the lock
  boost::lock_guard<boost::mutex> lock(mHookMutex);
  if (!mHooks) return false;
  auto hooks = boost::make_shared<HookList>(*mHooks);
  auto& list = hooks->mHooks;
  const auto found =
      std::find_if(list.begin(), list.end(), [id](const auto& entry) { return entry.first == id; });
  if (found == list.end()) return false;
  list.erase(found);
  replaced = std::move(mHooks);
  // An emptied list is stored as null, which turns the flag off again. A dispatch that read the
  // flag just before finds a null list under the lock.
  if (!list.empty()) mHooks = std::move(hooks);
  mHasHooks = static_cast<bool>(mHooks);
  return true;
}

// Logged with message ID 0, which the log shows as a notification; the text is converted only when
// logging is on. If `call` is empty, the message is logged and nothing is cancelled.
void RPCServerGremlin::Cancel(const boost::shared_ptr<Session>& session, const MessageText& text,
                              const std::optional<CancelledCall>& call) {
  if (RPCLog::IsOn()) RPCLog::LogRequest(mName, GetOwnerID(), session, 0, text.ToWString());
  if (call) GetCalls(session)->Cancel(ServerCall::Key(call->first, call->second));
}

// Started and open are counted before the decision, so a refused session counts there too: three
// starts with one refusal give started 3 and refused 1. Without a listener a session is accepted
// unless the gremlin is dead.
TransportError RPCServerGremlin::OnSessionStart(const boost::shared_ptr<Session>& session) {
  ++mSessionsStarted;
  ++mSessionsOpen;
  RPCLog::LogServerSessionStart(mName, GetOwnerID(), session);
  bool dead;
  boost::function<bool(boost::shared_ptr<Session>)> listener;
  {
    boost::lock_guard<boost::mutex> lock(mStateMutex);
    dead = mDead;
    // Copied here and called after the lock is released, so the listener may itself call
    // SetSessionStartListener without a deadlock.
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
  if (accepted) return quilltransport::kTransportErrorNone;
  ++mSessionsRefused;
  return quilltransport::kTransportErrorSessionRefused;
}

TransportError RPCServerGremlin::OnSessionClose(const boost::shared_ptr<Session>& session) {
  --mSessionsOpen;
  RPCLog::LogServerSessionStop(mName, GetOwnerID(), session);
  boost::shared_ptr<Pusher> closed;  // released after the lock
  boost::shared_ptr<SessionCalls> calls;
  {
    boost::lock_guard<boost::mutex> lock(mPusherMutex);
    const auto found = mPushers.find(session->GetSessionID());
    if (found != mPushers.end()) {
      // Both entries are moved out under the lock and released or closed after it, so code that
      // runs as a result can take mPusherMutex again.
      closed = std::move(found->second);
      mPushers.erase(found);
    }
    const auto table = mCalls.find(session->GetSessionID());
    if (table != mCalls.end()) {
      calls = std::move(table->second);
      mCalls.erase(table);
    }
  }
  if (calls) calls->Close();  // the handlers still at work hear that their calls are cancelled
  return quilltransport::kTransportErrorNone;
}

// Reports no error to the transport for a dead gremlin, or when memory runs out. Exceptions other
// than bad_alloc pass through.
TransportError RPCServerGremlin::OnRequestReceived(const boost::shared_ptr<Session>& session,
                                                   const ByteVectorPtr& bytes) {
  bool dead;
  {
    boost::lock_guard<boost::mutex> lock(mStateMutex);
    dead = mDead;
  }
  if (dead) return quilltransport::kTransportErrorNone;
  // The outer of two handlers. Receive answers when memory runs out after the message was parsed;
  // what arrives here failed earlier, or while that answer was made, and is only counted and
  // reported.
  try {
    Receive(session, bytes);
  } catch (const std::bad_alloc&) {
    ++mCounts->mOutOfMemory;
    WarnAboutSession(quilltransport::WarningKind::kOutOfMemory, session,
                     "memory ran out while a received message was read; dropped");
  }
  return quilltransport::kTransportErrorNone;
}

void RPCServerGremlin::Receive(const boost::shared_ptr<Session>& session,
                               const ByteVectorPtr& bytes) {
  const boost::shared_ptr<SessionCalls> calls = GetCalls(session);
  // Taken before parsing, so that times measured from it include the reading of the message. It
  // comes from the session's task runner, which Dispatch also passes on as the clock.
  const quilltransport::TaskRunner::Clock::time_point received = NowOn(calls->GetRunner());
  const MessageText text = MessageText::Of(bytes);
  const Variant message = ParseJSON(text.begin(), text.end());
  // Only counted here: an empty result still goes through Dispatch.
  if (message->empty()) ++mUnparsedTexts;
  try {
    Dispatch(session, calls, received, text, message);
  } catch (const std::bad_alloc&) {
    // Out of memory before a dispatch path took the message (they answer their own).
    AnswerOutOfMemory(session, mName, GetOwnerID(), text, message, mCounts.get());
  }
}

void RPCServerGremlin::Dispatch(const boost::shared_ptr<Session>& session,
                                const boost::shared_ptr<SessionCalls>& calls,
                                quilltransport::TaskRunner::Clock::time_point received,
                                const MessageText& text, const Variant& message) {
  // Settings are read afresh for each message, so a change applies from the next one. Counts,
  // metrics and builtins are passed as raw pointers into this object, which the strong reference
  // in StaticOnRequestReceived keeps alive during the call.
  DispatchSettings settings;
  settings.mAnswerFailedExchanges = mAnswerFailedExchanges.load();
  settings.mMaxCalls = mMaxCallsPerSession.load();
  settings.mCounts = mCounts.get();
  settings.mMetrics = mMetrics.get();
  if (mHasHooks.load()) {
    boost::lock_guard<boost::mutex> lock(mHookMutex);
    settings.mHooks = mHooks;
  }
  if (mBuiltinsOn.load()) settings.mBuiltins = mBuiltins.get();
  settings.mClock = calls->GetRunner();
  settings.mReceived = received;
  std::optional<CancelledCall> cancelled;
  // The order decides: a message with both "id" and "xid" is a request, and a cancellation is
  // looked for only when neither is present. Everything left over is a notification.
  if (quillcore::ObjectHasProperty(message, "id")) {
    ++mRequestsReceived;
    DispatchRequest(session, mName, GetOwnerID(), text, message, calls, settings);
  } else if (quillcore::ObjectHasProperty(message, "xid")) {
    ++mExchangesReceived;
    DispatchExchange(session, GetPusher(session), mName, GetOwnerID(), text, message, settings);
  } else if (ReadCancellation(message, cancelled)) {
    ++mCancellationsReceived;
    Cancel(session, text, cancelled);
  } else {
    DispatchNotification(session, mName, GetOwnerID(), text, message, settings);
  }
}

TransportError RPCServerGremlin::StaticOnSessionStart(
    const boost::weak_ptr<RPCServerGremlin>& gremlin, const boost::shared_ptr<Session>& session) {
  // Held until the return, so the gremlin cannot vanish in the middle of the call even if its
  // RPCServer is destroyed. If this turns out to be the last reference, the destructor runs on
  // this thread.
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

// The address tells apart gremlins that live at the same time; a later one may get the same value
// again.
std::int64_t RPCServerGremlin::GetOwnerID() const {
  return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(this));
}

}  // namespace quillmarshal
