#pragma once

// A scriptable in-memory transport for tests.
//
// TestSession and TestServer implement the transport's Session and Server. A test scripts
// them (Send results, disconnect handling, session id, spec text, transporter) and plays the
// transport's part by delivering session starts, closes and messages to the registered
// listeners, from whichever thread it calls the Deliver* members on. Every Send is recorded
// as its raw bytes; DecodeMessage and DecodeMessageUTF8 turn them back into text.
//
//   auto session = boost::make_shared<quilltest::TestSession>(7);
//   session->FailSendNumber(2, quilltransport::kTransportErrorSendFailed);
//   ... code under test sends ...
//   EXPECT_EQ(quilltest::DecodeMessageUTF8(session->SentMessages().at(0)), "{...}");
//   session->DeliverMessage(u"{\"id\":2,\"result\":1}");
//
// Delivery calls every listener of the kind (in registration order) and returns the last
// one's result, or kTransportErrorNone when none is registered. With CallRemovedListeners
// on, removed listeners keep being called, as a transport may do once more after
// RemoveListener returns.
//
// TestTaskRunner queues posted tasks until the test runs them (RunOne, RunAll, from any
// thread), on a clock that moves only when the test advances it; ThreadTaskRunner runs them
// in order on a thread of its own, on the steady clock.
//
// Threads: every member from any thread. Locks: one mutex per object around its tables;
// no lock is held while a listener, task or send function runs, so those may call back in.

#include <quilltransport/PeerIdentity.h>
#include <quilltransport/Server.h>
#include <quilltransport/Session.h>
#include <quilltransport/TaskRunner.h>
#include <quilltransport/Transporter.h>

#include <quillcore/Guid.h>
#include <quillcore/WString.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quilltest {

using quilltransport::ByteVector;
using quilltransport::ByteVectorPtr;
using quilltransport::TransportError;

// The text of a sent message: UTF-16LE units that end in exactly one zero unit. Throws
// std::invalid_argument for an odd byte count, a missing terminator or an earlier zero unit,
// so a test that decodes a malformed message fails with the reason.
quillcore::WString DecodeMessage(const ByteVector& bytes);
std::string DecodeMessageUTF8(const ByteVector& bytes);

// The byte form of `text` (UTF-16LE plus one zero unit), for delivering messages.
ByteVectorPtr EncodeMessage(const quillcore::WString& text);
// `text` is UTF-8; throws std::invalid_argument when it is not well-formed.
ByteVectorPtr EncodeMessageUTF8(const std::string& text);

enum class ListenerKind { kSessionStart, kSessionClose, kRequest };

// The listeners of one Server or Session, with counters. Part of TestServer and TestSession.
class ListenerTable {
 public:
  quillcore::Guid Add(ListenerKind kind, const quilltransport::SessionListener& session,
                      const quilltransport::MessageListener& message);
  void Remove(const quillcore::Guid& id);
  // Calls every listener of `kind`; see the header comment.
  TransportError Deliver(ListenerKind kind, const boost::shared_ptr<quilltransport::Session>& s,
                         const ByteVectorPtr& bytes);

  void SetCallRemovedListeners(bool callRemoved);
  int Registrations(ListenerKind kind);  // all Add calls of the kind
  int Removals(ListenerKind kind);       // Remove calls that retired a listener of the kind
  int UnknownRemovals();                 // Remove calls with an unknown or retired id
  int LiveListeners(ListenerKind kind);  // registered and not removed

 private:
  struct Entry {
    quillcore::Guid mID;
    ListenerKind mKind;
    quilltransport::SessionListener mSessionListener;
    quilltransport::MessageListener mMessageListener;
    bool mRemoved;
  };

  std::mutex mMutex;
  std::vector<Entry> mEntries;  // guarded by mMutex; removed entries only when kept
  bool mCallRemoved = false;    // guarded by mMutex
  int mRegistrations[3] = {};   // guarded by mMutex, indexed by ListenerKind
  int mRemovals[3] = {};        // guarded by mMutex
  int mUnknownRemovals = 0;     // guarded by mMutex
};

