#include <quilltransport/Network.h>

#include "NetworkCore.h"
#include "OpenEndpoints.h"
#include "StrandTaskRunner.h"
#include "TransportSpec.h"

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <vector>

namespace quilltransport {

// The threads of a Network: the I/O threads, one per io_context of its core, then the worker
// threads. Each holds the core until it returns from its io_context.
struct NetworkThreads {
  std::vector<boost::thread> mThreads;

  bool IsOneOfUs() const {
    const boost::thread::id self = boost::this_thread::get_id();
    for (const boost::thread& thread : mThreads) {
      if (thread.get_id() == self) return true;
    }
    return false;
  }
};

boost::shared_ptr<Network> Network::Create(const NetworkOptions& options) {
  boost::shared_ptr<Network> network(new Network(options));
  network->mCore->SetNetwork(network);
  const boost::shared_ptr<NetworkCore> core = network->mCore;
  for (std::size_t i = 0; i < core->ContextCount(); ++i) {
    network->mThreads->mThreads.emplace_back([core, i] {
      core->RunThread(i);
      core->Workers().IOThreadEnded();
    });
  }
  // After the I/O threads: the destructor joins those first, and the workers end after them.
  for (std::size_t i = 0; i < core->Workers().ThreadCount(); ++i) {
    network->mThreads->mThreads.emplace_back([core] { core->Workers().RunThread(); });
  }
  return network;
}

Network::Network(const NetworkOptions& options)
    : mCore(boost::make_shared<NetworkCore>(options)),
      mTaskRunner(boost::make_shared<StrandTaskRunner>(mCore)),
      mThreads(new NetworkThreads) {}

// Joining throws only for a thread that is gone already or a broken mutex; ending the process
// is then the right answer.
// NOLINTNEXTLINE(bugprone-exception-escape)
Network::~Network() {
  mCore->Shutdown();
  // A thread cannot join itself, and joining the others from inside a listener or task could
  // wait on work that this very call holds up: then all are left to end alone.
  const bool onOwnThread = mThreads->IsOneOfUs();
  for (boost::thread& thread : mThreads->mThreads) {
    if (onOwnThread) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

boost::shared_ptr<Server> Network::Listen(const std::string& spec) {
  return ListenOn(mCore, ParseTransportSpec(spec));
}

boost::shared_ptr<Session> Network::Connect(const std::string& spec) {
  return ConnectTo(mCore, ParseTransportSpec(spec));
}

boost::shared_ptr<TaskRunner> Network::GetTaskRunner() { return mTaskRunner; }

NetworkCounters Network::GetCounters() const { return mCore->GetCounters(); }

}  // namespace quilltransport
