#pragma once

#include "Endpoint.h"
#include "NetworkCore.h"
#include "ServerListeners.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <string>

namespace quilltransport {

// A memory: name that a Server listens on, registered in its core.
//
// Owns: a strong reference to the core and to the server's listeners.
// Threads: every member from any thread. Locks: none of its own.
class MemoryEndpoint final : public Endpoint,
                             public boost::enable_shared_from_this<MemoryEndpoint> {
 public:
  // Throws TransportFailure when the name is taken.
  static boost::shared_ptr<MemoryEndpoint> Create(const boost::shared_ptr<NetworkCore>& core,
                                                  const std::string& spec, const std::string& name);

  void Close() override;

  const boost::shared_ptr<ServerListeners>& Listeners() const { return mListeners; }

 private:
  MemoryEndpoint(const boost::shared_ptr<NetworkCore>& core, const std::string& spec,
                 const std::string& name);

  const boost::shared_ptr<NetworkCore> mCore;
  const std::string mName;
  const boost::shared_ptr<ServerListeners> mListeners;
};

}  // namespace quilltransport
