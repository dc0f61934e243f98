#include "NetworkCore.h"

#include "Endpoint.h"
#include "Framing.h"
#include "MemoryEndpoint.h"
#include "NetworkSession.h"
#include "TLSContext.h"
#include "TransportTrace.h"
#include "UsableCores.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace quilltransport {

namespace {

NetworkOptions Normalised(NetworkOptions options) {
  if (options.mIOThreads == NetworkOptions::kIOThreadsPerCore) {
    options.mIOThreads = UsableCores();
  }
  options.mIOThreads = std::max<std::size_t>(options.mIOThreads, 1);
  options.mMaxMessageBytes = std::min(options.mMaxMessageBytes, kLargestFrameBytes);
  return options;
}

// A release of at least kTrimBytes, and the close of a session, schedule a trim of the heap
// kTrimAfter later: glibc keeps the pages of large freed buffers (and of the parse trees made
// of them) otherwise, and one trim a second at most costs little.
constexpr std::size_t kTrimBytes = std::size_t{1024} * 1024;
constexpr std::chrono::seconds kTrimAfter(1);
// The send backlog share: budget / kShareDivisor, at least kLeastShareBytes.
constexpr std::size_t kShareDivisor = 64;
constexpr std::size_t kLeastShareBytes = std::size_t{4} * 1024 * 1024;

// Each context is run by one thread only, which lets asio skip waking other threads.
constexpr int kOneThreadPerContext = 1;

// `now` + `delay`, at least `now` and at most the clock's last time point.
TaskRunner::Clock::time_point DueTime(TaskRunner::Clock::time_point now,
                                      TaskRunner::Clock::duration delay) {
  if (delay <= TaskRunner::Clock::duration::zero()) return now;
  if (delay >= TaskRunner::Clock::time_point::max() - now) {
    return TaskRunner::Clock::time_point::max();
  }
  return now + delay;
}

std::vector<std::unique_ptr<boost::asio::io_context>> MakeContexts(std::size_t count) {
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  for (std::size_t i = 0; i < count; ++i) {
    contexts.push_back(std::make_unique<boost::asio::io_context>(kOneThreadPerContext));
  }
  return contexts;
}

}  // namespace

NetworkCore::NetworkCore(const NetworkOptions& options)
    : mContexts(MakeContexts(Normalised(options).mIOThreads)),
      mOptions(Normalised(options)),
      mLastSessionID(0),
      mLastContext(0),
      mClosed(false),
      mSessionsOpen(0),
      mSessionsStarted(0),
      mAcceptShortages(0),
      mMemoryHeld(0),
      mMemoryPeak(0),
      mMemoryWaiting(0),
      mFrameHeld(0),
      mKeptRoom(0),
      mOverdraft(0),
      mBacklogSharePauses(0),
      mTrimScheduled(false),
      mWarnings(),
      mTaskStrand(boost::asio::make_strand(NextContext())),
      mTaskTimer(mTaskStrand) {
  for (const auto& context : mContexts) mWork.push_back(boost::asio::make_work_guard(*context));
}

boost::asio::io_context& NetworkCore::NextContext() {
  return *mContexts[mLastContext.fetch_add(1) % mContexts.size()];
}

boost::asio::io_context* NetworkCore::NextContextOfAnotherThread() {
  for (std::size_t tries = 0; tries < mContexts.size(); ++tries) {
    boost::asio::io_context& context = NextContext();
    if (!context.get_executor().running_in_this_thread()) return &context;
  }
  return nullptr;
}

boost::shared_ptr<boost::asio::ssl::context> NetworkCore::ServerTLSContext() {
  boost::lock_guard<boost::mutex> lock(mTLSMutex);
  if (!mServerTLS) mServerTLS = MakeServerTLSContext(mOptions.mTLS);
  return mServerTLS;
}

boost::shared_ptr<boost::asio::ssl::context> NetworkCore::ClientTLSContext() {
  boost::lock_guard<boost::mutex> lock(mTLSMutex);
  if (!mClientTLS) mClientTLS = MakeClientTLSContext(mOptions.mTLS);
  return mClientTLS;
}

