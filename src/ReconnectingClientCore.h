#pragma once

#include "Backoff.h"

#include <quillmarshal/RPCClient.h>
#include <quillmarshal/ReconnectingClient.h>
#include <quillmarshal/ValueTree.h>

#include <quilltransport/Session.h>
#include <quilltransport/TaskRunner.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace quillmarshal {

// The working part of a ReconnectingClient: the loop of attempts on a thread of its own, the
// current RPCClient, and the settings that carry over to every session.
//
// Owns: the thread (joined by Stop, or left to end by itself when Stop runs on it), which holds
//   a strong reference to this object while it runs; the connector, the runner, the current
//   client and the client of a lost session until the thread releases it. The session close
//   listeners and the delayed tasks hold weak references.
// Threads: Start once, right after construction; the other members from any thread. The
//   connector, the listener, the backoff and the failure count belong to the loop's thread.
// Locks: mMutex around the members marked so; never held while the connector, the listener, a
//   task runner or a session is called. It is taken before an RPCClient's request mutex.
class ReconnectingClientCore : public boost::enable_shared_from_this<ReconnectingClientCore> {
 public:
  ReconnectingClientCore(ReconnectingClient::Connector connect,
                         boost::shared_ptr<quilltransport::TaskRunner> runner, WString name,
                         const ReconnectOptions& options,
                         ReconnectingClient::StateListener listener);
  ~ReconnectingClientCore();

  ReconnectingClientCore(const ReconnectingClientCore&) = delete;
  ReconnectingClientCore& operator=(const ReconnectingClientCore&) = delete;

  // Starts the thread, which makes the first attempt at once.
  void Start();
  // Stops the loop, closes the current session and joins the thread, unless called on it.
  void Stop();

  boost::shared_ptr<RPCClient> GetClient();
  void SetDefaultDeadline(std::optional<std::chrono::milliseconds> deadline);
  std::optional<std::chrono::milliseconds> GetDefaultDeadline();

 private:
  // The loop's thread: waits for an attempt to be due or a session to be lost, until stopped.
  void Run();
  // One attempt: kConnecting, then kReady, kLost (the next one scheduled) or kGivenUp.
  void Attempt();
  // Makes the client of a new session current; false (the session closed) when stopping.
  bool Publish(const boost::shared_ptr<quilltransport::Session>& session);
  // Schedules the next attempt after the next delay and tells the listener kLost with `reason`,
  // or kGivenUp when the runner cannot delay it.
  void ScheduleAttempt(const std::string& reason);
  // Calls the listener on the loop's thread, tracing what it throws.
  void Report(ConnectionState state, const std::string& reason,
              std::chrono::milliseconds retryDelay = std::chrono::milliseconds(0));

  // The close listener of session number `generation`.
  void OnSessionClosed(std::uint64_t generation,
                       const boost::shared_ptr<quilltransport::Session>& session);
  // The delayed task of wait number `wait`.
  void OnDelayPassed(std::uint64_t wait);

  const ReconnectingClient::Connector mConnect;
  const boost::shared_ptr<quilltransport::TaskRunner> mRunner;
  const WString mName;
  const ReconnectingClient::StateListener mListener;
  Backoff mBackoff;                // the loop's thread only
  std::size_t mFailures = 0;       // the loop's thread only
  const std::size_t mGiveUpAfter;  // 0: never

  boost::mutex mMutex;
  boost::condition_variable mWake;       // signalled under mMutex when the loop has work
  boost::shared_ptr<RPCClient> mClient;  // guarded by mMutex
  boost::shared_ptr<RPCClient> mLost;    // guarded by mMutex
  std::string mLostReason;               // guarded by mMutex
  std::optional<std::chrono::milliseconds> mDefaultDeadline;  // guarded by mMutex
  std::uint64_t mGeneration = 0;  // the current session's number; guarded by mMutex
  std::uint64_t mWait = 0;        // the waiting delay's number; guarded by mMutex
  quilltransport::TaskRunner::DelayedTaskID mWaitTask = 0;  // guarded by mMutex
  bool mAttemptDue = false;                                 // guarded by mMutex
  bool mStopping = false;                                   // guarded by mMutex
  std::thread::id mLoopThread;  // set by the loop as it starts; guarded by mMutex

  boost::mutex mThreadMutex;  // around mThread in Start and Stop; never taken on the loop's thread
  std::thread mThread;        // guarded by mThreadMutex
};

}  // namespace quillmarshal
