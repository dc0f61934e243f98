/*
 * Runs the pool's io_context on its worker threads and keeps it alive by a work guard until the
 * last I/O thread has reported its end.
 */
#include "WorkerPool.h"

#include "TransportTrace.h"
#include "UsableCores.h"

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/thread.hpp>

namespace quilltransport {

namespace {

std::size_t WorkerThreads(const NetworkOptions& options) {
  if (options.mWorkerThreads > 0) return options.mWorkerThreads;
  return UsableCores();
}

}  // namespace

// mThreadCount is declared before mContext and so is ready when it serves as the concurrency hint.
WorkerPool::WorkerPool(const NetworkOptions& options)
    : mThreadCount(WorkerThreads(options)),
      mContext(static_cast<int>(mThreadCount)),
      mIOThreadsRunning(options.mIOThreads),
      mWork(boost::asio::make_work_guard(mContext)) {}

void WorkerPool::RunThread() {
  for (;;) {
    try {
      // An exception from a handler leaves run(), which may be called again without a restart; the
      // thread therefore survives it. A normal return ends the thread.
      mContext.run();
      return;
    } catch (...) {
      TraceTransport("a worker thread caught " + CurrentExceptionText());
    }
  }
}

void WorkerPool::IOThreadEnded() {
  boost::lock_guard<boost::mutex> lock(mMutex);
  // The test for 0 keeps a surplus call from wrapping the unsigned count.
  if (mIOThreadsRunning > 0 && --mIOThreadsRunning == 0) mWork.reset();
}

}  // namespace quilltransport