bool NetworkCore::RegisterSession(const boost::shared_ptr<NetworkSession>& session,
                                  std::uint64_t id) {
  boost::lock_guard<boost::mutex> lock(mMutex);
  if (mClosed.load()) return false;
  mSessions.emplace(id, session);
  mSessionsOpen.fetch_add(1);
  mSessionsStarted.fetch_add(1);
  return true;
}

void NetworkCore::UnregisterSession(std::uint64_t id) {
  boost::shared_ptr<NetworkSession> released;  // dropped after the lock
  {
    boost::lock_guard<boost::mutex> lock(mMutex);
    auto it = mSessions.find(id);
    if (it == mSessions.end()) return;
    released.swap(it->second);
    mSessions.erase(it);
    mSessionsOpen.fetch_sub(1);
  }
  // What the session's listeners held for its peer (calls in progress, their requests) is
  // freed as it closes, outside the budget's view: a trim returns it too.
  try {
    ScheduleTrim();
  } catch (...) {
    // Out of memory for the trim's task: the next release or close schedules one.
  }
}

void NetworkCore::Warn(WarningKind kind, const std::string& where, const std::string& reason) {
  mWarnings.at(static_cast<std::size_t>(kind)).fetch_add(1, std::memory_order_relaxed);
  quilltransport::Warn(kind, where, reason);
}

NetworkCounters NetworkCore::GetCounters() const {
  const auto warnings = [this](WarningKind kind) {
    return mWarnings.at(static_cast<std::size_t>(kind)).load(std::memory_order_relaxed);
  };
  NetworkCounters counters;
  counters.mSessionsOpen = mSessionsOpen.load();
  counters.mSessionsStarted = mSessionsStarted.load();
  counters.mSessionsRefused = warnings(WarningKind::kSessionCap);
  counters.mFramesTooLarge = warnings(WarningKind::kFrameTooLarge);
  counters.mSendsBacklogFull = warnings(WarningKind::kBacklogFull);
  counters.mFrameTimeouts = warnings(WarningKind::kFrameTimeout);
  counters.mIdleTimeouts = warnings(WarningKind::kIdleTimeout);
  counters.mKeepaliveFailures = warnings(WarningKind::kKeepalive);
  counters.mAcceptShortages = mAcceptShortages.load(std::memory_order_relaxed);
  counters.mConnectTimeouts = warnings(WarningKind::kConnectTimeout);
  counters.mTLSHandshakeFailures = warnings(WarningKind::kTLSHandshake);
  counters.mMemoryHeldBytes = mMemoryHeld.load(std::memory_order_relaxed);
  counters.mMemoryPeakBytes = mMemoryPeak.load(std::memory_order_relaxed);
  counters.mMemoryBudgetPauses = warnings(WarningKind::kMemoryBudget);
  counters.mBacklogSharePauses = mBacklogSharePauses.load(std::memory_order_relaxed);
  return counters;
}

void NetworkCore::ChargeMemory(std::size_t bytes) {
  if (bytes == 0) return;
  const std::size_t held = mMemoryHeld.fetch_add(bytes) + bytes;
  std::size_t peak = mMemoryPeak.load(std::memory_order_relaxed);
  while (held > peak && !mMemoryPeak.compare_exchange_weak(peak, held)) {
  }
}

void NetworkCore::ReleaseMemory(std::size_t bytes) noexcept {
  if (bytes == 0) return;
  mMemoryHeld.fetch_sub(bytes);
  try {
    // Pairs with WaitForMemory, which registers before it looks at the held bytes: one of the
    // two sees the other.
    if (mMemoryWaiting.load() > 0 && !MemoryBudgetReached()) WakeMemoryWaiters();
    if (bytes >= kTrimBytes) ScheduleTrim();
  } catch (...) {
    // Out of memory for a wake or a trim: the trim is skipped; a waiter whose wake was lost
    // stays paused until its session closes (frame timeout, keepalive, idle limit).
  }
}

void NetworkCore::ChangeFrameMemory(std::size_t from, std::size_t to) {
  if (to > from) {
    mFrameHeld.fetch_add(to - from);
    ChargeMemory(to - from);
  } else if (from > to) {
    mFrameHeld.fetch_sub(from - to);
    ReleaseMemory(from - to);
  }
}

