/*
 * Sets up the connecting end in dependency order: push handlers, network, session, then the RPC
 * client. Sync uses that session's ordering to learn that earlier messages were read. Teardown
 * runs the other way.
 */
#include "ToolClient.h"

#include "CallbackHandlers.h"
#include "JSONText.h"

#include <quillcore/WString.h>

#include <boost/make_shared.hpp>

#include <cstdint>
#include <memory>

namespace quillrpc {

ToolClient::ToolClient(const ClientOptions& options, const boost::function<void()>& onClosed)
    : mSpec(ConnectSpec(options)) {
  // Handlers go in before connecting, so a push sent right away finds its printer. If a later
  // option clashes, mRegistrations is already a complete member, and its destructor removes those
  // added.
  for (const PushOption& push : ReadPushOptions(options)) {
    mRegistrations.Add(push.mName, boost::make_shared<NotificationMethod>(
                                       push.mName, push.mParameterCount, PrintPush));
  }
  quilltransport::NetworkOptions networkOptions;
  networkOptions.mTLS = options.mTLS;
  // Connecting and the handshake each get the full timeout: with 5000 ms the two together may take
  // 10 seconds.
  const std::chrono::milliseconds connectTimeout(options.mTimeoutMilliseconds);
  networkOptions.mConnectTimeout = connectTimeout;
  networkOptions.mTLS.mHandshakeTimeout = connectTimeout;
  // Zero keeps the library's own limit; the value in force is recorded below either way.
  if (options.mMaxMessageBytes != 0) networkOptions.mMaxMessageBytes = options.mMaxMessageBytes;
  mMaxMessageBytes = networkOptions.mMaxMessageBytes;
  mNetwork = quilltransport::Network::Create(networkOptions);
  mSession = mNetwork->Connect(mSpec);
  mSession->AddSessionCloseListener([onClosed](boost::shared_ptr<quilltransport::Session>) {
    onClosed();
    return quilltransport::kTransportErrorNone;
  });
  mClient.reset(new quillmarshal::RPCClient(mSession, quillcore::AsciiToUTF16("quillrpc")));
}

AnswerCollector::Outcome ToolClient::Sync(std::chrono::milliseconds timeout) {
  // Shared with the callbacks and the listener, which may outlive this call.
  const auto sync = std::make_shared<AnswerCollector>(1, false);
  const quillcore::Guid closeListener =
      mSession->AddSessionCloseListener([sync](boost::shared_ptr<quilltransport::Session>) {
        sync->OnClosed();
        return quilltransport::kTransportErrorNone;
      });
  mClient->SendRequest(
      BuildMessage(quillcore::AsciiToUTF16(kSyncMethod),
                   quillmarshal::Variant(new boost::any(quillmarshal::Array()))),
      [sync](const quillmarshal::Variant& result) { sync->OnResult(result); },
      [sync](std::int32_t code, const quillmarshal::WString& message) {
        sync->OnError(code, message);
      });
  const AnswerCollector::Outcome outcome = sync->Wait(timeout);
  // Removed so that repeated calls do not pile up listeners on the session.
  mSession->RemoveListener(closeListener);
  return outcome;
}

// The registrations, being a member, go after this body, once the network has been released.
ToolClient::~ToolClient() {
  mClient.reset();
  mSession.reset();
  mNetwork.reset();
}

}  // namespace quillrpc
