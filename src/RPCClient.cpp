#include <quillmarshal/RPCClient.h>

#include "CallMembers.h"
#include "ClientRegistry.h"
#include "RPCClientGremlin.h"
#include "RequestID.h"
#include "ValueReading.h"

#include <quillcore/Serialization.h>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <utility>

namespace quillmarshal {

using quilltransport::ByteVectorPtr;
using quilltransport::Session;
using quilltransport::TransportError;

namespace {

// A posted task: holds the inner object alive until it has run.
quilltransport::Task TerminateTask(const boost::shared_ptr<RPCClientGremlin>& gremlin) {
  return [gremlin]() { gremlin->TerminateRequests(false); };
}

// Sets the member `key` of the caller's Object (the tree is shared with the caller).
void AddID(const Variant& message, const char* key, std::int64_t id) {
  if (message) quillcore::AddToObject(*message, key, boost::any(id));
}

// The deadline of a call sent with `options`.
std::optional<std::chrono::milliseconds> DeadlineOf(RPCClientGremlin& gremlin,
                                                    const CallOptions& options) {
  return options.mDeadline ? options.mDeadline : gremlin.GetDefaultDeadline();
}

// Adds a fresh "xid" (and "rpc.timeout") to `message`, stores `entry` and sends; the xid, or 0
// when the transport did not take the message.
std::int64_t SendExchange(RPCClientGremlin& gremlin, const Variant& message,
                          RPCClientGremlin::ExchangeEntry entry, const CallOptions& options) {
  const std::int64_t xid = NextRequestID();
  AddID(message, "xid", xid);
  const std::optional<std::chrono::milliseconds> deadline = DeadlineOf(gremlin, options);
  if (deadline) AddTimeout(message, *deadline);
  const WString text = quillcore::GetJSONString(message);
  entry.mTiming = gremlin.BeginTiming(message, CallKind::kExchange);
  gremlin.AddExchange(xid, std::move(entry), deadline);
  return gremlin.SendMessage(text, xid, gremlin.GetSession()) ? xid : 0;
}

}  // namespace

RPCClient::RPCClient(boost::shared_ptr<Session> session, WString name)
    : mSession(std::move(session)), mName(std::move(name)) {
  if (mSession) {
    mTransporter = mSession->GetTransporter();
    if (mTransporter) mTaskRunner = mTransporter->GetTaskRunner();
  }
  mGremlin = boost::make_shared<RPCClientGremlin>(mSession, mTaskRunner, mName);
  if (mSession) {
    const boost::weak_ptr<RPCClientGremlin> weak(mGremlin);
    mMessageListenerID =
        mSession->AddRequestListener([weak](const boost::shared_ptr<Session>& from,
                                            const ByteVectorPtr& bytes) -> TransportError {
          return RPCClientGremlin::StaticOnMessageReceived(weak, from, bytes);
        });
    mSessionCloseListenerID = mSession->AddSessionCloseListener(
        [weak](const boost::shared_ptr<Session>& from) -> TransportError {
          return RPCClientGremlin::StaticOnSessionEnd(weak, from);
        });
  }
  if (mGremlin && mTaskRunner) ClientRegistry::Insert(mGremlin, mTaskRunner);
}

RPCClient::~RPCClient() {
  if (mSession) {
    mSession->RemoveListener(mMessageListenerID);
    mSession->RemoveListener(mSessionCloseListenerID);
    mSession.reset();
  }
  if (mGremlin) {
    // Only a client with a task runner was registered; the others never touch the registry,
    // which may already be gone when a client outlives it at process exit.
    if (mTaskRunner) ClientRegistry::Erase(mGremlin);
    mGremlin->TerminateRequests(true);
    mGremlin->MarkClosed();
    mGremlin.reset();
  }
}

const WString& RPCClient::GetName() const { return mName; }

std::int64_t RPCClient::GetID() const {
  return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(this));
}

boost::shared_ptr<Session> RPCClient::GetSession() const { return mSession; }

boost::shared_ptr<quilltransport::Transporter> RPCClient::GetTransporter() const {
  return mTransporter;
}

