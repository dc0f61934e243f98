#pragma once

#include "WorkerPool.h"

#include <quilltransport/Listeners.h>
#include <quilltransport/NetworkCounters.h>
#include <quilltransport/NetworkOptions.h>
#include <quilltransport/TaskRunner.h>
#include <quilltransport/Warnings.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quilltransport {

class Endpoint;
class MemoryEndpoint;
class Network;
class NetworkSession;

// Runs handlers on one I/O thread: the executor of one of the core's io_contexts.
typedef boost::asio::io_context::executor_type Executor;
typedef boost::asio::strand<Executor> Strand;

// How many kinds of warning there are: WarningKind's last value, plus one.
constexpr std::size_t kWarningKinds = static_cast<std::size_t>(WarningKind::kPeerRefused) + 1;

// The machinery of one Network: one io_context per I/O thread, the registries of what is
// open on it, and the strand and timer of its task runner.
//
// Each io_context is run by exactly one thread, so the handlers of one context never run
// concurrently. Every session, endpoint and strand is made on one context, taken in turn
// (NextContext), and keeps all of its work there: its handlers need no strand, and a
// session's work does not hop between threads.
//
// Owns: the io_contexts, which outlive every socket, acceptor and strand made on them because
//   each of those holds this core through a shared pointer; every open session (the registry
//   holds it strongly until it closes, which breaks the cycle); only weak pointers to the
//   endpoints and to the Network.
// Delayed tasks wait in a registry ordered by due time (ties by id, so in PostAfter order);
//   one timer on the task strand waits for the earliest. Each expiry runs at most one due
//   task, on the strand, and sets the timer for the next, so the tasks posted meanwhile
//   interleave with a run of due tasks. The timer's handler holds a plain pointer to the
//   core: only the I/O threads run it, and each holds the core.
// Lifetime: Shutdown, called once by ~Network, closes every session and endpoint, drops every
//   waiting delayed task, cancels the timer (so no wait keeps an io_context running) and lets
//   the io_contexts run out of work, after which their threads return. Handlers posted from
//   outside the io_contexts' own handlers hold only weak pointers (or are refused through
//   PostTask), so one that is queued after the threads have ended forms no cycle and is
//   simply destroyed with its io_context.
// Memory budget (mMemoryBudgetBytes): sessions charge what they hold on behalf of their peers
//   (ChargeMemory) and release it as it goes (ReleaseMemory, or a MemoryCredit); a session
//   that stops reading for the budget registers a resume (WaitForMemory), which runs once the
//   held bytes fall under the budget again. A large release schedules one malloc_trim a
//   second later at most (kTrimAfter), so that the pages of a burst go back to the system
//   once it is over.
// Counters: atomics, counted where the events happen; GetCounters reads each on its own, so
//   a snapshot taken while events happen need not be consistent across fields.
// Threads: every member from any thread. Locks: mMutex around the registries, the work
//   guards and the task timer; a leaf, never held while calling out (asio's own locks, taken
//   inside it, call nothing of ours).
class NetworkCore {
 public:
  explicit NetworkCore(const NetworkOptions& options);

  NetworkCore(const NetworkCore&) = delete;
  NetworkCore& operator=(const NetworkCore&) = delete;

  // One io_context per I/O thread: Options().mIOThreads of them (normalised: kIOThreadsPerCore
  // resolved to the machine's cores, 0 to 1).
  std::size_t ContextCount() const { return mContexts.size(); }
  // The io_context for the next session, endpoint or strand, round-robin over the threads.
  boost::asio::io_context& NextContext();
  // The next io_context (as NextContext) that the calling thread does not run; null when it
  // runs the only one. For a session that the caller then waits for.
  boost::asio::io_context* NextContextOfAnotherThread();
  // The OpenSSL contexts of tls: servers and clients, made from Options().mTLS when first
  // needed and shared by the network's sessions. Throw std::runtime_error when the settings
  // cannot be used (TLSContext.h); the next call tries again. Any thread.
  boost::shared_ptr<boost::asio::ssl::context> ServerTLSContext();
  boost::shared_ptr<boost::asio::ssl::context> ClientTLSContext();
  // The strand of the network's task runner: posted and delayed tasks run on it.
  const Strand& TaskStrand() const { return mTaskStrand; }
  const NetworkOptions& Options() const { return mOptions; }
  // The worker threads that deliver large messages.
  WorkerPool& Workers() { return mWorkers; }
  std::uint64_t NextSessionID() { return mLastSessionID.fetch_add(1) + 1; }

