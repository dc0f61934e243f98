#pragma once

#include <quilltransport/Listeners.h>
#include <quilltransport/NetworkOptions.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quilltransport {

class Endpoint;
class MemoryEndpoint;
class Network;
class NetworkSession;

// Runs handlers on one I/O thread: the executor of one of the core's io_contexts.
typedef boost::asio::io_context::executor_type Executor;
typedef boost::asio::strand<Executor> Strand;

// The machinery of one Network: one io_context per I/O thread, and the registries of what is
// open on it.
//
// Each io_context is run by exactly one thread, so the handlers of one context never run
// concurrently. Every session, endpoint and strand is made on one context, taken in turn
// (NextContext), and keeps all of its work there: its handlers need no strand, and a
// session's work does not hop between threads.
//
// Owns: the io_contexts, which outlive every socket, acceptor and strand made on them because
//   each of those holds this core through a shared pointer; every open session (the registry
//   holds it strongly until it closes, which breaks the cycle); only weak pointers to the
//   endpoints and to the Network.
// Lifetime: Shutdown, called once by ~Network, closes every session and endpoint and lets the
//   io_contexts run out of work, after which their threads return. Handlers posted from
//   outside the io_contexts' own handlers hold only weak pointers (or are refused through
//   PostTask), so one that is queued after the threads have ended forms no cycle and is
//   simply destroyed with its io_context.
// Threads: every member from any thread. Locks: mMutex around the registries and the work
//   guards; a leaf, never held while calling out.
class NetworkCore {
 public:
  explicit NetworkCore(const NetworkOptions& options);

  NetworkCore(const NetworkCore&) = delete;
  NetworkCore& operator=(const NetworkCore&) = delete;

  // One io_context per I/O thread: Options().mIOThreads of them.
  std::size_t ContextCount() const { return mContexts.size(); }
  // The io_context for the next session, endpoint or strand, round-robin over the threads.
  boost::asio::io_context& NextContext();
  Strand MakeStrand() { return boost::asio::make_strand(NextContext()); }
  const NetworkOptions& Options() const { return mOptions; }
  std::uint64_t NextSessionID() { return mLastSessionID.fetch_add(1) + 1; }

  // Set once by Network::Create, before any session exists.
  void SetNetwork(const boost::weak_ptr<Network>& network) { mNetwork = network; }
  // Empty once the Network's destruction has begun.
  boost::shared_ptr<Network> GetNetwork() const { return mNetwork.lock(); }

  // True from the start of Shutdown.
  bool IsClosed() const { return mClosed.load(); }

  // False once closed: the session is then not registered and must not be started.
  bool RegisterSession(const boost::shared_ptr<NetworkSession>& session, std::uint64_t id);
  void UnregisterSession(std::uint64_t id);
  // False once closed.
  bool RegisterEndpoint(const boost::shared_ptr<Endpoint>& endpoint);
  void UnregisterEndpoint(const Endpoint* endpoint);

  // False when the name is taken or the core is closed.
  bool AddMemoryEndpoint(const std::string& name,
                         const boost::shared_ptr<MemoryEndpoint>& endpoint);
  // Removes `name` if it still names `endpoint`.
  void RemoveMemoryEndpoint(const std::string& name, const MemoryEndpoint* endpoint);
  // Empty when nothing listens on `name`.
  boost::shared_ptr<MemoryEndpoint> FindMemoryEndpoint(const std::string& name);

  // Posts `task` to `executor` (an Executor or a Strand of this core) unless Shutdown has
  // begun; false (task dropped) otherwise. For tasks whose captures may hold strong
  // references into this network.
  template <typename TaskExecutor>
  bool PostTask(const TaskExecutor& executor, const Task& task) {
    boost::lock_guard<boost::mutex> lock(mMutex);
    if (mClosed.load()) return false;
    boost::asio::post(executor, task);
    return true;
  }

  // Closes every endpoint and session and releases the work guards. The first call only.
  void Shutdown();

  // The body of the I/O thread of context `index`: runs it until it runs out of work.
  void RunThread(std::size_t index);

 private:
  typedef boost::asio::executor_work_guard<Executor> WorkGuard;

  std::vector<std::unique_ptr<boost::asio::io_context>> mContexts;  // first member: dies last
  const NetworkOptions mOptions;
  std::atomic<std::uint64_t> mLastSessionID;
  std::atomic<std::size_t> mLastContext;  // round-robin counter of NextContext
  std::atomic<bool> mClosed;
  boost::weak_ptr<Network> mNetwork;  // written once before it is shared

  boost::mutex mMutex;
  std::vector<WorkGuard> mWork;                                             // mMutex
  std::map<std::uint64_t, boost::shared_ptr<NetworkSession>> mSessions;     // guarded by mMutex
  std::map<const Endpoint*, boost::weak_ptr<Endpoint>> mEndpoints;          // guarded by mMutex
  std::map<std::string, boost::weak_ptr<MemoryEndpoint>> mMemoryEndpoints;  // mMutex
};

}  // namespace quilltransport
