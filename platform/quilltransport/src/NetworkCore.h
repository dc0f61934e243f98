#pragma once

#include <quilltransport/Listeners.h>
#include <quilltransport/NetworkOptions.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace quilltransport {

class Endpoint;
class MemoryEndpoint;
class Network;
class NetworkSession;

typedef boost::asio::strand<boost::asio::io_context::executor_type> Strand;

// The machinery of one Network: the io_context that its threads run, and the registries of
// what is open on it.
//
// Owns: the io_context, which outlives every socket, acceptor and strand made on it because
//   each of those holds this core through a shared pointer; every open session (the registry
//   holds it strongly until it closes, which breaks the cycle); only weak pointers to the
//   endpoints and to the Network.
// Lifetime: Shutdown, called once by ~Network, closes every session and endpoint and lets the
//   io_context run out of work, after which its threads return. Handlers posted from outside
//   the io_context's own handlers hold only weak pointers (or are refused through PostTask),
//   so one that is queued after the threads have ended forms no cycle and is simply
//   destroyed with the io_context.
// Threads: every member from any thread. Locks: mMutex around the registries and the work
//   guard; a leaf, never held while calling out.
class NetworkCore {
 public:
  explicit NetworkCore(const NetworkOptions& options);

  NetworkCore(const NetworkCore&) = delete;
  NetworkCore& operator=(const NetworkCore&) = delete;

  boost::asio::io_context& IO() { return mIO; }
  Strand MakeStrand() { return boost::asio::make_strand(mIO); }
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

  // Posts `task` to `strand` unless Shutdown has begun; false (task dropped) otherwise. For
  // tasks whose captures may hold strong references into this network.
  bool PostTask(const Strand& strand, const Task& task);

  // Closes every endpoint and session and releases the work guard. The first call only.
  void Shutdown();

  // The body of one I/O thread: runs the io_context until it runs out of work.
  void RunThread();

 private:
  boost::asio::io_context mIO;  // first member: destroyed last
  const NetworkOptions mOptions;
  std::atomic<std::uint64_t> mLastSessionID;
  std::atomic<bool> mClosed;
  boost::weak_ptr<Network> mNetwork;  // written once before it is shared

  boost::mutex mMutex;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> mWork;  // mMutex
  std::map<std::uint64_t, boost::shared_ptr<NetworkSession>> mSessions;     // guarded by mMutex
  std::map<const Endpoint*, boost::weak_ptr<Endpoint>> mEndpoints;          // guarded by mMutex
  std::map<std::string, boost::weak_ptr<MemoryEndpoint>> mMemoryEndpoints;  // mMutex
};

}  // namespace quilltransport
