/*
 * Forwards to a shared ReconnectingClientCore, which runs the connection loop; construction starts
 * the loop and destruction stops it.
 */
#include <quillmarshal/ReconnectingClient.h>

#include "ReconnectingClientCore.h"

#include <boost/make_shared.hpp>

#include <utility>

namespace quillmarshal {

namespace {

// The closure holds the network strongly and keeps its own copy of the spec, so every attempt
// connects to the same spec and the network lives as long as the connector.
ReconnectingClient::Connector ConnectorFor(
    const boost::shared_ptr<quilltransport::Network>& network, std::string spec) {
  return [network, spec = std::move(spec)]() { return network->Connect(spec); };
}

}  // namespace

// `network` is dereferenced here for its task runner, so it must not be null.
ReconnectingClient::ReconnectingClient(const boost::shared_ptr<quilltransport::Network>& network,
                                       std::string spec, WString name, ReconnectOptions options,
                                       StateListener listener)
    : ReconnectingClient(ConnectorFor(network, std::move(spec)), network->GetTaskRunner(),
                         std::move(name), std::move(options), std::move(listener)) {}

ReconnectingClient::ReconnectingClient(Connector connect,
                                       boost::shared_ptr<quilltransport::TaskRunner> runner,
                                       WString name, ReconnectOptions options,
                                       StateListener listener)
    : mCore(boost::make_shared<ReconnectingClientCore>(std::move(connect), std::move(runner),
                                                       std::move(name), std::move(options),
                                                       std::move(listener))) {
  // Cannot move into the core's constructor: Start calls shared_from_this, which works only once a
  // shared_ptr owns the core.
  mCore->Start();
}

// Also right after an explicit Stop: the second call finds no client, and no thread to join if the
// first one joined it.
ReconnectingClient::~ReconnectingClient() { mCore->Stop(); }

boost::shared_ptr<RPCClient> ReconnectingClient::GetClient() const { return mCore->GetClient(); }

void ReconnectingClient::SetDefaultDeadline(std::optional<std::chrono::milliseconds> deadline) {
  mCore->SetDefaultDeadline(deadline);
}

std::optional<std::chrono::milliseconds> ReconnectingClient::GetDefaultDeadline() const {
  return mCore->GetDefaultDeadline();
}

void ReconnectingClient::Stop() { mCore->Stop(); }

}  // namespace quillmarshal
