/*
 * Plays a message transport in memory, so that a test decides when messages arrive, what a send
 * returns and when tasks run. Sessions and servers keep their callbacks in a ListenerTable; the
 * Deliver methods call the matching ones on the caller's thread, while Send records the bytes for
 * the test to read back. TestTaskRunner runs tasks only inside RunOne or RunAll and moves its
 * clock only in AdvanceTime, whereas ThreadTaskRunner runs them on its own thread in real time.
 * Listeners, send functions and tasks are called with the mutex released, so they may call back
 * into these objects.
 */
#include "TestTransport.h"

#include <boost/make_shared.hpp>

#include <stdexcept>
#include <thread>
#include <utility>

namespace quilltest {

using quilltransport::MessageListener;
using quilltransport::Session;
using quilltransport::SessionListener;

// Reads UTF-16 units, low byte first, up to a terminating zero unit: bytes 41 00 00 00 give "A",
// and 00 00 alone gives an empty text. Anything malformed throws std::invalid_argument rather than
// being repaired.
quillcore::WString DecodeMessage(const ByteVector& bytes) {
  if (bytes.size() % 2 != 0) {
    throw std::invalid_argument("message of " + std::to_string(bytes.size()) +
                                " bytes: odd byte count");
  }
  // The size is tested first: an empty message has an even size, and indexing its last two bytes
  // would read before the start.
  if (bytes.size() < 2 || bytes[bytes.size() - 2] != 0 || bytes[bytes.size() - 1] != 0) {
    throw std::invalid_argument("message of " + std::to_string(bytes.size()) +
                                " bytes: no terminating zero unit");
  }
  quillcore::WString text;
  // Stops before the terminator: with 4 bytes only i = 0 is read, with 2 bytes none.
  for (std::size_t i = 0; i + 2 < bytes.size(); i += 2) {
    const char16_t unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (unit == 0) {
      throw std::invalid_argument("message of " + std::to_string(bytes.size()) +
                                  " bytes: zero unit at byte " + std::to_string(i));
    }
    text.push_back(unit);
  }
  return text;
}

std::string DecodeMessageUTF8(const ByteVector& bytes) {
  return quillcore::UTF16to8(DecodeMessage(bytes));
}

// The inverse of DecodeMessage. A zero unit inside `text` is written as it stands, and
// DecodeMessage then refuses the result.
ByteVectorPtr EncodeMessage(const quillcore::WString& text) {
  auto bytes = boost::make_shared<ByteVector>();
  // Two bytes for each unit and two for the terminator: 5 units take 12 bytes.
  bytes->reserve(2 * text.size() + 2);
  for (const char16_t unit : text) {
    bytes->push_back(static_cast<std::uint8_t>(unit & 0xff));
    bytes->push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  bytes->push_back(0);
  bytes->push_back(0);
  return bytes;
}

// Throws on malformed UTF-8; a message with deliberately bad bytes has to be passed as a
// ByteVector instead.
ByteVectorPtr EncodeMessageUTF8(const std::string& text) {
  quillcore::WString wide;
  if (!quillcore::UTF8to16(text, wide)) {
    throw std::invalid_argument("message text is not well-formed UTF-8: " + text);
  }
  return EncodeMessage(wide);
}

// ListenerTable

quillcore::Guid ListenerTable::Add(ListenerKind kind, const SessionListener& session,
                                   const MessageListener& message) {
  const quillcore::Guid id = quillcore::Guid::Create();
  std::lock_guard<std::mutex> lock(mMutex);
  // Callers fill only the listener that fits `kind` and leave the other empty; Deliver picks by
  // kind. The order of entries is the order of calls.
  mEntries.push_back(Entry{id, kind, session, message, false});
  // Counts registrations over the table's life; removals have their own counter and don't lower
  // this one.
  ++mRegistrations[static_cast<int>(kind)];
  return id;
}

// An id that is not found, or that is already marked as removed, counts as an unknown removal, so
// removing twice shows up there.
void ListenerTable::Remove(const quillcore::Guid& id) {
  std::lock_guard<std::mutex> lock(mMutex);
  for (auto it = mEntries.begin(); it != mEntries.end(); ++it) {
    if (it->mID != id || it->mRemoved) continue;
    ++mRemovals[static_cast<int>(it->mKind)];
    if (mCallRemoved) {
      // The entry stays in the table, so Deliver goes on calling a listener whose owner has
      // removed it.
      it->mRemoved = true;
    } else {
      // Erasing invalidates the iterator, so the kind is read above and the loop is left at once.
      mEntries.erase(it);
    }
    return;
  }
  ++mUnknownRemovals;
}

// Calls the listeners of `kind` in order of registration and returns the last one's result, or
// kTransportErrorNone when there are none. An earlier listener's error doesn't stop the round and
// is lost if a later one succeeds.
TransportError ListenerTable::Deliver(ListenerKind kind, const boost::shared_ptr<Session>& s,
                                      const ByteVectorPtr& bytes) {
  // Works on copies so that listeners run without the lock and may add or remove listeners. One
  // removed during the round is still called in it.
  std::vector<Entry> targets;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const Entry& entry : mEntries) {
      if (entry.mKind == kind) targets.push_back(entry);
    }
  }
  TransportError result = quilltransport::kTransportErrorNone;
  for (const Entry& entry : targets) {
    result = kind == ListenerKind::kRequest ? entry.mMessageListener(s, bytes)
                                            : entry.mSessionListener(s);
  }
  return result;
}