bool NetworkCore::TakeKeptRoom(std::size_t bytes) {
  const std::size_t most = mOptions.mMemoryBudgetBytes / 4;
  std::size_t taken = mKeptRoom.load();
  do {
    if (bytes > most || taken > most - bytes) return false;
  } while (!mKeptRoom.compare_exchange_weak(taken, taken + bytes));
  return true;
}

bool NetworkCore::TakeOverdraft(std::uint64_t id) {
  if (mFrameHeld.load() < mOptions.mMemoryBudgetBytes / 2) return mOverdraft.load() == id;
  std::uint64_t holder = 0;
  return mOverdraft.compare_exchange_strong(holder, id) || holder == id;
}

void NetworkCore::ReturnOverdraft(std::uint64_t id) {
  std::uint64_t holder = id;
  if (mOverdraft.load() != id) return;
  if (mOverdraft.compare_exchange_strong(holder, 0) && mMemoryWaiting.load() > 0) {
    WakeMemoryWaiters();
  }
}

std::size_t NetworkCore::BacklogShareBytes() const {
  return std::max(kLeastShareBytes, mOptions.mMemoryBudgetBytes / kShareDivisor);
}

void NetworkCore::WaitForMemory(std::function<void()> resume) {
  {
    boost::lock_guard<boost::mutex> lock(mMutex);
    if (mClosed.load()) return;
    mMemoryWaiters.push_back(std::move(resume));
    mMemoryWaiting.store(mMemoryWaiters.size());
  }
  if (!MemoryBudgetReached()) WakeMemoryWaiters();
}

void NetworkCore::WakeMemoryWaiters() {
  std::vector<std::function<void()>> waiters;
  {
    boost::lock_guard<boost::mutex> lock(mMutex);
    waiters.swap(mMemoryWaiters);
    mMemoryWaiting.store(0);
  }
  for (const auto& resume : waiters) resume();
}

void NetworkCore::ScheduleTrim() {
#ifdef __GLIBC__
  if (mTrimScheduled.exchange(true)) return;
  // The task is kept by this core and runs on one of its I/O threads, which hold the core. A
  // trim of a large heap can take long: it runs on a worker, not on the I/O thread, and needs
  // nothing of the core there.
  const TaskRunner::DelayedTaskID id = PostDelayed(
      [this] {
        mTrimScheduled.store(false);
        boost::asio::post(Workers().GetExecutor(), [] { malloc_trim(0); });
      },
      kTrimAfter);
  if (id == 0) mTrimScheduled.store(false);
#endif
}

bool NetworkCore::RegisterEndpoint(const boost::shared_ptr<Endpoint>& endpoint) {
  boost::lock_guard<boost::mutex> lock(mMutex);
  if (mClosed.load()) return false;
  mEndpoints[endpoint.get()] = endpoint;
  return true;
}

void NetworkCore::UnregisterEndpoint(const Endpoint* endpoint) {
  boost::lock_guard<boost::mutex> lock(mMutex);
  mEndpoints.erase(endpoint);
}

bool NetworkCore::AddMemoryEndpoint(const std::string& name,
                                    const boost::shared_ptr<MemoryEndpoint>& endpoint) {
  boost::lock_guard<boost::mutex> lock(mMutex);
  if (mClosed.load()) return false;
  auto it = mMemoryEndpoints.find(name);
  if (it != mMemoryEndpoints.end() && !it->second.expired()) return false;
  mMemoryEndpoints[name] = endpoint;
  return true;
}

void NetworkCore::RemoveMemoryEndpoint(const std::string& name, const MemoryEndpoint* endpoint) {
  boost::lock_guard<boost::mutex> lock(mMutex);
  auto it = mMemoryEndpoints.find(name);
  if (it == mMemoryEndpoints.end()) return;
  const boost::shared_ptr<MemoryEndpoint> current = it->second.lock();
  if (!current || current.get() == endpoint) mMemoryEndpoints.erase(it);
}

boost::shared_ptr<MemoryEndpoint> NetworkCore::FindMemoryEndpoint(const std::string& name) {
  boost::lock_guard<boost::mutex> lock(mMutex);
  auto it = mMemoryEndpoints.find(name);
  return it == mMemoryEndpoints.end() ? boost::shared_ptr<MemoryEndpoint>() : it->second.lock();
}

