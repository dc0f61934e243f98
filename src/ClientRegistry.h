#pragma once

#include <quilltransport/TaskRunner.h>

#include <boost/shared_ptr.hpp>

#include <map>

namespace quillmarshal {

class RPCClientGremlin;

// The process-wide registry of live clients that have a task runner, so that
// RPCClient::ClearRequestsFromAllClients can reach every one of them.
//
// Owns: a strong reference to each registered inner object and its task runner.
// Lifetime: created on first use (the first client with a task runner), destroyed at
//   process exit after every client created before that first use.
// Threads: any. Locks: one recursive mutex around the map only; it is never held together
//   with a client's request mutex, and nothing is called out while it is held.
class ClientRegistry {
 public:
  typedef std::map<boost::shared_ptr<RPCClientGremlin>,
                   boost::shared_ptr<quilltransport::TaskRunner>>
      Clients;

  static void Insert(const boost::shared_ptr<RPCClientGremlin>& gremlin,
                     const boost::shared_ptr<quilltransport::TaskRunner>& runner);
  // Nothing happens when `gremlin` is not registered.
  static void Erase(const boost::shared_ptr<RPCClientGremlin>& gremlin);
  // A copy of the registry, holding its own strong references.
  static Clients Copy();
};

}  // namespace quillmarshal
