/*
 * Forwards adding and removing listeners to the lists shared with the accepted sessions, and ends
 * the endpoint's listening with the server's own lifetime.
 */
#include "NetworkServer.h"

namespace quilltransport {

NetworkServer::NetworkServer(const boost::shared_ptr<ServerListeners>& listeners,
                             const boost::shared_ptr<Endpoint>& endpoint)
    : mListeners(listeners), mEndpoint(endpoint) {}

// Closed explicitly: another holder of the shared pointer could keep the endpoint alive past this
// server.
NetworkServer::~NetworkServer() { mEndpoint->Close(); }

// A server's lists are never sealed.
quillcore::Guid NetworkServer::AddSessionStartListener(const SessionListener& listener) {
  // A local per call, so concurrent adds share no flag.
  bool sealed = false;
  return mListeners->mStartListeners.Add(listener, sealed);
}

quillcore::Guid NetworkServer::AddSessionCloseListener(const SessionListener& listener) {
  bool sealed = false;
  return mListeners->mCloseListeners.Add(listener, sealed);
}

quillcore::Guid NetworkServer::AddRequestListener(const MessageListener& listener) {
  bool sealed = false;
  return mListeners->mRequestListeners.Add(listener, sealed);
}

// The ID alone is enough; the caller need not say which list it came from.
void NetworkServer::RemoveListener(const quillcore::Guid& listenerID) {
  mListeners->Remove(listenerID);
}

}  // namespace quilltransport