void ListenerTable::SetCallRemovedListeners(bool callRemoved) {
  std::lock_guard<std::mutex> lock(mMutex);
  mCallRemoved = callRemoved;
  // Deliver doesn't look at mRemoved, so marked entries must leave the table for their calls to
  // end.
  if (!callRemoved) {
    std::vector<Entry> live;
    for (Entry& entry : mEntries) {
      if (!entry.mRemoved) live.push_back(std::move(entry));
    }
    mEntries.swap(live);
  }
}

int ListenerTable::Registrations(ListenerKind kind) {
  std::lock_guard<std::mutex> lock(mMutex);
  return mRegistrations[static_cast<int>(kind)];
}

int ListenerTable::Removals(ListenerKind kind) {
  std::lock_guard<std::mutex> lock(mMutex);
  return mRemovals[static_cast<int>(kind)];
}

int ListenerTable::UnknownRemovals() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mUnknownRemovals;
}

int ListenerTable::LiveListeners(ListenerKind kind) {
  std::lock_guard<std::mutex> lock(mMutex);
  int count = 0;
  for (const Entry& entry : mEntries) {
    // Entries kept only to be called after removal are not live.
    if (entry.mKind == kind && !entry.mRemoved) ++count;
  }
  return count;
}

// TestTaskRunner

namespace {

using Clock = quilltransport::TaskRunner::Clock;

// `now` + `delay`, at least `now` and at most the clock's last time point.
Clock::time_point DueTime(Clock::time_point now, Clock::duration delay) {
  if (delay <= Clock::duration::zero()) return now;
  // Compares with the room left, because now + delay itself could overflow.
  if (delay >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + delay;
}

}  // namespace

void TestTaskRunner::Post(const quilltransport::Task& task, int flags) {
  std::lock_guard<std::mutex> lock(mMutex);
  mQueue.push_back(task);
  // The flags are recorded but don't affect how the task runs. They stay after it has run, so
  // mFlags is the history of Post calls and mQueue only what is pending.
  mFlags.push_back(flags);
}

Clock::time_point TestTaskRunner::Now() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mNow;
}

TestTaskRunner::DelayedTaskID TestTaskRunner::PostAfter(const quilltransport::Task& task,
                                                        Clock::duration delay) {
  std::lock_guard<std::mutex> lock(mMutex);
  // 0 means refused; the ids given out start at 1.
  if (mRefuseDelayed) return 0;
  const DelayedTaskID id = ++mLastDelayedID;
  if (delay <= Clock::duration::zero()) {
    // Without a delay the task is ready at once. It never enters mDelayed, so CancelDelayed
    // returns false for its id.
    mQueue.push_back(task);
  } else {
    // The key sorts by due time, then by id, so tasks due together keep their posting order:
    // delays 5, 3, 5 posted at one time run as 2nd, 1st, 3rd.
    mDelayed.emplace(DelayedKey(DueTime(mNow, delay), id), task);
  }
  return id;
}