// Queues posted tasks; the test runs them, and what a task throws reaches the test. Tasks
// still queued or waiting at destruction are dropped.
//
// Its clock is manual: Now() starts at Clock::time_point() + 1 hour and moves only through
// AdvanceTime. A delayed task waits until AdvanceTime reaches its due time, which queues it
// as if posted; from then it is no longer waiting, and CancelDelayed returns false for it. A
// delay <= 0 queues the task at once.
class TestTaskRunner final : public quilltransport::TaskRunner {
 public:
  void Post(const quilltransport::Task& task, int flags) override;
  Clock::time_point Now() override;
  // 0 (task dropped) while delayed tasks are refused.
  DelayedTaskID PostAfter(const quilltransport::Task& task, Clock::duration delay) override;
  bool CancelDelayed(DelayedTaskID id) override;

  // Runs the oldest queued task; false when none is queued.
  bool RunOne();
  // Runs tasks until the queue is empty, also those posted meanwhile; returns how many ran.
  std::size_t RunAll();
  std::size_t QueuedCount();
  std::size_t PostedCount();       // Post calls only
  std::vector<int> PostedFlags();  // the flags of every Post, in order

  // Moves the clock on by `by` (throws std::invalid_argument when negative) and queues every
  // delayed task now due: in the order of their due times, equal ones in PostAfter order.
  // Returns how many it queued; it runs none.
  std::size_t AdvanceTime(Clock::duration by);
  // Delayed tasks still waiting for their time.
  std::size_t DelayedCount();
  // While on, PostAfter returns 0, as a runner that cannot run delayed tasks does.
  void SetRefuseDelayed(bool refuse);

 private:
  // A waiting task's place: its due time, then its id.
  typedef std::pair<Clock::time_point, DelayedTaskID> DelayedKey;

  std::mutex mMutex;
  std::deque<quilltransport::Task> mQueue;                               // guarded by mMutex
  std::vector<int> mFlags;                                               // guarded by mMutex
  Clock::time_point mNow = Clock::time_point() + std::chrono::hours(1);  // guarded by mMutex
  std::map<DelayedKey, quilltransport::Task> mDelayed;                   // guarded by mMutex
  DelayedTaskID mLastDelayedID = 0;                                      // guarded by mMutex
  bool mRefuseDelayed = false;                                           // guarded by mMutex
};

// Runs posted and delayed tasks in order on its own thread, which waits on the steady clock
// for the earliest delayed task; once due, a delayed task is queued behind the tasks posted
// before and is no longer waiting. The destructor runs what is still queued, drops (destroys
// on the runner's thread, unrun) the delayed tasks still waiting, and joins the thread (or
// detaches it, when the last reference goes on that thread itself).
class ThreadTaskRunner final : public quilltransport::TaskRunner {
 public:
  ThreadTaskRunner();
  ~ThreadTaskRunner() override;
  ThreadTaskRunner(const ThreadTaskRunner&) = delete;
  ThreadTaskRunner& operator=(const ThreadTaskRunner&) = delete;

  void Post(const quilltransport::Task& task, int flags) override;
  DelayedTaskID PostAfter(const quilltransport::Task& task, Clock::duration delay) override;
  bool CancelDelayed(DelayedTaskID id) override;
  // True once every task posted so far has run; false after `timeout`.
  bool WaitUntilIdle(std::chrono::milliseconds timeout);

 private:
  struct State;
  boost::shared_ptr<State> mState;  // shared with the thread, which may outlive this object
};

class TestTransporter final : public quilltransport::Transporter {
 public:
  // `runner` may be empty.
  explicit TestTransporter(boost::shared_ptr<quilltransport::TaskRunner> runner);
  boost::shared_ptr<quilltransport::TaskRunner> GetTaskRunner() override;
  void SetTaskRunner(boost::shared_ptr<quilltransport::TaskRunner> runner);

 private:
  std::mutex mMutex;
  boost::shared_ptr<quilltransport::TaskRunner> mRunner;  // guarded by mMutex
};

