#pragma once

#include <quilltransport/TaskRunner.h>

#include <boost/shared_ptr.hpp>

namespace quilltransport {

/// The machinery behind a set of sessions.
///
/// Threads: every member from any thread.
class Transporter {
 public:
  virtual ~Transporter() = default;

  /// The runner for tasks that users of its sessions post. May be empty.
  virtual boost::shared_ptr<TaskRunner> GetTaskRunner() = 0;
};

}  // namespace quilltransport
