/*
 * Tracks the calls in progress on a session and ends each at most once, whichever of answer,
 * deadline, client cancellation or session close comes first. SessionCalls::Begin enters a call in
 * the table and arms its deadline. Cancel and Finish both pass through ServerCall::End, whose
 * state change under the call's lock picks one winner, and that winner drops the deadline task,
 * leaves the table and ends the record. ServerCallAccess ties calls to the responders and pushers
 * that answer them.
 */
#include "ServerCalls.h"

#include "SendErrorTrace.h"

#include <quillmarshal/Pusher.h>
#include <quillmarshal/Responder.h>

#include <boost/make_shared.hpp>

#include <iterator>
#include <utility>

namespace quillmarshal {

using quilltransport::TaskRunner;

namespace {

// Deadlines are set and measured through this one function, so both use the same clock.
ServerCall::Clock::time_point Now(const boost::shared_ptr<TaskRunner>& runner) {
  return runner ? runner->Now() : ServerCall::Clock::now();
}

}  // namespace

ServerCall::ServerCall(boost::weak_ptr<SessionCalls> table, Key key,
                       boost::shared_ptr<TaskRunner> runner,
                       std::optional<Clock::time_point> deadline, CallRecord record)
    : mTable(std::move(table)),
      mKey(key),
      mRunner(std::move(runner)),
      mDeadline(deadline),
      mRecord(std::move(record)) {}

bool ServerCall::IsCancelled() const {
  const std::lock_guard<std::mutex> lock(mMutex);
  return mState == State::kCancelled;
}

// The state check and the push share one lock, so a callback is either queued before End takes the
// list or sees the state that End left; none is lost in between.
void ServerCall::OnCancelled(boost::function<void()> callback) {
  if (!callback) return;
  {
    const std::lock_guard<std::mutex> lock(mMutex);
    if (mState == State::kFinished) return;
    if (mState == State::kLive) {
      mCallbacks.push_back(std::move(callback));
      return;
    }
  }
  callback();  // cancelled before: now, on this thread
}

std::optional<std::chrono::milliseconds> ServerCall::GetTimeLeft() const {
  if (!mDeadline) return std::nullopt;
  const Clock::duration left = *mDeadline - Now(mRunner);
  if (left <= Clock::duration::zero()) return std::chrono::milliseconds(0);
  // The cast truncates: 1.9 ms left gives 1, and 0.4 ms gives 0 shortly before the deadline.
  return std::chrono::duration_cast<std::chrono::milliseconds>(left);
}

// The record ends while the table is held: the table keeps what the record counts into.
bool ServerCall::Cancel(std::int32_t code) {
  TaskRunner::DelayedTaskID task = 0;
  std::vector<boost::function<void()>> callbacks;
  if (!End(State::kCancelled, task, callbacks)) return false;
  if (task != 0 && mRunner) mRunner->CancelDelayed(task);
  const boost::shared_ptr<SessionCalls> table = mTable.lock();
  // This drops the table's reference, so whoever calls Cancel must hold one of its own, or the
  // call could be destroyed while this function still runs.
  if (table) table->Remove(*this);
  mRecord.End(CallEnd::kCancelled, code, Now(mRunner));
  // Callbacks run last, with the state already cancelled and no lock held, so one may query the
  // call or register another callback, which then runs at once.
  for (const auto& callback : callbacks) callback();
  return true;
}

void ServerCall::Finish(CallEnd end, std::int32_t code) {
  TaskRunner::DelayedTaskID task = 0;
  std::vector<boost::function<void()>> callbacks;  // released unrun, after the lock
  if (!End(State::kFinished, task, callbacks)) return;
  if (task != 0 && mRunner) mRunner->CancelDelayed(task);
  const boost::shared_ptr<SessionCalls> table = mTable.lock();
  if (table) table->Remove(*this);
  // Acquire pairs with the release in NoteError: once mFailed is seen, the code stored before it
  // is visible, and a relaxed load is enough. An end passed in as kFailed or kUnanswered keeps its
  // own code.
  if (end == CallEnd::kAnswered && mFailed.load(std::memory_order_acquire)) {
    end = CallEnd::kFailed;
    code = mLastError.load(std::memory_order_relaxed);
  }
  mRecord.End(end, code, Now(mRunner));
}

// The call can end before PostAfter has returned the task's id. End then had no id to hand out, so
// the late one is cancelled here.
void ServerCall::SetDeadlineTask(TaskRunner::DelayedTaskID task) {
  {
    const std::lock_guard<std::mutex> lock(mMutex);
    if (mState == State::kLive) {
      mDeadlineTask = task;
      return;
    }
  }
  if (task != 0 && mRunner) mRunner->CancelDelayed(task);  // ended meanwhile
}

// The one place where a call leaves kLive. If two threads end it together, the second gets false
// and must not touch the record, the task or the callbacks.
bool ServerCall::End(State next, TaskRunner::DelayedTaskID& task,
                     std::vector<boost::function<void()>>& callbacks) {
  const std::lock_guard<std::mutex> lock(mMutex);
  if (mState != State::kLive) return false;
  mState = next;
  task = mDeadlineTask;
  mDeadlineTask = 0;
  callbacks.swap(mCallbacks);
  return true;
}

SessionCalls::SessionCalls(boost::shared_ptr<TaskRunner> runner,
                           boost::shared_ptr<const void> keepAlive)
    : mRunner(std::move(runner)), mKeepAlive(std::move(keepAlive)) {}

// The record moves into the call before the table is consulted, so each refusal must settle it: a
// busy table hands it back, a closed one ends it through Cancel.
boost::shared_ptr<ServerCall> SessionCalls::Begin(ServerCall::Key key,
                                                  std::optional<std::chrono::milliseconds> timeout,
                                                  std::size_t limit, CallRecord* record) {
  std::optional<ServerCall::Clock::time_point> deadline;
  if (timeout) deadline = Now(mRunner) + *timeout;
  auto call = boost::make_shared<ServerCall>(weak_from_this(), key, mRunner, deadline,
                                             record ? std::move(*record) : CallRecord());
  bool closed;
  bool busy = false;
  {
    const std::lock_guard<std::mutex> lock(mMutex);
    closed = mClosed;
    if (!closed) {
      // Counting and inserting under one lock keeps concurrent calls within the limit: with limit
      // 2 and two entries, a third is refused. Entries that share a reused key count separately.
      busy = limit != 0 && mCalls.size() >= limit;
      if (!busy) mCalls.emplace(key, call);
    }
  }
  if (busy) {
    if (record) *record = call->TakeRecord();  // never published: nobody else holds the call
    return boost::shared_ptr<ServerCall>();
  }
  if (closed) {
    call->Cancel(kErrorConnectionTerminated);
    return call;
  }
  if (timeout && mRunner) {
    // A weak pointer, so that a pending deadline does not keep an ended call alive.
    const boost::weak_ptr<ServerCall> weak(call);
    call->SetDeadlineTask(mRunner->PostAfter(
        [weak] {
          if (const boost::shared_ptr<ServerCall> expired = weak.lock()) {
            expired->Cancel(kErrorDeadlineExceeded);
          }
        },
        *timeout));
  }
  return call;
}

boost::shared_ptr<ServerCall> SessionCalls::Find(const ServerCall::Key& key) {
  const std::lock_guard<std::mutex> lock(mMutex);
  const auto range = mCalls.equal_range(key);
  if (range.first == range.second) return boost::shared_ptr<ServerCall>();
  // A multimap inserts equal keys at the end of their range, so the entry before range.second is
  // the newest.
  return std::prev(range.second)->second;
}

bool SessionCalls::Cancel(const ServerCall::Key& key) {
  std::vector<boost::shared_ptr<ServerCall>> cancelled;
  {
    const std::lock_guard<std::mutex> lock(mMutex);
    const auto range = mCalls.equal_range(key);
    for (auto entry = range.first; entry != range.second; ++entry) {
      cancelled.push_back(entry->second);
    }
  }
  // Cancelled from a copy after unlocking, because each call comes back through Remove, which
  // takes the same non-recursive mutex.
  for (const auto& call : cancelled) call->Cancel(kErrorRequestCancelled);
  return !cancelled.empty();
}

void SessionCalls::Close() {
  std::multimap<ServerCall::Key, boost::shared_ptr<ServerCall>> closed;
  {
    const std::lock_guard<std::mutex> lock(mMutex);
    mClosed = true;
    // Closing and emptying under one lock leaves no gap: a concurrent Begin either has its call in
    // the swapped map, cancelled below, or sees mClosed.
    closed.swap(mCalls);
  }
  for (const auto& entry : closed) entry.second->Cancel(kErrorConnectionTerminated);
}

std::size_t SessionCalls::Count() {
  const std::lock_guard<std::mutex> lock(mMutex);
  return mCalls.size();
}

void SessionCalls::Remove(const ServerCall& call) {
  boost::shared_ptr<ServerCall> removed;  // released after the lock
  const std::lock_guard<std::mutex> lock(mMutex);
  const auto range = mCalls.equal_range(call.GetKey());
  for (auto entry = range.first; entry != range.second; ++entry) {
    // Matched by address, since a reused id can put several calls under one key.
    if (entry->second.get() == &call) {
      removed = std::move(entry->second);
      mCalls.erase(entry);
      return;
    }
  }
}

void ServerCallAccess::Attach(Responder& responder, boost::shared_ptr<ServerCall> call) {
  responder.mCall = boost::make_shared<ServerCallHold>(std::move(call));
}

void ServerCallAccess::Finish(const Responder& responder, bool failed, std::int32_t code) {
  if (responder.mCall) {
    // This end wins over the kUnanswered that the hold reports when the last responder copy goes,
    // because End refuses a second one.
    responder.mCall->Get().Finish(failed ? CallEnd::kFailed : CallEnd::kAnswered, code);
  }
}

void ServerCallAccess::NoteError(const Pusher& pusher, std::int64_t xid, std::int32_t code) {
  if (!pusher.mCalls) return;
  // A call that has ended is no longer in the table, and its error is then not noted.
  if (const boost::shared_ptr<ServerCall> call = pusher.mCalls->Find(ServerCall::Key(true, xid))) {
    call->NoteError(code);
  }
}

void ServerCallAccess::Attach(Pusher& pusher, boost::shared_ptr<SessionCalls> calls) {
  pusher.mCalls = std::move(calls);
}

const boost::shared_ptr<SessionCalls>& ServerCallAccess::GetCalls(const Pusher& pusher) {
  return pusher.mCalls;
}

Responder ServerCallAccess::MakeResponder(const boost::shared_ptr<quilltransport::Session>& session,
                                          std::int64_t id, const WString& ownerName,
                                          std::int64_t ownerID, const MessageText& text) {
  return Responder(session, id, ownerName, ownerID, text.Share(), text.size());
}

void ServerCallAccess::AnswerFailedExchange(Pusher& pusher, std::int64_t xid, std::int32_t code,
                                            const WString& message, const WString& requestText) {
  TraceSendError(message);
  // Noted before the exchange is ended, while its call can still be found in the table.
  NoteError(pusher, xid, code);
  pusher.SendResultError(xid, true, code, message, requestText);
  pusher.EndExchange(xid);
}

void ServerCallAccess::AnswerBare(Pusher& pusher, std::int64_t id, bool exchange, std::int32_t code,
                                  const WString& message) {
  // NoteError looks under exchange keys only, so a plain request's id must stay out: request 7
  // could otherwise mark an unrelated exchange 7 as failed.
  if (exchange) NoteError(pusher, id, code);
  pusher.SendResultError(id, exchange, code, message, WString());
}

}  // namespace quillmarshal
