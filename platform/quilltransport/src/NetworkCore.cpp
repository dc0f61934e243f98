#include "NetworkCore.h"

#include "Endpoint.h"
#include "Framing.h"
#include "MemoryEndpoint.h"
#include "NetworkSession.h"
#include "TransportTrace.h"

#include <algorithm>
#include <vector>

namespace quilltransport {

namespace {

NetworkOptions Normalised(NetworkOptions options) {
  options.mIOThreads = std::max<std::size_t>(options.mIOThreads, 1);
  options.mMaxMessageBytes = std::min(options.mMaxMessageBytes, kLargestFrameBytes);
  return options;
}

// Each context is run by one thread only, which lets asio skip waking other threads.
constexpr int kOneThreadPerContext = 1;

std::vector<std::unique_ptr<boost::asio::io_context>> MakeContexts(std::size_t count) {
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  for (std::size_t i = 0; i < count; ++i) {
    contexts.push_back(std::make_unique<boost::asio::io_context>(kOneThreadPerContext));
  }
  return contexts;
}

}  // namespace

NetworkCore::NetworkCore(const NetworkOptions& options)
    : mContexts(MakeContexts(Normalised(options).mIOThreads)),
      mOptions(Normalised(options)),
      mLastSessionID(0),
      mLastContext(0),
      mClosed(false) {
  for (const auto& context : mContexts) mWork.push_back(boost::asio::make_work_guard(*context));
}

boost::asio::io_context& NetworkCore::NextContext() {
  return *mContexts[mLastContext.fetch_add(1) % mContexts.size()];
}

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
  for (WorkGuard& work : mWork) work.reset();
}

void NetworkCore::RunThread(std::size_t index) {
  boost::asio::io_context& context = *mContexts.at(index);
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      TraceTransport("an I/O thread caught " + CurrentExceptionText());
    }
  }
}

}  // namespace quilltransport