// The interface takes messages by value: a caller may pass a temporary tree. The text is
// written before the entry is stored: a tree that cannot be written raises to the caller and
// leaves no entry behind. The entry is still stored before the text goes out, so an answer
// always finds it.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void RPCClient::SendRequest(Variant message, ResultCallback onResult, ErrorCallback onError) {
  SendRequest(std::move(message), std::move(onResult), std::move(onError), CallOptions());
}

// NOLINTNEXTLINE(performance-unnecessary-value-param)
std::int64_t RPCClient::SendRequest(Variant message, ResultCallback onResult, ErrorCallback onError,
                                    const CallOptions& options) {
  if (!mGremlin) return 0;
  const std::int64_t id = NextRequestID();
  AddID(message, "id", id);
  const std::optional<std::chrono::milliseconds> deadline = DeadlineOf(*mGremlin, options);
  if (deadline) AddTimeout(message, *deadline);
  const WString text = quillcore::GetJSONString(message);
  mGremlin->AddRequest(id, PendingRequest(std::move(onResult), std::move(onError)), deadline,
                       mGremlin->BeginTiming(message, CallKind::kRequest));
  mGremlin->SendMessage(text, id, mGremlin->GetSession());
  if (mTaskRunner && (!mSession || mSession->IsDisconnected())) ClearRequest();
  return id;
}

// NOLINTNEXTLINE(performance-unnecessary-value-param)
std::int64_t RPCClient::SendRequestEx(Variant message, ExchangeResultCallback onResult,
                                      ExchangeErrorCallback onError) {
  if (!mGremlin) return 0;
  RPCClientGremlin::ExchangeEntry entry;
  entry.mCallbacks = PendingExchange(std::move(onResult), std::move(onError));
  return SendExchange(*mGremlin, message, std::move(entry), CallOptions());
}

// NOLINTNEXTLINE(performance-unnecessary-value-param)
std::int64_t RPCClient::SendRequestEx(Variant message, ExchangeResultCallback onResult,
                                      ExchangeErrorCallback onError, ExchangeEndCallback onEnd,
                                      const CallOptions& options) {
  if (!mGremlin) return 0;
  RPCClientGremlin::ExchangeEntry entry;
  entry.mCallbacks = PendingExchange(std::move(onResult), std::move(onError));
  entry.mOnEnd = std::move(onEnd);
  entry.mTracked = true;
  const std::int64_t xid = SendExchange(*mGremlin, message, std::move(entry), options);
  // Not sent: the exchange ends as the connection's end would end it, unless the session's
  // close or the deadline ended it first on another thread.
  if (xid == 0) mGremlin->TerminateExchange(GetIntegerMember(message, "xid"));
  return xid;
}

// NOLINTNEXTLINE(performance-unnecessary-value-param)
void RPCClient::SendNotification(Variant message) {
  if (mGremlin) mGremlin->SendMessage(quillcore::GetJSONString(message), 0, mGremlin->GetSession());
}

bool RPCClient::CompleteRequestEx(std::int64_t xid) {
  return mGremlin && mGremlin->CompleteRequestEx(xid);
}

bool RPCClient::CompleteAllRequestEx() { return mGremlin && mGremlin->CompleteAllRequestEx(); }

bool RPCClient::CancelRequest(std::int64_t id) { return mGremlin && mGremlin->CancelRequest(id); }

bool RPCClient::CancelRequestEx(std::int64_t xid) {
  return mGremlin && mGremlin->CancelRequestEx(xid);
}

void RPCClient::SetDefaultDeadline(std::optional<std::chrono::milliseconds> deadline) {
  if (mGremlin) mGremlin->SetDefaultDeadline(deadline);
}

std::optional<std::chrono::milliseconds> RPCClient::GetDefaultDeadline() const {
  return mGremlin ? mGremlin->GetDefaultDeadline() : std::nullopt;
}

MetricsSnapshot RPCClient::GetMetrics() const {
  return mGremlin ? mGremlin->GetMetrics() : MetricsSnapshot();
}

void RPCClient::ClearRequest() {
  if (mTaskRunner && mGremlin) mTaskRunner->Post(TerminateTask(mGremlin), 0);
}

void RPCClient::ClearRequestsFromAllClients() {
  const ClientRegistry::Clients clients = ClientRegistry::Copy();
  for (const auto& entry : clients) entry.second->Post(TerminateTask(entry.first), 0);
}

}  // namespace quillmarshal
