#include "RPCClientGremlin.h"

#include "DispatchMessage.h"
#include "JSONReader.h"
#include "RPCLog.h"
#include "ValueReading.h"
#include "WireFormat.h"

#include <quillmarshal/ErrorCodes.h>

#include <quillcore/Serialization.h>

#include <boost/thread/lock_guard.hpp>

#include <utility>

namespace quillmarshal {

using quilltransport::ByteVectorPtr;
using quilltransport::Session;
using quilltransport::TransportError;

RPCClientGremlin::RPCClientGremlin(boost::shared_ptr<Session> session, WString name)
    : mSession(std::move(session)), mClosed(false), mName(std::move(name)) {
  RPCLog::LogClientSessionStart(mName, GetOwnerID(), mSession);
}

RPCClientGremlin::~RPCClientGremlin() {
  RPCLog::LogClientSessionStop(mName, GetOwnerID(), mSession);
  TerminateRequests();
}

void RPCClientGremlin::AddRequest(std::int64_t id, PendingRequest callbacks) {
  boost::lock_guard<boost::mutex> lock(mRequestMutex);
  mRequests.emplace(id, std::move(callbacks));
}

void RPCClientGremlin::AddExchange(std::int64_t xid, PendingExchange callbacks) {
  boost::lock_guard<boost::mutex> lock(mRequestMutex);
  mExchangeRequests.emplace(xid, std::move(callbacks));
}

bool RPCClientGremlin::SendMessage(Variant message, std::int64_t id,
                                   boost::shared_ptr<Session> session) {
  const WString text = quillcore::GetJSONString(message);
  RPCLog::LogRequest(mName, GetOwnerID(), session, id, text);
  return TransmitText(session, text);
}

bool RPCClientGremlin::CompleteRequestEx(std::int64_t xid) {
  PendingExchange completed;  // destroyed after the lock is released
  boost::lock_guard<boost::mutex> lock(mRequestMutex);
  const auto entry = mExchangeRequests.find(xid);
  if (entry == mExchangeRequests.end()) return false;
  completed = std::move(entry->second);
  mExchangeRequests.erase(entry);
  return true;
}

bool RPCClientGremlin::CompleteAllRequestEx() {
  ExchangeTable completed;  // destroyed after the lock is released
  boost::lock_guard<boost::mutex> lock(mRequestMutex);
  completed.swap(mExchangeRequests);
  return !completed.empty();
}

void RPCClientGremlin::TerminateRequests() {
  RequestTable terminated;
  bool closed;
  {
    boost::lock_guard<boost::mutex> lock(mRequestMutex);
    closed = mClosed;
    terminated.swap(mRequests);
  }
  if (closed) return;  // dropped: the callbacks go with the table, none is called
  for (const auto& entry : terminated) {
    const RPCClient::ErrorCallback& onError = entry.second.second;
    if (onError) {
      onError(kErrorConnectionTerminated, quillcore::AsciiToUTF16("RPC connection terminated"));
    }
  }
}

void RPCClientGremlin::MarkClosed() {
  boost::lock_guard<boost::mutex> lock(mRequestMutex);
  mClosed = true;
}

TransportError RPCClientGremlin::StaticOnMessageReceived(boost::weak_ptr<RPCClientGremlin> gremlin,
                                                         boost::shared_ptr<Session> session,
                                                         ByteVectorPtr bytes) {
  const boost::shared_ptr<RPCClientGremlin> self = gremlin.lock();
  if (!self) return quilltransport::kTransportErrorTargetGone;
  return self->OnMessageReceived(std::move(session), std::move(bytes));
}

TransportError RPCClientGremlin::StaticOnSessionEnd(boost::weak_ptr<RPCClientGremlin> gremlin,
                                                    boost::shared_ptr<Session> session) {
  (void)session;
  const boost::shared_ptr<RPCClientGremlin> self = gremlin.lock();
  if (!self) return quilltransport::kTransportErrorTargetGone;
  self->TerminateRequests();
  return quilltransport::kTransportErrorNone;
}

TransportError RPCClientGremlin::OnMessageReceived(boost::shared_ptr<Session> session,
                                                   ByteVectorPtr bytes) {
  const WString text = bytes ? ReceivedText(*bytes) : WString();
  const Variant message = ParseJSON(text.cbegin(), text.cend());
  if (quillcore::ObjectHasProperty(message, "id")) {
    return HandleResponse(std::move(session), message, text);
  }
  if (quillcore::ObjectHasProperty(message, "xid")) {
    return HandleExchangeResponse(std::move(session), message, text);
  }
  if (quillcore::ObjectHasProperty(message, "push")) {
    DispatchNotification(std::move(session), mName, GetOwnerID(), text, message);
    return quilltransport::kTransportErrorNone;
  }
  RPCLog::LogResponse(mName, GetOwnerID(), session, -1, text);
  return quilltransport::kTransportErrorNotRecognised;
}

TransportError RPCClientGremlin::HandleResponse(boost::shared_ptr<Session> session, Variant message,
                                                WString text) {
  const std::int64_t id = GetIntegerMember(message, "id");
  RPCLog::LogResponse(mName, GetOwnerID(), session, id, text);
  // A pending answer is read before its entry is taken: a malformed one raises here and leaves
  // the request pending, so it still ends once, by a later answer or by termination. An answer
  // that matches nothing is not read at all.
  if (!IsPending(id)) return quilltransport::kTransportErrorNone;
  const AnswerContent content = ReadAnswerContent(message);
  PendingRequest callbacks;
  bool taken = false;
  {
    boost::lock_guard<boost::mutex> lock(mRequestMutex);
    const auto found = mRequests.find(id);
    if (found != mRequests.end() && !mClosed) {
      callbacks = std::move(found->second);
      mRequests.erase(found);
      taken = true;
    }
  }
  if (taken) DeliverAnswer(content, callbacks);
  return quilltransport::kTransportErrorNone;
}

bool RPCClientGremlin::IsPending(std::int64_t id) {
  boost::lock_guard<boost::mutex> lock(mRequestMutex);
  return !mClosed && mRequests.count(id) != 0;
}

TransportError RPCClientGremlin::HandleExchangeResponse(boost::shared_ptr<Session> session,
                                                        Variant message, WString text) {
  const std::int64_t xid = GetIntegerMember(message, "xid");
  RPCLog::LogResponse(mName, GetOwnerID(), session, xid, text);
  PendingExchange callbacks;
  bool found = false;
  {
    boost::lock_guard<boost::mutex> lock(mRequestMutex);
    const auto entry = mExchangeRequests.find(xid);
    if (entry != mExchangeRequests.end() && !mClosed) {
      callbacks = entry->second;
      found = true;
    }
  }
  // The entry stays in place whatever the answer holds, so a malformed one leaves it pending.
  if (found) DeliverExchangeAnswer(xid, ReadAnswerContent(message), callbacks);
  return quilltransport::kTransportErrorNone;
}

std::int64_t RPCClientGremlin::GetOwnerID() const {
  return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(this));
}

}  // namespace quillmarshal
