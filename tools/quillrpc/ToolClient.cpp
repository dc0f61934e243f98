#include "ToolClient.h"

#include "CallbackHandlers.h"
#include "JSONText.h"

#include <quillcore/WString.h>

#include <boost/make_shared.hpp>

#include <cstdint>
#include <memory>

namespace quillrpc {

ToolClient::ToolClient(const std::string& spec, const std::vector<PushOption>& pushes,
                       const boost::function<void()>& onClosed,
                       std::chrono::milliseconds connectTimeout,
                       const quilltransport::TLSOptions& tls)
    : mSpec(spec) {
  for (const PushOption& push : pushes) {
    mRegistrations.Add(push.mName, boost::make_shared<NotificationMethod>(
                                       push.mName, push.mParameterCount, PrintPush));
  }
  quilltransport::NetworkOptions options;
  options.mTLS = tls;
  if (connectTimeout.count() > 0) {
    options.mConnectTimeout = connectTimeout;
    options.mTLS.mHandshakeTimeout = connectTimeout;
  }
  mNetwork = quilltransport::Network::Create(options);
  mSession = mNetwork->Connect(spec);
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
  mSession->RemoveListener(closeListener);
  return outcome;
}

ToolClient::~ToolClient() {
  mClient.reset();
  mSession.reset();
  mNetwork.reset();
}

}  // namespace quillrpc