// The map is ordered by due time, so an id takes a linear search. False also when AdvanceTime has
// already moved the task to the queue.
bool TestTaskRunner::CancelDelayed(DelayedTaskID id) {
  quilltransport::Task dropped;  // destroyed after the lock: its captures may call back in
  std::lock_guard<std::mutex> lock(mMutex);
  for (auto it = mDelayed.begin(); it != mDelayed.end(); ++it) {
    if (it->first.second != id) continue;
    dropped.swap(it->second);
    mDelayed.erase(it);
    return true;
  }
  return false;
}

// Moves the clock and queues what has come due, in order of due time; nothing runs until RunOne or
// RunAll. Returns how many tasks were queued.
std::size_t TestTaskRunner::AdvanceTime(Clock::duration by) {
  if (by < Clock::duration::zero()) {
    throw std::invalid_argument("TestTaskRunner::AdvanceTime: the clock never goes back");
  }
  std::lock_guard<std::mutex> lock(mMutex);
  mNow = DueTime(mNow, by);
  std::size_t queued = 0;
  // The map is sorted, so the first task not yet due ends the search. A task due exactly at the
  // new time counts as due.
  while (!mDelayed.empty() && mDelayed.begin()->first.first <= mNow) {
    mQueue.push_back(std::move(mDelayed.begin()->second));
    mDelayed.erase(mDelayed.begin());
    ++queued;
  }
  return queued;
}

std::size_t TestTaskRunner::DelayedCount() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mDelayed.size();
}

void TestTaskRunner::SetRefuseDelayed(bool refuse) {
  std::lock_guard<std::mutex> lock(mMutex);
  mRefuseDelayed = refuse;
}

bool TestTaskRunner::RunOne() {
  quilltransport::Task task;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mQueue.empty()) return false;
    // The task is taken out under the lock and run after it is released, so it may post or cancel
    // tasks on this runner.
    task.swap(mQueue.front());
    mQueue.pop_front();
  }
  task();
  return true;
}

// Also runs tasks that the running ones queue, so it doesn't return while each task posts another.
// Delayed tasks wait for AdvanceTime.
std::size_t TestTaskRunner::RunAll() {
  std::size_t count = 0;
  while (RunOne()) ++count;
  return count;
}

std::size_t TestTaskRunner::QueuedCount() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mQueue.size();
}

// Counts the calls of Post so far, run or not; tasks from PostAfter are not included.
std::size_t TestTaskRunner::PostedCount() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mFlags.size();
}

std::vector<int> TestTaskRunner::PostedFlags() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mFlags;
}

// ThreadTaskRunner

struct ThreadTaskRunner::State {
  typedef std::pair<Clock::time_point, DelayedTaskID> DelayedKey;

  std::mutex mMutex;
  // Signalled on new work, on stopping and after each task. Both the thread and WaitUntilIdle wait
  // on it, hence notify_all throughout.
  std::condition_variable mChanged;
  std::deque<quilltransport::Task> mQueue;              // guarded by mMutex
  std::map<DelayedKey, quilltransport::Task> mDelayed;  // guarded by mMutex: still waiting
  DelayedTaskID mLastDelayedID = 0;                     // guarded by mMutex
  bool mBusy = false;                                   // guarded by mMutex: a task is running
  bool mStopping = false;                               // guarded by mMutex
  std::thread mThread;                                  // set once by the constructor