  // Set once by Network::Create, before any session exists.
  void SetNetwork(const boost::weak_ptr<Network>& network) { mNetwork = network; }
  // Empty once the Network's destruction has begun.
  boost::shared_ptr<Network> GetNetwork() const { return mNetwork.lock(); }

  // True from the start of Shutdown.
  bool IsClosed() const { return mClosed.load(); }

  // Counts the event of `kind` and reports it (Warn of Warnings.h); `where` names the endpoint,
  // session and peer as far as they are known.
  void Warn(WarningKind kind, const std::string& where, const std::string& reason);
  // Counts an accept that failed for want of descriptors or memory, without a warning.
  void CountAcceptShortage() { mAcceptShortages.fetch_add(1, std::memory_order_relaxed); }
  NetworkCounters GetCounters() const;

  // The memory budget; see the class comment. Any thread.
  void ChargeMemory(std::size_t bytes);
  void ReleaseMemory(std::size_t bytes) noexcept;
  bool MemoryBudgetReached() const { return mMemoryHeld.load() >= mOptions.mMemoryBudgetBytes; }
  // The send backlog past which a session stops reading: max(4 MiB, budget / 64).
  std::size_t BacklogShareBytes() const;
  // Runs `resume` (on the calling thread of a later ReleaseMemory, or at once) as soon as the
  // held bytes are under the budget; it should post to the session's own thread. Dropped at
  // Shutdown.
  void WaitForMemory(std::function<void()> resume);
  // Frames being received hold `from` bytes of one session, now `to` (charged as above).
  void ChangeFrameMemory(std::size_t from, std::size_t to);
  // The overdraft breaks the stall of frames that all wait for the budget and so never end:
  // while frames being received hold half the budget or more, one session at a time may let
  // its frame grow past the budget. True when session `id` holds it now (taken if free).
  bool TakeOverdraft(std::uint64_t id);
  // Session `id` gives the overdraft back, if it holds it, and the sessions waiting for
  // memory try again.
  void ReturnOverdraft(std::uint64_t id);
  // Buffers that sessions keep for their next large messages (they are not charged against
  // the budget while kept) stay within a quarter of the budget across the network: a session
  // takes `bytes` of that room before it keeps any (false: none left, it keeps none) and
  // gives them back when it lets its buffers go. Any thread.
  bool TakeKeptRoom(std::size_t bytes);
  void ReturnKeptRoom(std::size_t bytes) noexcept { mKeptRoom.fetch_sub(bytes); }
  // Counts a session that stopped reading for its send backlog share.
  void CountBacklogSharePause() { mBacklogSharePauses.fetch_add(1, std::memory_order_relaxed); }

  // False once closed: the session is then not registered and must not be started.
  bool RegisterSession(const boost::shared_ptr<NetworkSession>& session, std::uint64_t id);
  void UnregisterSession(std::uint64_t id);
  // False once closed.
  bool RegisterEndpoint(const boost::shared_ptr<Endpoint>& endpoint);
  void UnregisterEndpoint(const Endpoint* endpoint);

  // False when the name is taken or the core is closed.
  bool AddMemoryEndpoint(const std::string& name,
                         const boost::shared_ptr<MemoryEndpoint>& endpoint);
  // Removes `name` if it still names `endpoint`.
  void RemoveMemoryEndpoint(const std::string& name, const MemoryEndpoint* endpoint);
  // Empty when nothing listens on `name`.
  boost::shared_ptr<MemoryEndpoint> FindMemoryEndpoint(const std::string& name);

  // Posts `task` to `executor` (an Executor or a Strand of this core) unless Shutdown has
  // begun; false (task dropped) otherwise. For tasks whose captures may hold strong
  // references into this network.
  template <typename TaskExecutor>
  bool PostTask(const TaskExecutor& executor, const Task& task) {
    boost::lock_guard<boost::mutex> lock(mMutex);
    if (mClosed.load()) return false;
    boost::asio::post(executor, task);
    return true;
  }

  // Registers `task` to run on the task strand once `delay` has passed on Clock::now(); see
  // TaskRunner::PostAfter. 0 (task not kept) once Shutdown has begun.
  TaskRunner::DelayedTaskID PostDelayed(const Task& task, TaskRunner::Clock::duration delay);
  // See TaskRunner::CancelDelayed; the dropped task is destroyed outside the lock.
  bool CancelDelayed(TaskRunner::DelayedTaskID id);

  // Runs `task` as a task runner does: what it throws is traced.
  static void RunTask(const Task& task);

