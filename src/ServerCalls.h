#pragma once

#include "CallRecord.h"
#include "WireFormat.h"

#include <quillmarshal/ErrorCodes.h>
#include <quillmarshal/ValueTree.h>

#include <quilltransport/TaskRunner.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quillmarshal {

class Pusher;
class Responder;
class SessionCalls;

// One request or exchange of a session that a handler may still be working on: whether the
// client still wants it, and until when.
//
// A call ends once, one of two ways: cancelled (by the client's "rpc.cancel", at its deadline,
// or when its session closes), which runs the cancellation callbacks; or finished (answered,
// ended by the server, or given up by its handler), after which no callback ever runs.
//
// Its CallRecord ends with it, on the thread that ends it, after the call's lock is released:
// finished as answered (or failed with the last error an exchange answered, NoteError, or the
// code Finish is given), cancelled with the code of its cause.
//
// Owns: the cancellation callbacks until they have run or the call finished; its record; a
//   weak reference to its session's table. Shared by the table and by whatever answers the
//   call.
// Threads: any. Locks: mMutex around the state only; callbacks run with no lock held, on the
//   thread that cancels.
class ServerCall {
 public:
  typedef quilltransport::TaskRunner::Clock Clock;
  typedef std::pair<bool, std::int64_t> Key;  // exchange or not, then the id or xid

  ServerCall(boost::weak_ptr<SessionCalls> table, Key key,
             boost::shared_ptr<quilltransport::TaskRunner> runner,
             std::optional<Clock::time_point> deadline, CallRecord record = CallRecord());

  ServerCall(const ServerCall&) = delete;
  ServerCall& operator=(const ServerCall&) = delete;

  bool IsCancelled() const;
  // Runs `callback` once the call is cancelled: at once, on the calling thread, when it is
  // already; never once it has finished.
  void OnCancelled(boost::function<void()> callback);
  // Whole milliseconds until the deadline, never negative; empty without one.
  std::optional<std::chrono::milliseconds> GetTimeLeft() const;

  // Ends the call as cancelled and runs its callbacks; false when it had ended before. `code`
  // names the cause: -10006 the client's cancellation, -10005 the deadline, -10001 the end of
  // the session.
  bool Cancel(std::int32_t code = kErrorRequestCancelled);
  // Ends the call as finished and takes it out of its table; nothing when it had ended before.
  // kAnswered becomes kFailed with the last NoteError code when there was one.
  void Finish(CallEnd end = CallEnd::kAnswered, std::int32_t code = 0);
  // An error answer of the call (an exchange may send several before it ends).
  void NoteError(std::int32_t code) {
    mLastError.store(code, std::memory_order_relaxed);
    mFailed.store(true, std::memory_order_release);
  }
  // The record of a call that never went into a table, handed back.
  CallRecord TakeRecord() { return std::move(mRecord); }

  const Key& GetKey() const { return mKey; }
  void SetDeadlineTask(quilltransport::TaskRunner::DelayedTaskID task);

 private:
  enum class State { kLive, kCancelled, kFinished };

  // Moves a live call to `next`: true when it was live. Hands out the deadline task and the
  // callbacks, which the caller releases or runs after the lock.
  bool End(State next, quilltransport::TaskRunner::DelayedTaskID& task,
           std::vector<boost::function<void()>>& callbacks);

  const boost::weak_ptr<SessionCalls> mTable;
  const Key mKey;
  const boost::shared_ptr<quilltransport::TaskRunner> mRunner;  // may be empty
  const std::optional<Clock::time_point> mDeadline;
  mutable std::mutex mMutex;
  State mState = State::kLive;                                  // guarded by mMutex
  std::vector<boost::function<void()>> mCallbacks;              // guarded by mMutex
  quilltransport::TaskRunner::DelayedTaskID mDeadlineTask = 0;  // guarded by mMutex
  CallRecord mRecord;                       // ended by the one End that moved the call on
  std::atomic<std::int32_t> mLastError{0};  // meaningful once mFailed
  std::atomic<bool> mFailed{false};
};

