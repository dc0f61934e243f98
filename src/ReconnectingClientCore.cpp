/*
 * Keeps a client connected by running attempts on one thread. Run waits for a flag and then either
 * calls Attempt or releases a lost client and schedules the next attempt. Callbacks from other
 * threads do no work themselves: OnSessionClosed moves the client to mLost, OnDelayPassed sets
 * mAttemptDue, and both wake the loop. Each session and each delay carries a number, by which a
 * late callback is recognized and ignored. mStopping is never cleared, so a stopped core stays
 * stopped.
 */
#include "ReconnectingClientCore.h"

#include "CurrentExceptionText.h"

#include <quilltransport/Listeners.h>

#include <quillcore/Threads.h>
#include <quillcore/Trace.h>

#include <boost/make_shared.hpp>

#include <exception>
#include <utility>

namespace quillmarshal {

using quilltransport::Session;
using quilltransport::TaskRunner;

namespace {

constexpr const char* kTraceChannel = "quillmarshal";
constexpr int kTraceLevel = 0;

// Must be called inside a catch block, as the text comes from the exception being handled. Nothing
// may leave it: an exception escaping a noexcept function ends the process.
void TraceListenerFailure(const WString& name) noexcept {
  try {
    const std::string text = CurrentExceptionText();
    if (!quillcore::TraceEnabled(kTraceChannel, kTraceLevel, true)) return;
    quillcore::Trace("<" + std::to_string(quillcore::GetCurrentThreadID()) + "> <" + kTraceChannel +
                     "> <" + std::to_string(kTraceLevel) + "> the state listener of the client '" +
                     quillcore::UTF16to8(name) + "' threw: " + text + "\r\n");
  } catch (...) {
    // Tracing is best effort: the loop goes on whatever happens here.
  }
}

}  // namespace

ReconnectingClientCore::ReconnectingClientCore(ReconnectingClient::Connector connect,
                                               boost::shared_ptr<TaskRunner> runner, WString name,
                                               const ReconnectOptions& options,
                                               ReconnectingClient::StateListener listener)
    : mConnect(std::move(connect)),
      mRunner(std::move(runner)),
      mName(std::move(name)),
      mListener(std::move(listener)),
      mBackoff(options),
      mGiveUpAfter(options.mGiveUpAfter) {}

// Destroying a std::thread that is still joinable calls std::terminate, hence the detach.
ReconnectingClientCore::~ReconnectingClientCore() {
  // Only the loop's own thread can release the last reference while it is still joinable: Stop
  // ran on it and could not join.
  if (mThread.joinable()) mThread.detach();
}

void ReconnectingClientCore::Start() {
  {
    boost::lock_guard<boost::mutex> lock(mMutex);
    // Set before the thread exists, so the loop's first wait returns at once.
    mAttemptDue = true;
  }
  // The thread's strong reference keeps this object alive until Run returns, so the core goes away
  // only after the loop has ended.
  const boost::shared_ptr<ReconnectingClientCore> self = shared_from_this();
  boost::lock_guard<boost::mutex> lock(mThreadMutex);
  mThread = std::thread([self]() { self->Run(); });
}

void ReconnectingClientCore::Stop() {
  boost::shared_ptr<RPCClient> client;
  boost::shared_ptr<RPCClient> lost;
  TaskRunner::DelayedTaskID waitTask = 0;
  bool onLoopThread = false;
  {
    boost::lock_guard<boost::mutex> lock(mMutex);
    // Before Run has stored its ID, mLoopThread is the default ID, which equals that of no running
    // thread, so the caller goes on to join.
    onLoopThread = mLoopThread == std::this_thread::get_id();
    mStopping = true;
    // Everything is taken out under the lock and used after it, because cancelling and
    // disconnecting call into other objects that may call back.
    client = std::move(mClient);
    lost = std::move(mLost);
    waitTask = mWaitTask;
    mWaitTask = 0;
    mWake.notify_all();
  }
  if (waitTask != 0) mRunner->CancelDelayed(waitTask);
  if (client) {
    if (const boost::shared_ptr<Session> session = client->GetSession()) session->Disconnect();
  }
  client.reset();
  lost.reset();
  // The loop's own thread (inside the listener) cannot join itself: the loop ends once the
  // listener returns.
  if (onLoopThread) return;
  // When two threads stop at once, the second waits here until the first has joined, then finds
  // nothing joinable. Both return only after the loop has ended.
  boost::lock_guard<boost::mutex> lock(mThreadMutex);
  if (mThread.joinable()) mThread.join();
}

boost::shared_ptr<RPCClient> ReconnectingClientCore::GetClient() {
  boost::lock_guard<boost::mutex> lock(mMutex);
  return mClient;
}

// Stores the value for later sessions and applies it to the current client under the same lock
// that Publish uses, so a client made at that moment cannot miss it.
void ReconnectingClientCore::SetDefaultDeadline(std::optional<std::chrono::milliseconds> deadline) {
  boost::lock_guard<boost::mutex> lock(mMutex);
  mDefaultDeadline = deadline;
  if (mClient) mClient->SetDefaultDeadline(deadline);
}

std::optional<std::chrono::milliseconds> ReconnectingClientCore::GetDefaultDeadline() {
  boost::lock_guard<boost::mutex> lock(mMutex);
  return mDefaultDeadline;
}

void ReconnectingClientCore::Run() {
  boost::unique_lock<boost::mutex> lock(mMutex);
  mLoopThread = std::this_thread::get_id();
  for (;;) {
    // Stopping is checked first, then a lost client, then a due attempt. The flags persist, so a
    // signal sent while the loop was working is not missed.
    mWake.wait(lock, [this] { return mStopping || mAttemptDue || mLost; });
    if (mStopping) break;
    if (mLost) {
      boost::shared_ptr<RPCClient> lost = std::move(mLost);
      const std::string reason = mLostReason;
      // Unlocked first, since releasing the client may destroy it here and ScheduleAttempt takes
      // mMutex itself.
      lock.unlock();
      lost.reset();  // the application may still hold it: then its last holder destroys it
      ScheduleAttempt(reason);
    } else {
      mAttemptDue = false;
      lock.unlock();
      Attempt();
    }
    lock.lock();
  }
}

void ReconnectingClientCore::Attempt() {
  Report(ConnectionState::kConnecting, std::string());
  boost::shared_ptr<Session> session;
  std::string failure;
  try {
    session = mConnect();
    if (!session) failure = "the connector returned no session";
  } catch (...) {
    failure = CurrentExceptionText();
  }
  if (session) {
    // False means that the core is stopping; nothing is reported then. If the session closes
    // before kReady is reported, kLost still follows it, because the loop handles the close only
    // after this method returns.
    if (Publish(session)) {
      mFailures = 0;
      mBackoff.Reset();
      Report(ConnectionState::kReady, std::string());
    }
    return;
  }
  ++mFailures;
  // mFailures counts failures in a row. With mGiveUpAfter at 3, the first two schedule another
  // attempt and the third reports kGivenUp; the loop then waits until Stop, as nothing sets
  // mAttemptDue again.
  if (mGiveUpAfter != 0 && mFailures >= mGiveUpAfter) {
    Report(ConnectionState::kGivenUp, failure);
    return;
  }
  ScheduleAttempt(failure);
}

bool ReconnectingClientCore::Publish(const boost::shared_ptr<Session>& session) {
  auto client = boost::make_shared<RPCClient>(session, mName);
  // Numbers start at 1, so 0 after the block means that the client was not made current.
  std::uint64_t generation = 0;
  {
    boost::lock_guard<boost::mutex> lock(mMutex);
    if (!mStopping) {
      client->SetDefaultDeadline(mDefaultDeadline);
      mClient = client;
      generation = ++mGeneration;
    }
  }
  if (generation == 0) {
    session->Disconnect();
    return false;
  }
  // Added once the client is current, so that the close always finds it; a session that has
  // closed meanwhile calls the listener soon all the same.
  const boost::weak_ptr<ReconnectingClientCore> weak(shared_from_this());
  // The weak capture lets the core be destroyed while the session still holds its listener.
  session->AddSessionCloseListener([weak, generation](const boost::shared_ptr<Session>& closed) {
    if (const boost::shared_ptr<ReconnectingClientCore> self = weak.lock()) {
      self->OnSessionClosed(generation, closed);
      return quilltransport::kTransportErrorNone;
    }
    return quilltransport::kTransportErrorTargetGone;
  });
  return true;
}

void ReconnectingClientCore::ScheduleAttempt(const std::string& reason) {
  const std::chrono::milliseconds delay = mBackoff.Next();
  std::uint64_t wait = 0;
  {
    boost::lock_guard<boost::mutex> lock(mMutex);
    // Numbered before the task is posted, so even a task that runs at once finds its own number in
    // mWait.
    wait = ++mWait;
  }
  const boost::weak_ptr<ReconnectingClientCore> weak(shared_from_this());
  const TaskRunner::DelayedTaskID task =
      mRunner ? mRunner->PostAfter(
                    [weak, wait]() {
                      if (const boost::shared_ptr<ReconnectingClientCore> self = weak.lock()) {
                        self->OnDelayPassed(wait);
                      }
                    },
                    delay)
              : 0;
  if (task == 0) {
    Report(ConnectionState::kGivenUp,
           reason + "; cannot wait for the next attempt: the task runner runs no delayed tasks");
    return;
  }
  bool stopping = false;
  {
    boost::lock_guard<boost::mutex> lock(mMutex);
    // A Stop that ran between posting and this lock saw no task ID to cancel, so the task is
    // cancelled here instead.
    stopping = mStopping;
    if (!stopping && mWait == wait) mWaitTask = task;
  }
  if (stopping) {
    mRunner->CancelDelayed(task);
    return;
  }
  // Also the report after a failed attempt, not only after a lost session. A lost session does not
  // raise mFailures, so its event carries 0 failures.
  Report(ConnectionState::kLost, reason, delay);
}

void ReconnectingClientCore::Report(ConnectionState state, const std::string& reason,
                                    std::chrono::milliseconds retryDelay) {
  if (!mListener) return;
  {
    boost::lock_guard<boost::mutex> lock(mMutex);
    // The lock ends before the listener is called, so a Stop from another thread can come in
    // between and the event is still delivered; that Stop then waits for the listener in its join.
    if (mStopping) return;
  }
  ConnectionEvent event;
  event.mState = state;
  event.mReason = reason;
  event.mFailures = mFailures;
  event.mRetryDelay = retryDelay;
  try {
    mListener(event);
  } catch (...) {
    TraceListenerFailure(mName);
  }
}

void ReconnectingClientCore::OnSessionClosed(std::uint64_t generation,
                                             const boost::shared_ptr<Session>& session) {
  // Built before the lock, so that the session is not called under mMutex.
  const std::string reason =
      "the session with " + (session ? session->GetSpec() : std::string("its peer")) + " closed";
  boost::lock_guard<boost::mutex> lock(mMutex);
  // Drops the close of an older session: number 1 closing late, when mGeneration is already 2,
  // must not take away the current client.
  if (mStopping || generation != mGeneration || !mClient) return;
  mLost = std::move(mClient);
  mLostReason = reason;
  mWake.notify_all();
}

void ReconnectingClientCore::OnDelayPassed(std::uint64_t wait) {
  boost::lock_guard<boost::mutex> lock(mMutex);
  // Only the delay last scheduled may start an attempt; one that fires after Stop changes nothing.
  if (mStopping || wait != mWait) return;
  mWaitTask = 0;
  mAttemptDue = true;
  mWake.notify_all();
}

}  // namespace quillmarshal