class TestSession final : public quilltransport::Session,
                          public boost::enable_shared_from_this<TestSession> {
 public:
  // Decides the result of one Send: the bytes and the 1-based number of the send.
  typedef boost::function<TransportError(const ByteVector& bytes, std::size_t sendNumber)>
      SendFunction;

  // Starts with a TestTransporter over a TestTaskRunner (see DefaultTaskRunner), Send
  // accepting everything, Disconnect recorded and the spec "test:<id>". Always create it
  // with boost::make_shared: delivery passes shared_from_this() to the listeners.
  explicit TestSession(std::uint64_t sessionID = 1);

  quillcore::Guid AddSessionCloseListener(const quilltransport::SessionListener& l) override;
  quillcore::Guid AddRequestListener(const quilltransport::MessageListener& l) override;
  void RemoveListener(const quillcore::Guid& listenerID) override;
  std::uint64_t GetSessionID() override;
  // Records the bytes whatever the result; the result follows the script only (a
  // disconnected session does not fail sends by itself).
  TransportError Send(const std::uint8_t* bytes, std::size_t count) override;
  void Disconnect() override;
  bool IsDisconnected() override;
  boost::shared_ptr<quilltransport::Transporter> GetTransporter() override;
  std::string GetSpec() override;
  // What SetPeer set last; empty at first.
  quilltransport::PeerIdentity GetPeer() override;

  // The send script; each setter replaces the previous one.
  void SetSendResult(TransportError result);
  // Send number `n` (1-based) returns `error`; every other send returns 0.
  void FailSendNumber(std::size_t n, TransportError error);
  // Called outside the session's lock, so it may deliver events or disconnect.
  void SetSendFunction(const SendFunction& decide);

  // When false, Disconnect is only counted and IsDisconnected stays as it is.
  void SetDisconnectRecorded(bool recorded);
  void SetDisconnected(bool disconnected);
  int DisconnectCount();
  void SetSessionID(std::uint64_t sessionID);
  void SetSpec(const std::string& spec);
  void SetPeer(const quilltransport::PeerIdentity& peer);
  // May be empty.
  void SetTransporter(boost::shared_ptr<quilltransport::Transporter> transporter);
  // The runner behind the transporter the session was created with.
  boost::shared_ptr<TestTaskRunner> DefaultTaskRunner() const { return mDefaultRunner; }

  std::vector<ByteVector> SentMessages();
  std::size_t SentCount();
  // DecodeMessageUTF8 of sent message `index` (0-based).
  std::string SentText(std::size_t index);
  // True once at least `count` messages were sent; false after `timeout`.
  bool WaitForSentCount(std::size_t count, std::chrono::milliseconds timeout);

  TransportError DeliverClose();
  TransportError DeliverMessage(const ByteVectorPtr& bytes);
  TransportError DeliverMessage(const quillcore::WString& text);
  TransportError DeliverMessageUTF8(const std::string& text);

  ListenerTable& Listeners() { return mListeners; }

 private:
  ListenerTable mListeners;
  const boost::shared_ptr<TestTaskRunner> mDefaultRunner;

  std::mutex mMutex;
  std::condition_variable mSent;          // signalled after each recorded send
  std::vector<ByteVector> mSentMessages;  // guarded by mMutex
  SendFunction mDecide;                   // guarded by mMutex
  bool mDisconnectRecorded = true;        // guarded by mMutex
  bool mDisconnected = false;             // guarded by mMutex
  int mDisconnectCount = 0;               // guarded by mMutex
  std::uint64_t mSessionID;               // guarded by mMutex
  std::string mSpec;                      // guarded by mMutex
  quilltransport::PeerIdentity mPeer;     // guarded by mMutex
  boost::shared_ptr<quilltransport::Transporter> mTransporter;  // guarded by mMutex
};

class TestServer final : public quilltransport::Server {
 public:
  TestServer();  // spec "test-server"

  quillcore::Guid AddSessionStartListener(const quilltransport::SessionListener& l) override;
  quillcore::Guid AddSessionCloseListener(const quilltransport::SessionListener& l) override;
  quillcore::Guid AddRequestListener(const quilltransport::MessageListener& l) override;
  void RemoveListener(const quillcore::Guid& listenerID) override;
  std::string GetSpec() override;
  void SetSpec(const std::string& spec);

  TransportError DeliverSessionStart(const boost::shared_ptr<quilltransport::Session>& session);
  TransportError DeliverSessionClose(const boost::shared_ptr<quilltransport::Session>& session);
  TransportError DeliverMessage(const boost::shared_ptr<quilltransport::Session>& session,
                                const ByteVectorPtr& bytes);
  TransportError DeliverMessage(const boost::shared_ptr<quilltransport::Session>& session,
                                const quillcore::WString& text);
  TransportError DeliverMessageUTF8(const boost::shared_ptr<quilltransport::Session>& session,
                                    const std::string& text);

  ListenerTable& Listeners() { return mListeners; }

 private:
  ListenerTable mListeners;
  std::mutex mMutex;
  std::string mSpec;  // guarded by mMutex
};

}  // namespace quilltest
