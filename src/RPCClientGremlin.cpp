#include "RPCClientGremlin.h"

#include "DispatchMessage.h"
#include "JSONReader.h"
#include "RPCLog.h"
#include "TypedErrorCallback.h"
#include "ValueReading.h"
#include "WireFormat.h"

#include <quillmarshal/ErrorCodes.h>

#include <quillcore/Serialization.h>
#include <quillcore/Threads.h>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/locks.hpp>

#include <algorithm>
#include <optional>
#include <utility>

namespace quillmarshal {

using quilltransport::ByteVectorPtr;
using quilltransport::Session;
using quilltransport::TransportError;

class RPCClientGremlin::Delivery {
 public:
  // Runs under mRequestMutex, in the same step that takes the callbacks out.
  explicit Delivery(RPCClientGremlin& gremlin)
      : mGremlin(gremlin), mThread(quillcore::GetCurrentThreadID()) {
    mGremlin.mDeliveringThreads.push_back(mThread);
  }
  // NOLINTNEXTLINE(bugprone-exception-escape): only a broken mutex throws; that ends the process
  ~Delivery() {
    {
      boost::lock_guard<boost::mutex> lock(mGremlin.mRequestMutex);
      std::vector<std::uint32_t>& threads = mGremlin.mDeliveringThreads;
      threads.erase(std::find(threads.begin(), threads.end(), mThread));
    }
    mGremlin.mDeliveriesEnded.notify_all();
  }

  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

 private:
  RPCClientGremlin& mGremlin;
  const std::uint32_t mThread;
};

RPCClientGremlin::RPCClientGremlin(boost::shared_ptr<Session> session, WString name)
    : mSession(std::move(session)), mClosed(false), mName(std::move(name)) {
  RPCLog::LogClientSessionStart(mName, GetOwnerID(), mSession);
}

// NOLINTNEXTLINE(bugprone-exception-escape): only a broken mutex throws; that ends the process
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

bool RPCClientGremlin::SendMessage(const WString& text, std::int64_t id,
                                   const boost::shared_ptr<Session>& session) {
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
  std::optional<Delivery> delivery;  // declared first: ends once the callbacks are destroyed
  RequestTable terminated;
  {
    boost::lock_guard<boost::mutex> lock(mRequestMutex);
    terminated.swap(mRequests);
    if (!mClosed && !terminated.empty()) delivery.emplace(*this);
  }
  if (!delivery) return;  // closed: the callbacks go with the table, none is called
  for (const auto& entry : terminated) {
    const RPCClient::ErrorCallback& onError = entry.second.second;
    if (onError) {
      onError(kErrorConnectionTerminated, quillcore::AsciiToUTF16("RPC connection terminated"));
    }
  }
}

void RPCClientGremlin::MarkClosed() {
  const std::uint32_t self = quillcore::GetCurrentThreadID();
  boost::unique_lock<boost::mutex> lock(mRequestMutex);
  mClosed = true;
  // No delivery starts from now on; wait for those of other threads that started before.
  mDeliveriesEnded.wait(lock, [&] {
    return std::all_of(mDeliveringThreads.begin(), mDeliveringThreads.end(),
                       [self](std::uint32_t thread) { return thread == self; });
  });
}

TransportError RPCClientGremlin::StaticOnMessageReceived(
    const boost::weak_ptr<RPCClientGremlin>& gremlin, const boost::shared_ptr<Session>& session,
    const ByteVectorPtr& bytes) {
  const boost::shared_ptr<RPCClientGremlin> self = gremlin.lock();
  if (!self) return quilltransport::kTransportErrorTargetGone;
  return self->OnMessageReceived(session, bytes);
}

TransportError RPCClientGremlin::StaticOnSessionEnd(
    const boost::weak_ptr<RPCClientGremlin>& gremlin, const boost::shared_ptr<Session>& session) {
  (void)session;
  const boost::shared_ptr<RPCClientGremlin> self = gremlin.lock();
  if (!self) return quilltransport::kTransportErrorTargetGone;
  self->TerminateRequests();
  return quilltransport::kTransportErrorNone;
}

TransportError RPCClientGremlin::OnMessageReceived(const boost::shared_ptr<Session>& session,
                                                   const ByteVectorPtr& bytes) {
  const WString text = bytes ? ReceivedText(*bytes) : WString();
  const Variant message = ParseJSON(text.cbegin(), text.cend());
  if (quillcore::ObjectHasProperty(message, "id")) {
    return HandleResponse(session, message, text);
  }
  if (quillcore::ObjectHasProperty(message, "xid")) {
    return HandleExchangeResponse(session, message, text);
  }
  if (quillcore::ObjectHasProperty(message, "push")) {
    DispatchNotification(session, mName, GetOwnerID(), text, message);
    return quilltransport::kTransportErrorNone;
  }
  RPCLog::LogResponse(mName, GetOwnerID(), session, -1, text);
  return quilltransport::kTransportErrorNotRecognised;
}

TransportError RPCClientGremlin::HandleResponse(const boost::shared_ptr<Session>& session,
                                                const Variant& message, const WString& text) {
  const std::int64_t id = GetIntegerMember(message, "id");
  RPCLog::LogResponse(mName, GetOwnerID(), session, id, text);
  // A pending answer is read before its entry is taken: a malformed one raises here and leaves
  // the request pending, so it still ends once, by a later answer or by termination. An answer
  // that matches nothing is not read at all.
  if (!IsPending(id)) return quilltransport::kTransportErrorNone;
  const AnswerContent content = ReadAnswerContent(message);
  std::optional<Delivery> delivery;  // declared first: ends once the callbacks are destroyed
  PendingRequest callbacks;
  {
    boost::lock_guard<boost::mutex> lock(mRequestMutex);
    const auto found = mRequests.find(id);
    if (found != mRequests.end() && !mClosed) {
      callbacks = std::move(found->second);
      mRequests.erase(found);
      delivery.emplace(*this);
    }
  }
  // A typed call's error callback takes the members of an error apart; any other, the joined text.
  if (delivery && !DeliverTypedError(message, content, callbacks.second)) {
    DeliverAnswer(content, callbacks);
  }
  return quilltransport::kTransportErrorNone;
}

bool RPCClientGremlin::IsPending(std::int64_t id) {
  boost::lock_guard<boost::mutex> lock(mRequestMutex);
  return !mClosed && mRequests.count(id) != 0;
}

TransportError RPCClientGremlin::HandleExchangeResponse(const boost::shared_ptr<Session>& session,
                                                        const Variant& message,
                                                        const WString& text) {
  const std::int64_t xid = GetIntegerMember(message, "xid");
  RPCLog::LogResponse(mName, GetOwnerID(), session, xid, text);
  std::optional<Delivery> delivery;  // declared first: ends once the callbacks are destroyed
  PendingExchange callbacks;
  {
    boost::lock_guard<boost::mutex> lock(mRequestMutex);
    const auto entry = mExchangeRequests.find(xid);
    if (entry != mExchangeRequests.end() && !mClosed) {
      callbacks = entry->second;
      delivery.emplace(*this);
    }
  }
  // The entry stays in place whatever the answer holds, so a malformed one leaves it pending.
  if (delivery) {
    const AnswerContent content = ReadAnswerContent(message);
    if (!DeliverTypedError(message, content, callbacks.second)) {
      DeliverExchangeAnswer(xid, content, callbacks);
    }
  }
  return quilltransport::kTransportErrorNone;
}

std::int64_t RPCClientGremlin::GetOwnerID() const {
  return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(this));
}

}  // namespace quillmarshal
