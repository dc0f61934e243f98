/*
 * Keeps one process-wide map from client to task runner behind a recursive mutex. Callers work on
 * a copy, so they can call into clients without holding the lock.
 */
#include "ClientRegistry.h"

#include "RPCClientGremlin.h"

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/recursive_mutex.hpp>

namespace quillmarshal {
namespace {

struct Registry {
  boost::recursive_mutex mMutex;
  ClientRegistry::Clients mClients;  // guarded by mMutex
};

Registry& TheRegistry() {
  static Registry sClients;
  return sClients;
}

}  // namespace

void ClientRegistry::Insert(const boost::shared_ptr<RPCClientGremlin>& gremlin,
                            const boost::shared_ptr<quilltransport::TaskRunner>& runner) {
  Registry& registry = TheRegistry();
  boost::lock_guard<boost::recursive_mutex> lock(registry.mMutex);
  // A client that is already registered keeps its first runner, as emplace does not overwrite.
  registry.mClients.emplace(gremlin, runner);
}

void ClientRegistry::Erase(const boost::shared_ptr<RPCClientGremlin>& gremlin) {
  Registry& registry = TheRegistry();
  boost::shared_ptr<quilltransport::TaskRunner> runner;  // released after the lock
  boost::lock_guard<boost::recursive_mutex> lock(registry.mMutex);
  const auto entry = registry.mClients.find(gremlin);
  if (entry == registry.mClients.end()) return;
  // Takes over the map's reference, so that a runner whose last reference this is gets destroyed
  // after the mutex is unlocked.
  runner = entry->second;
  registry.mClients.erase(entry);
}

ClientRegistry::Clients ClientRegistry::Copy() {
  Registry& registry = TheRegistry();
  boost::lock_guard<boost::recursive_mutex> lock(registry.mMutex);
  return registry.mClients;
}

}  // namespace quillmarshal