  // The thread's loop: queue what is due, run one queued task, and only with an empty queue stop
  // or sleep. Tasks already queued when the runner stops therefore still run.
  void Run() {
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
      QueueDueLocked();
      if (!mQueue.empty()) {
        quilltransport::Task task;
        task.swap(mQueue.front());
        mQueue.pop_front();
        // Set under the same lock as the pop, so WaitUntilIdle can't see an empty queue and take
        // the runner for idle while this task is about to run.
        mBusy = true;
        lock.unlock();
        task();
        task.clear();  // its captures may release the runner itself
        lock.lock();
        mBusy = false;
        mChanged.notify_all();
      } else if (mStopping) {
        break;  // everything queued has run
      } else if (mDelayed.empty() || mDelayed.begin()->first.first == Clock::time_point::max()) {
        // A due time at the clock's last point never comes in practice, so this waits for a signal
        // without a timeout.
        mChanged.wait(lock);
      } else {
        // A copy: CancelDelayed may erase the task, and its key, while the wait lets the lock go.
        const Clock::time_point due = mDelayed.begin()->first.first;
        mChanged.wait_until(lock, due);
      }
    }
    // Delayed tasks that haven't come due by the stop are discarded without running.
    std::map<DelayedKey, quilltransport::Task> dropped;
    dropped.swap(mDelayed);
    // Unlocks explicitly because `dropped` is destroyed before `lock`, and the captures of its
    // tasks may call back into the runner.
    lock.unlock();
  }

  // The caller holds mMutex. Due tasks go behind those already queued.
  void QueueDueLocked() {
    const Clock::time_point now = Clock::now();
    while (!mDelayed.empty() && mDelayed.begin()->first.first <= now) {
      mQueue.push_back(std::move(mDelayed.begin()->second));
      mDelayed.erase(mDelayed.begin());
    }
  }
};

ThreadTaskRunner::ThreadTaskRunner() : mState(boost::make_shared<State>()) {
  // The thread owns a share of the state, which thus outlives the runner when the destructor has
  // to detach.
  boost::shared_ptr<State> state = mState;
  mState->mThread = std::thread([state] { state->Run(); });
}

// Waits for the queued tasks to finish, unless it runs on the runner's own thread.
ThreadTaskRunner::~ThreadTaskRunner() {
  {
    std::lock_guard<std::mutex> lock(mState->mMutex);
    mState->mStopping = true;
  }
  mState->mChanged.notify_all();
  // A task's captures may hold the last reference to the runner, and a thread cannot join itself.
  // Once detached, it leaves its loop through mStopping.
  if (mState->mThread.get_id() == std::this_thread::get_id()) {
    mState->mThread.detach();
  } else {
    mState->mThread.join();
  }
}

void ThreadTaskRunner::Post(const quilltransport::Task& task, int /*flags*/) {
  {
    std::lock_guard<std::mutex> lock(mState->mMutex);
    mState->mQueue.push_back(task);
  }
  mState->mChanged.notify_all();
}

ThreadTaskRunner::DelayedTaskID ThreadTaskRunner::PostAfter(const quilltransport::Task& task,
                                                            Clock::duration delay) {
  // A zero or negative delay is due now; the task still passes through mDelayed and can be
  // cancelled until the thread queues it.
  const Clock::time_point due = DueTime(Clock::now(), delay);
  DelayedTaskID id = 0;
  {
    std::lock_guard<std::mutex> lock(mState->mMutex);
    // Once stopping, the task is refused with id 0, since waiting tasks would be dropped anyway.
    if (mState->mStopping) return 0;
    id = ++mState->mLastDelayedID;
    mState->mDelayed.emplace(State::DelayedKey(due, id), task);
  }
  // Wakes the thread even from a timed wait, as the new task may be due before the one it is
  // waiting for.
  mState->mChanged.notify_all();
  return id;
}

bool ThreadTaskRunner::CancelDelayed(DelayedTaskID id) {
  quilltransport::Task dropped;  // destroyed after the lock: its captures may call back in
  std::lock_guard<std::mutex> lock(mState->mMutex);
  for (auto it = mState->mDelayed.begin(); it != mState->mDelayed.end(); ++it) {
    if (it->first.second != id) continue;
    dropped.swap(it->second);
    mState->mDelayed.erase(it);
    return true;
  }
  return false;
}

// Idle means nothing queued and nothing running; delayed tasks still waiting don't count. False
// when the timeout passes first.
bool ThreadTaskRunner::WaitUntilIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mState->mMutex);
  return mState->mChanged.wait_for(lock, timeout,
                                   [this] { return mState->mQueue.empty() && !mState->mBusy; });
}

