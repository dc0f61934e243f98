#include "StrandTaskRunner.h"

#include "TransportTrace.h"

namespace quilltransport {

StrandTaskRunner::StrandTaskRunner(const boost::shared_ptr<NetworkCore>& core)
    : mCore(core), mStrand(core->MakeStrand()) {}

void StrandTaskRunner::Post(const Task& task, int) {
  mCore->PostTask(mStrand, [task] {
    try {
      task();
    } catch (...) {
      TraceTransport("a posted task threw " + CurrentExceptionText());
    }
  });
}

}  // namespace quilltransport
