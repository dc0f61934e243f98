/*
 * Forwards each call to the network core, which does the queueing, timing and cancelling; the
 * runner has no task state of its own.
 */
#include "StrandTaskRunner.h"

namespace quilltransport {

StrandTaskRunner::StrandTaskRunner(const boost::shared_ptr<NetworkCore>& core) : mCore(core) {}

void StrandTaskRunner::Post(const Task& task, int) {
  // The lambda copies the task, since it may run after Post has returned.
  mCore->PostTask(mCore->TaskStrand(), [task] { NetworkCore::RunTask(task); });
}

TaskRunner::DelayedTaskID StrandTaskRunner::PostAfter(const Task& task, Clock::duration delay) {
  return mCore->PostDelayed(task, delay);
}

bool StrandTaskRunner::CancelDelayed(DelayedTaskID id) { return mCore->CancelDelayed(id); }

}  // namespace quilltransport
