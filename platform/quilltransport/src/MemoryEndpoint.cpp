/*
 * Claims a name in the network core for a listening server and gives it up on Close, while the
 * listeners it holds are created together with the endpoint.
 */
#include "MemoryEndpoint.h"

#include "SystemErrors.h"

#include <quilltransport/TransportFailure.h>

#include <boost/make_shared.hpp>

#include <cerrno>

namespace quilltransport {

boost::shared_ptr<MemoryEndpoint> MemoryEndpoint::Create(const boost::shared_ptr<NetworkCore>& core,
                                                         const std::string& spec,
                                                         const std::string& name) {
  boost::shared_ptr<MemoryEndpoint> endpoint(new MemoryEndpoint(core, spec, name));
  // Registration waits until the constructor is done because the core is handed a shared pointer;
  // if it refuses the name, the exception releases the new endpoint.
  if (!core->AddMemoryEndpoint(name, endpoint)) {
    throw TransportFailure("cannot listen on " + spec + ": " + SystemErrorText(EADDRINUSE));
  }
  return endpoint;
}

MemoryEndpoint::MemoryEndpoint(const boost::shared_ptr<NetworkCore>& core, const std::string& spec,
                               const std::string& name)
    : mCore(core), mName(name), mListeners(boost::make_shared<ServerListeners>(spec)) {}

void MemoryEndpoint::Close() { mCore->RemoveMemoryEndpoint(mName, this); }

}  // namespace quilltransport