TaskRunner::DelayedTaskID NetworkCore::PostDelayed(const Task& task,
                                                   TaskRunner::Clock::duration delay) {
  const Clock::time_point due = DueTime(Clock::now(), delay);
  boost::lock_guard<boost::mutex> lock(mMutex);
  if (mClosed.load()) return 0;
  const TaskRunner::DelayedTaskID id = ++mLastDelayedID;
  mDelayedTasks.emplace(DelayedKey(due, id), task);
  mDelayedDue.emplace(id, due);
  if (!mTaskTimerDue || due < *mTaskTimerDue) ArmTaskTimerLocked();
  return id;
}

bool NetworkCore::CancelDelayed(TaskRunner::DelayedTaskID id) {
  Task dropped;  // destroyed after the lock
  boost::lock_guard<boost::mutex> lock(mMutex);
  auto due = mDelayedDue.find(id);
  if (due == mDelayedDue.end()) return false;  // run, running, dropped or never known
  auto waiting = mDelayedTasks.find(DelayedKey(due->second, id));
  dropped.swap(waiting->second);
  mDelayedTasks.erase(waiting);
  mDelayedDue.erase(due);
  return true;  // the timer stays set: its expiry finds nothing due and sets it again
}

void NetworkCore::RunTask(const Task& task) {
  try {
    task();
  } catch (...) {
    TraceTransport("a posted task threw " + CurrentExceptionText());
  }
}

void NetworkCore::OnTaskTimer(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) return;  // set again, or shut down
  Task task;
  {
    boost::lock_guard<boost::mutex> lock(mMutex);
    auto earliest = mDelayedTasks.begin();
    if (earliest != mDelayedTasks.end() && earliest->first.first <= Clock::now()) {
      task.swap(earliest->second);
      mDelayedDue.erase(earliest->first.second);
      mDelayedTasks.erase(earliest);
    }
    ArmTaskTimerLocked();
  }
  if (task) RunTask(task);
}

void NetworkCore::ArmTaskTimerLocked() {
  if (mDelayedTasks.empty() || mClosed.load()) {
    mTaskTimerDue.reset();
    return;
  }
  // Setting the expiry aborts the wait set before, if it has not expired yet.
  mTaskTimerDue = mDelayedTasks.begin()->first.first;
  mTaskTimer.expires_at(*mTaskTimerDue);
  mTaskTimer.async_wait([this](const boost::system::error_code& error) { OnTaskTimer(error); });
}

void NetworkCore::Shutdown() {
  std::vector<boost::shared_ptr<NetworkSession>> sessions;
  std::vector<boost::shared_ptr<Endpoint>> endpoints;
  std::map<DelayedKey, Task> dropped;
  std::vector<std::function<void()>> waiters;
  {
    boost::lock_guard<boost::mutex> lock(mMutex);
    if (mClosed.exchange(true)) return;
    dropped.swap(mDelayedTasks);
    mDelayedDue.clear();
    mTaskTimerDue.reset();
    mTaskTimer.cancel();  // its aborted wait is the last work it gives the io_context
    for (const auto& entry : mSessions) sessions.push_back(entry.second);
    for (const auto& entry : mEndpoints) {
      if (boost::shared_ptr<Endpoint> endpoint = entry.second.lock()) {
        endpoints.push_back(endpoint);
      }
    }
    mMemoryEndpoints.clear();
    waiters.swap(mMemoryWaiters);
    mMemoryWaiting.store(0);
  }
  waiters.clear();
  dropped.clear();  // destroyed outside the lock: their captures may hold sessions
  for (const auto& endpoint : endpoints) endpoint->Close();
  for (const auto& session : sessions) session->Abort();
  boost::lock_guard<boost::mutex> lock(mMutex);
  for (WorkGuard& work : mWork) work.reset();
}

void NetworkCore::RunThread(std::size_t index) {
  boost::asio::io_context& context = *mContexts.at(index);
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      TraceTransport("an I/O thread caught " + CurrentExceptionText());
    }
  }
}

}  // namespace quilltransport
