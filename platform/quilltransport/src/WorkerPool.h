#pragma once

#include <quilltransport/NetworkOptions.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/thread/mutex.hpp>

#include <cstddef>
#include <optional>

namespace quilltransport {

// The worker threads of one Network: one io_context that mWorkerThreads threads run together,
// on which sessions deliver their large messages (NetworkSession), so that a listener working
// long on one of them does not hold up the I/O thread it shares with other sessions.
//
// Lifetime: a session posts work here only from its I/O thread, and the work holds that
// thread's io_context busy until it has posted its answer back, so once every I/O thread
// has ended nothing is queued here and nothing can be posted any more. IOThreadEnded, called
// by each I/O thread as it ends, then lets the io_context run out of work, and the worker
// threads return.
// Threads: every member from any thread. Locks: mMutex around the work guard and the count,
//   a leaf.
class WorkerPool {
 public:
  typedef boost::asio::io_context::executor_type Executor;

  // `options` as normalised by the core: mIOThreads the actual count, at least 1.
  explicit WorkerPool(const NetworkOptions& options);

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // How many worker threads run the pool: mWorkerThreads, or the machine's cores for 0.
  std::size_t ThreadCount() const { return mThreadCount; }
  Executor GetExecutor() { return mContext.get_executor(); }

  // The body of a worker thread: runs the io_context until it runs out of work.
  void RunThread();
  // Called once by each of the `ioThreads` I/O threads when it returns; the last call lets
  // the worker threads end.
  void IOThreadEnded();

 private:
  typedef boost::asio::executor_work_guard<Executor> WorkGuard;

  const std::size_t mThreadCount;
  boost::asio::io_context mContext;

  boost::mutex mMutex;
  std::size_t mIOThreadsRunning;   // guarded by mMutex
  std::optional<WorkGuard> mWork;  // guarded by mMutex: reset by the last IOThreadEnded
};

}  // namespace quilltransport