  // Closes every endpoint and session, drops the waiting delayed tasks and releases the work
  // guards. The first call only.
  void Shutdown();

  // The body of the I/O thread of context `index`: runs it until it runs out of work.
  void RunThread(std::size_t index);

 private:
  typedef boost::asio::executor_work_guard<Executor> WorkGuard;
  typedef TaskRunner::Clock Clock;
  // A delayed task's place in the registry: its due time, then its id.
  typedef std::pair<Clock::time_point, TaskRunner::DelayedTaskID> DelayedKey;

  // The timer's handler, on the task strand: runs the earliest task if it is due.
  void OnTaskTimer(const boost::system::error_code& error);
  // Sets the timer for the earliest waiting task, if any; call with mMutex held.
  void ArmTaskTimerLocked();
  // Runs the resumes registered by WaitForMemory, outside the lock.
  void WakeMemoryWaiters();
  // Schedules one trim of the heap, unless one is scheduled already.
  void ScheduleTrim();

  std::vector<std::unique_ptr<boost::asio::io_context>> mContexts;  // first member: dies last
  const NetworkOptions mOptions;
  WorkerPool mWorkers{mOptions};
  std::atomic<std::uint64_t> mLastSessionID;
  std::atomic<std::size_t> mLastContext;  // round-robin counter of NextContext
  std::atomic<bool> mClosed;
  std::atomic<std::uint64_t> mSessionsOpen;
  std::atomic<std::uint64_t> mSessionsStarted;
  std::atomic<std::uint64_t> mAcceptShortages;
  std::atomic<std::size_t> mMemoryHeld;     // bytes charged against the budget now
  std::atomic<std::size_t> mMemoryPeak;     // the most mMemoryHeld has been
  std::atomic<std::size_t> mMemoryWaiting;  // size of mMemoryWaiters
  std::atomic<std::size_t> mFrameHeld;      // of mMemoryHeld: frames being received
  std::atomic<std::size_t> mKeptRoom;       // taken with TakeKeptRoom
  std::atomic<std::uint64_t> mOverdraft;    // the session holding the overdraft, or 0
  std::atomic<std::uint64_t> mBacklogSharePauses;
  std::atomic<bool> mTrimScheduled;
  std::array<std::atomic<std::uint64_t>, kWarningKinds> mWarnings;  // by WarningKind
  boost::weak_ptr<Network> mNetwork;  // written once before it is shared
  const Strand mTaskStrand;           // made by the first NextContext call

  boost::mutex mTLSMutex;                                   // a leaf, around the two contexts
  boost::shared_ptr<boost::asio::ssl::context> mServerTLS;  // mTLSMutex
  boost::shared_ptr<boost::asio::ssl::context> mClientTLS;  // mTLSMutex

  boost::mutex mMutex;
  std::vector<WorkGuard> mWork;                                             // mMutex
  std::map<std::uint64_t, boost::shared_ptr<NetworkSession>> mSessions;     // guarded by mMutex
  std::map<const Endpoint*, boost::weak_ptr<Endpoint>> mEndpoints;          // guarded by mMutex
  std::map<std::string, boost::weak_ptr<MemoryEndpoint>> mMemoryEndpoints;  // mMutex
  std::vector<std::function<void()>> mMemoryWaiters;                        // mMutex

  boost::asio::steady_timer mTaskTimer;  // on mTaskStrand; guarded by mMutex
  // The expiry of the timer's last wait, empty when none was set since the last expiry ran.
  std::optional<Clock::time_point> mTaskTimerDue;                      // guarded by mMutex
  std::map<DelayedKey, Task> mDelayedTasks;                            // guarded by mMutex
  std::map<TaskRunner::DelayedTaskID, Clock::time_point> mDelayedDue;  // the same, by id; mMutex
  TaskRunner::DelayedTaskID mLastDelayedID = 0;                        // guarded by mMutex
};

// Holds `bytes` charged against the budget of `core` and releases them when destroyed: it
// travels with a received message until the message is delivered or dropped.
class MemoryCredit {
 public:
  MemoryCredit(const boost::shared_ptr<NetworkCore>& core, std::size_t bytes)
      : mCore(core), mBytes(bytes) {
    mCore->ChargeMemory(mBytes);
  }
  ~MemoryCredit() { mCore->ReleaseMemory(mBytes); }

  MemoryCredit(const MemoryCredit&) = delete;
  MemoryCredit& operator=(const MemoryCredit&) = delete;

 private:
  const boost::shared_ptr<NetworkCore> mCore;
  const std::size_t mBytes;
};

}  // namespace quilltransport
