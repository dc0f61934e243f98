#pragma once

#include "NetworkCore.h"

#include <quilltransport/TaskRunner.h>

#include <boost/shared_ptr.hpp>

namespace quilltransport {

// Runs posted tasks one at a time, in the order posted, on a strand of one of the network's
// io_contexts (so on that context's thread, between the handlers of its sessions). The
// strand keeps the order of posts from different threads. A task that throws is traced.
// Tasks posted once the network's shutdown has begun are dropped.
//
// Owns: a strong reference to the core (its strand lives on one of the core's io_contexts).
// Threads: Post from any thread. Locks: the core's mutex, briefly, in Post.
class StrandTaskRunner final : public TaskRunner {
 public:
  explicit StrandTaskRunner(const boost::shared_ptr<NetworkCore>& core);

  // `flags` is reserved and ignored.
  void Post(const Task& task, int flags) override;

 private:
  const boost::shared_ptr<NetworkCore> mCore;
  const Strand mStrand;  // declared after mCore: destroyed while its io_context lives
};

}  // namespace quilltransport
