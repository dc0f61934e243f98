#include "ToolClient.h"

#include "CallbackHandlers.h"

#include <quillcore/WString.h>

#include <boost/make_shared.hpp>

namespace quillrpc {

ToolClient::ToolClient(const std::string& spec, const std::vector<PushOption>& pushes,
                       const boost::function<void()>& onClosed)
    : mSpec(spec) {
  for (const PushOption& push : pushes) {
    mRegistrations.Add(push.mName, boost::make_shared<NotificationMethod>(
                                       push.mName, push.mParameterCount, PrintPush));
  }
  mNetwork = quilltransport::Network::Create();
  mSession = mNetwork->Connect(spec);
  mSession->AddSessionCloseListener([onClosed](boost::shared_ptr<quilltransport::Session>) {
    onClosed();
    return quilltransport::kTransportErrorNone;
  });
  mClient.reset(new quillmarshal::RPCClient(mSession, quillcore::AsciiToUTF16("quillrpc")));
}

ToolClient::~ToolClient() {
  mClient.reset();
  mSession.reset();
  mNetwork.reset();
}

}  // namespace quillrpc
