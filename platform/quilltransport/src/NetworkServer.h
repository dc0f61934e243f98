#pragma once

#include "Endpoint.h"
#include "ServerListeners.h"

#include <quilltransport/Server.h>

#include <boost/shared_ptr.hpp>

#include <string>

namespace quilltransport {

// The Server that Network::Listen returns: its listeners, and the endpoint it listens on.
//
// Owns: the endpoint, which it closes when destroyed (sessions it accepted go on, and keep
//   calling its listeners); the listeners, shared with those sessions.
// Threads: every member from any thread. Locks: those of the listener lists.
class NetworkServer final : public Server {
 public:
  NetworkServer(const boost::shared_ptr<ServerListeners>& listeners,
                const boost::shared_ptr<Endpoint>& endpoint);
  ~NetworkServer() override;

  NetworkServer(const NetworkServer&) = delete;
  NetworkServer& operator=(const NetworkServer&) = delete;

  quillcore::Guid AddSessionStartListener(const SessionListener& listener) override;
  quillcore::Guid AddSessionCloseListener(const SessionListener& listener) override;
  quillcore::Guid AddRequestListener(const MessageListener& listener) override;
  void RemoveListener(const quillcore::Guid& listenerID) override;
  std::string GetSpec() override { return mListeners->mSpec; }

 private:
  const boost::shared_ptr<ServerListeners> mListeners;
  const boost::shared_ptr<Endpoint> mEndpoint;
};

}  // namespace quilltransport
