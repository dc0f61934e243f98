#include "NetworkCore.h"

#include "Endpoint.h"
#include "FrameDecoder.h"
#include "MemoryEndpoint.h"
#include "NetworkSession.h"
#include "TransportTrace.h"

#include <boost/asio/post.hpp>
#include <boost/thread/lock_guard.hpp>

#include <algorithm>
#include <vector>

namespace quilltransport {

namespace {

NetworkOptions Normalised(NetworkOptions options) {
  options.mIOThreads = std::max<std::size_t>(options.mIOThreads, 1);
  options.mMaxMessageBytes = std::min(options.mMaxMessageBytes, kLargestFrameBytes);
  return options;
}

}  // namespace

NetworkCore::NetworkCore(const NetworkOptions& options)
    : mOptions(Normalised(options)),
      mLastSessionID(0),
      mClosed(false),
      mWork(boost::asio::make_work_guard(mIO)) {}

bool NetworkCore::RegisterSession(const boost::shared_ptr<NetworkSession>& session,
                                  std::uint64_t id) {
  boost::lock_guard<boost::mutex> lock(mMutex);
  if (mClosed.load()) return false;
  mSessions.emplace(id, session);
  return true;
}

void NetworkCore::UnregisterSession(std::uint64_t id) {
  boost::shared_ptr<NetworkSession> released;  // dropped after the lock
  boost::lock_guard<boost::mutex> lock(mMutex);
  auto it = mSessions.find(id);
  if (it == mSessions.end()) return;
  released.swap(it->second);
  mSessions.erase(it);
}

bool NetworkCore::RegisterEndpoint(const boost::shared_ptr<Endpoint>& endpoint) {
  boost::lock_guard<boost::mutex> lock(mMutex);
  if (mClosed.load()) return false;
  mEndpoints[endpoint.get()] = endpoint;
  return true;
}

void NetworkCore::UnregisterEndpoint(const Endpoint* endpoint) {
  boost::lock_guard<boost::mutex> lock(mMutex);
  mEndpoints.erase(endpoint);
}

bool NetworkCore::AddMemoryEndpoint(const std::string& name,
                                    const boost::shared_ptr<MemoryEndpoint>& endpoint) {
  boost::lock_guard<boost::mutex> lock(mMutex);
  if (mClosed.load()) return false;
  auto it = mMemoryEndpoints.find(name);
  if (it != mMemoryEndpoints.end() && !it->second.expired()) return false;
  mMemoryEndpoints[name] = endpoint;
  return true;
}

void NetworkCore::RemoveMemoryEndpoint(const std::string& name, const MemoryEndpoint* endpoint) {
  boost::lock_guard<boost::mutex> lock(mMutex);
  auto it = mMemoryEndpoints.find(name);
  if (it == mMemoryEndpoints.end()) return;
  const boost::shared_ptr<MemoryEndpoint> current = it->second.lock();
  if (!current || current.get() == endpoint) mMemoryEndpoints.erase(it);
}

boost::shared_ptr<MemoryEndpoint> NetworkCore::FindMemoryEndpoint(const std::string& name) {
  boost::lock_guard<boost::mutex> lock(mMutex);
  auto it = mMemoryEndpoints.find(name);
  return it == mMemoryEndpoints.end() ? boost::shared_ptr<MemoryEndpoint>() : it->second.lock();
}

bool NetworkCore::PostTask(const Strand& strand, const Task& task) {
  boost::lock_guard<boost::mutex> lock(mMutex);
  if (mClosed.load()) return false;
  boost::asio::post(strand, task);
  return true;
}

void NetworkCore::Shutdown() {
  std::vector<boost::shared_ptr<NetworkSession>> sessions;
  std::vector<boost::shared_ptr<Endpoint>> endpoints;
  {
    boost::lock_guard<boost::mutex> lock(mMutex);
    if (mClosed.exchange(true)) return;
    for (const auto& entry : mSessions) sessions.push_back(entry.second);
    for (const auto& entry : mEndpoints) {
      if (boost::shared_ptr<Endpoint> endpoint = entry.second.lock()) {
        endpoints.push_back(endpoint);
      }
    }
    mMemoryEndpoints.clear();
  }
  for (const auto& endpoint : endpoints) endpoint->Close();
  for (const auto& session : sessions) session->Abort();
  boost::lock_guard<boost::mutex> lock(mMutex);
  mWork.reset();
}

void NetworkCore::RunThread() {
  for (;;) {
    try {
      mIO.run();
      return;
    } catch (...) {
      TraceTransport("an I/O thread caught " + CurrentExceptionText());
    }
  }
}

}  // namespace quilltransport
