#pragma once

#include "NetworkCore.h"

#include <quilltransport/TaskRunner.h>

#include <boost/shared_ptr.hpp>

namespace quilltransport {

// Runs posted and delayed tasks one at a time on the core's task strand (so on one
// io_context's thread, between the handlers of its sessions). The strand keeps the order of
// posts from different threads. A task that throws is traced. From the start of the
// network's shutdown, posted tasks and PostAfter calls are refused (PostAfter returns 0) and
// the delayed tasks still waiting are dropped; see NetworkCore.
//
// Owns: a strong reference to the core (its strand and timer live on one of the core's
//   io_contexts).
// Threads: every member from any thread. Locks: the core's mutex, briefly, in Post,
//   PostAfter and CancelDelayed.
class StrandTaskRunner final : public TaskRunner {
 public:
  explicit StrandTaskRunner(const boost::shared_ptr<NetworkCore>& core);

  // `flags` is reserved and ignored.
  void Post(const Task& task, int flags) override;
  DelayedTaskID PostAfter(const Task& task, Clock::duration delay) override;
  bool CancelDelayed(DelayedTaskID id) override;

 private:
  const boost::shared_ptr<NetworkCore> mCore;
};

}  // namespace quilltransport
