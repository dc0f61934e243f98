#pragma once

#include <quilltransport/TaskRunner.h>

#include <boost/shared_ptr.hpp>

namespace quilltransport {

// The machinery behind a set of sessions.
class Transporter {
 public:
  virtual ~Transporter() = default;

  // May be empty.
  virtual boost::shared_ptr<TaskRunner> GetTaskRunner() = 0;
};

}  // namespace quilltransport
