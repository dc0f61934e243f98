#pragma once

#include "AnswerCollector.h"
#include "ClientOptions.h"
#include "Registrations.h"

#include <quillmarshal/RPCClient.h>

#include <quilltransport/Network.h>
#include <quilltransport/Session.h>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace quillrpc {

// The method of the request that Sync sends. Any answer will do.
constexpr char kSyncMethod[] = "quillrpc.sync";

// The client end of the commands that connect: a Network, one session to the options' spec
// (ConnectSpec) and an RPCClient on it, with a printer for each --push registered before the
// client exists and removed once the network has stopped.
//
// Owns: all of the above; destroys the client, then the network (which joins its threads),
//   then the registrations. Threads: construct, use and destroy on one thread.
class ToolClient {
 public:
  // `onClosed` runs once on a network thread when the session ends, from either side; what
  // it uses must outlive this object. Connecting may take up to --timeout, and as long again
  // for a tls: handshake; --max-message-bytes and the TLS flags set up the network. Throws
  // quilltransport::TransportFailure when the spec cannot be reached in that time, and
  // UsageError for bad or clashing --push options.
  ToolClient(const ClientOptions& options, const boost::function<void()>& onClosed);
  ~ToolClient();

  ToolClient(const ToolClient&) = delete;
  ToolClient& operator=(const ToolClient&) = delete;

  quillmarshal::RPCClient& Client() { return *mClient; }
  // Sends a request for kSyncMethod and waits up to `timeout` for its answer, whatever it is:
  // kComplete or kErrorAnswer (usually -10002 "Unknown request") once the server has read
  // every message sent before it, as a session delivers in order; kConnectionLost or
  // kTimedOut otherwise.
  AnswerCollector::Outcome Sync(std::chrono::milliseconds timeout);
  const std::string& Spec() const { return mSpec; }
  quilltransport::Network& Network() { return *mNetwork; }
  // The largest message the client sends or receives (NetworkOptions::mMaxMessageBytes).
  std::size_t MaxMessageBytes() const { return mMaxMessageBytes; }

 private:
  const std::string mSpec;
  std::size_t mMaxMessageBytes = 0;
  Registrations mRegistrations;
  boost::shared_ptr<quilltransport::Network> mNetwork;
  boost::shared_ptr<quilltransport::Session> mSession;
  std::unique_ptr<quillmarshal::RPCClient> mClient;
};

}  // namespace quillrpc