// TestTransporter

TestTransporter::TestTransporter(boost::shared_ptr<quilltransport::TaskRunner> runner)
    : mRunner(std::move(runner)) {}

boost::shared_ptr<quilltransport::TaskRunner> TestTransporter::GetTaskRunner() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mRunner;
}

void TestTransporter::SetTaskRunner(boost::shared_ptr<quilltransport::TaskRunner> runner) {
  std::lock_guard<std::mutex> lock(mMutex);
  mRunner = std::move(runner);
}

// TestSession

TestSession::TestSession(std::uint64_t sessionID)
    : mDefaultRunner(boost::make_shared<TestTaskRunner>()),
      mSessionID(sessionID),
      mSpec("test:" + std::to_string(sessionID)),
      mTransporter(boost::make_shared<TestTransporter>(mDefaultRunner)) {}

quillcore::Guid TestSession::AddSessionCloseListener(const SessionListener& l) {
  return mListeners.Add(ListenerKind::kSessionClose, l, MessageListener());
}

quillcore::Guid TestSession::AddRequestListener(const MessageListener& l) {
  return mListeners.Add(ListenerKind::kRequest, SessionListener(), l);
}

void TestSession::RemoveListener(const quillcore::Guid& listenerID) {
  mListeners.Remove(listenerID);
}

std::uint64_t TestSession::GetSessionID() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mSessionID;
}

// The message is recorded even when the send function then reports an error, so the sent messages
// include failed attempts.
TransportError TestSession::Send(const std::uint8_t* bytes, std::size_t count) {
  ByteVector message(bytes, bytes + count);
  SendFunction decide;
  std::size_t number;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mSentMessages.push_back(message);
    // Taken after the push, so the first message has number 1.
    number = mSentMessages.size();
    decide = mDecide;
  }
  // Signals before `decide` runs, so a waiting test sees the message even while the send function
  // blocks.
  mSent.notify_all();
  return decide ? decide(message, number) : quilltransport::kTransportErrorNone;
}

// Counts each call, but IsDisconnected changes only while disconnects are recorded. No close
// listener is called; the test does that with DeliverClose.
void TestSession::Disconnect() {
  std::lock_guard<std::mutex> lock(mMutex);
  ++mDisconnectCount;
  if (mDisconnectRecorded) mDisconnected = true;
}

bool TestSession::IsDisconnected() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mDisconnected;
}

boost::shared_ptr<quilltransport::Transporter> TestSession::GetTransporter() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mTransporter;
}

std::string TestSession::GetSpec() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mSpec;
}

quilltransport::PeerIdentity TestSession::GetPeer() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mPeer;
}

// Shares one send function with FailSendNumber and SetSendFunction, so the latest of these calls
// replaces the others.
void TestSession::SetSendResult(TransportError result) {
  SetSendFunction([result](const ByteVector&, std::size_t) { return result; });
}

// `n` counts from the session's first message, not from this call: after two sends, 3 fails the
// next one. Other sends succeed, and 0 fails none.
void TestSession::FailSendNumber(std::size_t n, TransportError error) {
  SetSendFunction([n, error](const ByteVector&, std::size_t number) {
    return number == n ? error : quilltransport::kTransportErrorNone;
  });
}

void TestSession::SetSendFunction(const SendFunction& decide) {
  std::lock_guard<std::mutex> lock(mMutex);
  mDecide = decide;
}

void TestSession::SetDisconnectRecorded(bool recorded) {
  std::lock_guard<std::mutex> lock(mMutex);
  mDisconnectRecorded = recorded;
}

void TestSession::SetDisconnected(bool disconnected) {
  std::lock_guard<std::mutex> lock(mMutex);
  mDisconnected = disconnected;
}

int TestSession::DisconnectCount() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mDisconnectCount;
}

void TestSession::SetSessionID(std::uint64_t sessionID) {
  std::lock_guard<std::mutex> lock(mMutex);
  mSessionID = sessionID;
}