// The calls in progress on one server session, by kind and id, so that a cancellation, a
// deadline or the session's end reaches the handler working on them. A call leaves the table
// as it ends; the table holds nothing once its session closed.
//
// Owns: a strong reference to each live call; the session's task runner (for deadlines and
//   the clock), which may be empty: then no deadline is enforced and time is the steady clock.
// Threads: any. Locks: mMutex around the table only, never held while a call's callbacks run
//   or a call's own lock is taken.
class SessionCalls : public boost::enable_shared_from_this<SessionCalls> {
 public:
  // `keepAlive` (may be empty) is held as long as the table: what the records of its calls
  // count into.
  explicit SessionCalls(boost::shared_ptr<quilltransport::TaskRunner> runner,
                        boost::shared_ptr<const void> keepAlive = {});

  // A new live call, in the table until it ends. `timeout` is the time the client gave it; at
  // its end the call is cancelled on the runner's thread. Once the table is closed the call
  // comes back cancelled and is not kept. Empty, with nothing kept, when `limit` is not 0 and
  // the table holds that many live calls already (the session is busy); `record` is then left
  // to the caller, and otherwise moved into the call (may be null: none).
  boost::shared_ptr<ServerCall> Begin(ServerCall::Key key,
                                      std::optional<std::chrono::milliseconds> timeout,
                                      std::size_t limit = 0, CallRecord* record = nullptr);
  // The live call of `key` (the latest, if a peer reused an id); empty when there is none.
  boost::shared_ptr<ServerCall> Find(const ServerCall::Key& key);
  // Cancels every live call of `key`; true when there was one.
  bool Cancel(const ServerCall::Key& key);
  // Cancels every live call and keeps none from now on (the session closed).
  void Close();
  std::size_t Count();
  // The session's runner, may be null: its clock times the calls.
  quilltransport::TaskRunner* GetRunner() const { return mRunner.get(); }

  // Called by a call as it ends.
  void Remove(const ServerCall& call);

 private:
  const boost::shared_ptr<quilltransport::TaskRunner> mRunner;
  const boost::shared_ptr<const void> mKeepAlive;
  std::mutex mMutex;
  std::multimap<ServerCall::Key, boost::shared_ptr<ServerCall>> mCalls;  // guarded by mMutex
  bool mClosed = false;                                                  // guarded by mMutex
};

// The share of a request's call that its Responder and the Responder's copies hold: when the
// last copy goes, the call is finished, answered or not, so that a request its handler dropped
// does not stay in the table.
class ServerCallHold {
 public:
  explicit ServerCallHold(boost::shared_ptr<ServerCall> call) : mCall(std::move(call)) {}
  ~ServerCallHold() { mCall->Finish(CallEnd::kUnanswered); }
  ServerCallHold(const ServerCallHold&) = delete;
  ServerCallHold& operator=(const ServerCallHold&) = delete;

  ServerCall& Get() const { return *mCall; }

 private:
  const boost::shared_ptr<ServerCall> mCall;
};

// Links a Responder and its call; for the dispatch only.
class ServerCallAccess {
 public:
  static void Attach(Responder& responder, boost::shared_ptr<ServerCall> call);
  // Ends the follow-up of an answered request (with its result, or with the error `code` when
  // `failed`); nothing for a Responder without one.
  static void Finish(const Responder& responder, bool failed, std::int32_t code);
  // Notes an error answer of exchange `xid` on its call, if the Pusher follows it.
  static void NoteError(const Pusher& pusher, std::int64_t xid, std::int32_t code);
  static void Attach(Pusher& pusher, boost::shared_ptr<SessionCalls> calls);
  static const boost::shared_ptr<SessionCalls>& GetCalls(const Pusher& pusher);
  // The error answer of a failed exchange, with the request text as a request's carries it,
  // then the exchange's end marker.
  // A Responder for request `id`, sharing its received `text` for an "originalRequest".
  static Responder MakeResponder(const boost::shared_ptr<quilltransport::Session>& session,
                                 std::int64_t id, const WString& ownerName, std::int64_t ownerID,
                                 const MessageText& text);
  static void AnswerFailedExchange(Pusher& pusher, std::int64_t xid, std::int32_t code,
                                   const WString& message, const WString& requestText);
  // An error answer under "id" or "xid" without the request text, outside any Responder: for
  // a call whose answer with the text could not be made for want of memory.
  static void AnswerBare(Pusher& pusher, std::int64_t id, bool exchange, std::int32_t code,
                         const WString& message);
};

}  // namespace quillmarshal