void TestSession::SetSpec(const std::string& spec) {
  std::lock_guard<std::mutex> lock(mMutex);
  mSpec = spec;
}

void TestSession::SetPeer(const quilltransport::PeerIdentity& peer) {
  std::lock_guard<std::mutex> lock(mMutex);
  mPeer = peer;
}

void TestSession::SetTransporter(boost::shared_ptr<quilltransport::Transporter> transporter) {
  std::lock_guard<std::mutex> lock(mMutex);
  mTransporter = std::move(transporter);
}

std::vector<ByteVector> TestSession::SentMessages() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mSentMessages;
}

std::size_t TestSession::SentCount() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mSentMessages.size();
}

std::string TestSession::SentText(std::size_t index) {
  ByteVector message;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // at() throws std::out_of_range when no message has that index.
    message = mSentMessages.at(index);
  }
  return DecodeMessageUTF8(message);
}

// `count` is the total since the session was made, so it returns true at once when that many have
// been sent already.
bool TestSession::WaitForSentCount(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mMutex);
  return mSent.wait_for(lock, timeout, [&] { return mSentMessages.size() >= count; });
}

TransportError TestSession::DeliverClose() {
  // shared_from_this requires the session to be owned by a shared_ptr. Session listeners take no
  // bytes, so the pointer is empty.
  return mListeners.Deliver(ListenerKind::kSessionClose, shared_from_this(), ByteVectorPtr());
}

// Passes the bytes on unchecked, so a test can deliver malformed messages; the text overloads
// below encode first.
TransportError TestSession::DeliverMessage(const ByteVectorPtr& bytes) {
  return mListeners.Deliver(ListenerKind::kRequest, shared_from_this(), bytes);
}

TransportError TestSession::DeliverMessage(const quillcore::WString& text) {
  return DeliverMessage(EncodeMessage(text));
}

TransportError TestSession::DeliverMessageUTF8(const std::string& text) {
  return DeliverMessage(EncodeMessageUTF8(text));
}

// TestServer

TestServer::TestServer() : mSpec("test-server") {}

quillcore::Guid TestServer::AddSessionStartListener(const SessionListener& l) {
  return mListeners.Add(ListenerKind::kSessionStart, l, MessageListener());
}

quillcore::Guid TestServer::AddSessionCloseListener(const SessionListener& l) {
  return mListeners.Add(ListenerKind::kSessionClose, l, MessageListener());
}

quillcore::Guid TestServer::AddRequestListener(const MessageListener& l) {
  return mListeners.Add(ListenerKind::kRequest, SessionListener(), l);
}

void TestServer::RemoveListener(const quillcore::Guid& listenerID) {
  mListeners.Remove(listenerID);
}

std::string TestServer::GetSpec() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mSpec;
}

void TestServer::SetSpec(const std::string& spec) {
  std::lock_guard<std::mutex> lock(mMutex);
  mSpec = spec;
}

// Only calls the start listeners; the session isn't stored, so later deliveries have to name it
// again.
TransportError TestServer::DeliverSessionStart(const boost::shared_ptr<Session>& session) {
  return mListeners.Deliver(ListenerKind::kSessionStart, session, ByteVectorPtr());
}

TransportError TestServer::DeliverSessionClose(const boost::shared_ptr<Session>& session) {
  return mListeners.Deliver(ListenerKind::kSessionClose, session, ByteVectorPtr());
}

// Reaches the listeners registered with the server, not those that were added to `session` itself.
TransportError TestServer::DeliverMessage(const boost::shared_ptr<Session>& session,
                                          const ByteVectorPtr& bytes) {
  return mListeners.Deliver(ListenerKind::kRequest, session, bytes);
}

TransportError TestServer::DeliverMessage(const boost::shared_ptr<Session>& session,
                                          const quillcore::WString& text) {
  return DeliverMessage(session, EncodeMessage(text));
}

TransportError TestServer::DeliverMessageUTF8(const boost::shared_ptr<Session>& session,
                                              const std::string& text) {
  return DeliverMessage(session, EncodeMessageUTF8(text));
}

}  // namespace quilltest
