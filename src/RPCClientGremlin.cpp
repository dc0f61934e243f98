/*
 * Keeps a client's pending requests and exchanges and ends them on an answer, a deadline, a
 * cancellation or the end of the connection. One mutex guards both tables; whichever step takes an
 * entry out under it settles the call, so steps racing on several threads cannot settle it twice.
 * Steps that run callbacks register a Delivery under that same lock and release the lock before
 * calling back. MarkClosed bars new deliveries and waits for those running on other threads.
 * Incoming messages are parsed and routed by their members to the request, exchange or push path.
 */
#include "RPCClientGremlin.h"

#include "CallMembers.h"
#include "CallRecord.h"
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
#include <chrono>
#include <optional>
#include <utility>

namespace quillmarshal {

using quilltransport::ByteVectorPtr;
using quilltransport::Session;
using quilltransport::TransportError;

// Marks the current thread as running callbacks for as long as the object lives, so that
// MarkClosed can wait for it. It must be made with mRequestMutex held and destroyed with it
// released, since the destructor locks the mutex itself.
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
      // Removes one entry only: a callback that cancels another call nests a second Delivery on
      // the same thread, and the outer one must stay listed.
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

RPCClientGremlin::RPCClientGremlin(boost::shared_ptr<Session> session,
                                   boost::shared_ptr<quilltransport::TaskRunner> runner,
                                   WString name)
    : mSession(std::move(session)),
      mRunner(std::move(runner)),
      mClosed(false),
      mName(std::move(name)) {
  RPCLog::LogClientSessionStart(mName, GetOwnerID(), mSession);
}

// NOLINTNEXTLINE(bugprone-exception-escape): only a broken mutex throws; that ends the process
RPCClientGremlin::~RPCClientGremlin() {
  RPCLog::LogClientSessionStop(mName, GetOwnerID(), mSession);
  TerminateRequests(true);
}

// The entry is stored before the deadline is armed, because ArmDeadline looks it up to note the
// task's ID. The lock is released first, because ArmDeadline takes it again.
void RPCClientGremlin::AddRequest(std::int64_t id, PendingRequest callbacks,
                                  std::optional<std::chrono::milliseconds> deadline,
                                  CallTiming timing) {
  {
    boost::lock_guard<boost::mutex> lock(mRequestMutex);
    mRequests.emplace(id, RequestEntry{std::move(callbacks), 0, timing});
  }
  if (deadline) ArmDeadline(false, id, *deadline);
}

void RPCClientGremlin::AddExchange(std::int64_t xid, ExchangeEntry entry,
                                   std::optional<std::chrono::milliseconds> deadline) {
  {
    boost::lock_guard<boost::mutex> lock(mRequestMutex);
    mExchangeRequests.emplace(xid, std::move(entry));
  }
  if (deadline) ArmDeadline(true, xid, *deadline);
}

bool RPCClientGremlin::DropExchange(std::int64_t xid) {
  ExchangeEntry dropped;  // destroyed after the lock is released
  {
    boost::lock_guard<boost::mutex> lock(mRequestMutex);
    const auto entry = mExchangeRequests.find(xid);
    if (entry == mExchangeRequests.end()) return false;
    dropped = std::move(entry->second);
    mExchangeRequests.erase(entry);
  }
  Disarm(dropped.mDeadlineTask);
  // The exchange counts as failed when an earlier answer was an error, with the latest such code.
  EndTiming(dropped.mTiming, dropped.mLastError.has_value(), dropped.mLastError.value_or(0));
  return true;
}

// Counts the call as begun. A message whose `method` is absent or not a WString is not counted:
// its timing gets no metrics, and EndTiming passes over it.
RPCClientGremlin::CallTiming RPCClientGremlin::BeginTiming(const Variant& message, CallKind kind) {
  CallTiming timing;
  const Variant method = message ? quillcore::GetVariantInObject(message, "method") : Variant();
  const auto* name = method ? boost::any_cast<WString>(method.get()) : nullptr;
  if (name == nullptr) return timing;
  timing.mMetrics = mMetrics.Find(*name, kind);
  timing.mMetrics->Begin();
  timing.mSent = NowOn(mRunner.get());
  return timing;
}

void RPCClientGremlin::EndTiming(const CallTiming& timing, bool failed, std::int32_t code) {
  if (timing.mMetrics == nullptr) return;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::microseconds>(NowOn(mRunner.get()) - timing.mSent);
  // A negative span becomes 0; cast to unsigned it would be a huge latency.
  timing.mMetrics->End(failed, code,
                       elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0);
}

void RPCClientGremlin::TerminateExchange(std::int64_t xid) {
  EndCall(true, xid, kErrorConnectionTerminated, "RPC connection terminated", false);
}

void RPCClientGremlin::SetDefaultDeadline(std::optional<std::chrono::milliseconds> deadline) {
  boost::lock_guard<boost::mutex> lock(mRequestMutex);
  mDefaultDeadline = deadline;
}

std::optional<std::chrono::milliseconds> RPCClientGremlin::GetDefaultDeadline() {
  boost::lock_guard<boost::mutex> lock(mRequestMutex);
  return mDefaultDeadline;
}

// The task is posted before its ID can be stored, so the call may end, or the deadline pass, in
// between. The look at the table afterwards settles that: an entry still there gets the ID,
// otherwise the task is cancelled. Without a task runner no deadline is armed.
void RPCClientGremlin::ArmDeadline(bool exchange, std::int64_t id,
                                   std::chrono::milliseconds deadline) {
  if (!mRunner) return;
  const boost::weak_ptr<RPCClientGremlin> weak(shared_from_this());
  const quilltransport::TaskRunner::DelayedTaskID task =
      mRunner->PostAfter([weak, exchange, id] { Expire(weak, exchange, id); }, deadline);
  if (task == 0) return;
  {
    boost::lock_guard<boost::mutex> lock(mRequestMutex);
    if (exchange) {
      const auto entry = mExchangeRequests.find(id);
      if (entry != mExchangeRequests.end()) {
        entry->second.mDeadlineTask = task;
        return;
      }
    } else {
      const auto entry = mRequests.find(id);
      if (entry != mRequests.end()) {
        entry->second.mDeadlineTask = task;
        return;
      }
    }
  }
  Disarm(task);  // the call ended before its deadline was armed
}

void RPCClientGremlin::Expire(const boost::weak_ptr<RPCClientGremlin>& gremlin, bool exchange,
                              std::int64_t id) {
  if (const boost::shared_ptr<RPCClientGremlin> self = gremlin.lock()) {
    // The server gets no cancellation: the message it was sent already carried the deadline.
    self->EndCall(exchange, id, kErrorDeadlineExceeded, "RPC deadline exceeded", false);
  }
}

// Ends one call with an error, for a deadline, a cancellation or a failed send. Taking the entry
// out under the lock decides the race: the loser finds nothing and returns false, so neither the
// callback nor the cancellation is repeated.
bool RPCClientGremlin::EndCall(bool exchange, std::int64_t id, std::int32_t code,
                               const char* message, bool tellServer) {
  std::optional<Delivery> delivery;  // declared first: ends once the callbacks are destroyed
  RequestTable requests;
  ExchangeTable exchanges;
  {
    boost::lock_guard<boost::mutex> lock(mRequestMutex);
    if (mClosed) return false;
    if (exchange) {
      const auto entry = mExchangeRequests.find(id);
      if (entry == mExchangeRequests.end()) return false;
      exchanges.insert(mExchangeRequests.extract(entry));
    } else {
      const auto entry = mRequests.find(id);
      if (entry == mRequests.end()) return false;
      requests.insert(mRequests.extract(entry));
    }
    // Made in the same locked step as the mClosed test: MarkClosed either sees this delivery and
    // waits, or came first and the call was left alone above.
    delivery.emplace(*this);
  }
  for (const auto& entry : requests) {
    Disarm(entry.second.mDeadlineTask);
    EndTiming(entry.second.mTiming, true, code);
  }
  for (const auto& entry : exchanges) {
    Disarm(entry.second.mDeadlineTask);
    EndTiming(entry.second.mTiming, true, code);
  }
  if (tellServer) SendCancellation(exchange, id);
  Fail(requests, exchanges, code, message);
  return true;
}

// Zero stands for no task. A deadline that fires all the same finds no entry in EndCall.
void RPCClientGremlin::Disarm(quilltransport::TaskRunner::DelayedTaskID task) {
  if (task != 0 && mRunner) mRunner->CancelDelayed(task);
}

void RPCClientGremlin::SendCancellation(bool exchange, std::int64_t id) {
  SendMessage(CancellationText(exchange, id), 0, mSession);
}

// Must run without mRequestMutex, since a callback may send or cancel calls on this client, and
// under a live Delivery, so that MarkClosed waits for it. An empty callback is skipped.
void RPCClientGremlin::Fail(const RequestTable& requests, const ExchangeTable& exchanges,
                            std::int32_t code, const char* message) {
  const WString text = quillcore::AsciiToUTF16(message);
  for (const auto& entry : requests) {
    const RPCClient::ErrorCallback& onError = entry.second.mCallbacks.second;
    if (onError) onError(code, text);
  }
  for (const auto& entry : exchanges) {
    const RPCClient::ExchangeErrorCallback& onError = entry.second.mCallbacks.second;
    if (onError) onError(entry.first, code, text);
  }
}

bool RPCClientGremlin::SendMessage(const WString& text, std::int64_t id,
                                   const boost::shared_ptr<Session>& session) {
  RPCLog::LogRequest(mName, GetOwnerID(), session, id, text);
  return TransmitText(session, text);
}

// Ends the exchange quietly: no callback is told, and the server hears of it only when this call
// took the entry out, so a second one just returns false.
bool RPCClientGremlin::CompleteRequestEx(std::int64_t xid) {
  if (!DropExchange(xid)) return false;
  SendCancellation(true, xid);
  return true;
}

// Takes tracked and untracked exchanges alike. The swap empties the table in one step, so the
// sends below run without the lock, and a late answer finds no entry.
bool RPCClientGremlin::CompleteAllRequestEx() {
  ExchangeTable completed;
  {
    boost::lock_guard<boost::mutex> lock(mRequestMutex);
    completed.swap(mExchangeRequests);
  }
  for (const auto& entry : completed) {
    Disarm(entry.second.mDeadlineTask);
    EndTiming(entry.second.mTiming, entry.second.mLastError.has_value(),
              entry.second.mLastError.value_or(0));
    SendCancellation(true, entry.first);
  }
  return !completed.empty();
}

bool RPCClientGremlin::CancelRequest(std::int64_t id) {
  return EndCall(false, id, kErrorRequestCancelled, "Request cancelled", true);
}

bool RPCClientGremlin::CancelRequestEx(std::int64_t xid) {
  return EndCall(true, xid, kErrorRequestCancelled, "Request cancelled", true);
}

// Takes out all pending requests and, when `tracked` is set, the exchanges whose mTracked is set.
// Other exchanges stay in the table: with `false`, as ClearRequest posts it, no exchange is
// touched.
void RPCClientGremlin::TerminateRequests(bool tracked) {
  std::optional<Delivery> delivery;  // declared first: ends once the callbacks are destroyed
  RequestTable requests;
  ExchangeTable exchanges;
  {
    boost::lock_guard<boost::mutex> lock(mRequestMutex);
    requests.swap(mRequests);
    if (tracked) {
      for (auto entry = mExchangeRequests.begin(); entry != mExchangeRequests.end();) {
        if (entry->second.mTracked) {
          exchanges.insert(mExchangeRequests.extract(entry++));
        } else {
          ++entry;
        }
      }
    }
    if (!mClosed && (!requests.empty() || !exchanges.empty())) delivery.emplace(*this);
  }
  // Also done when closed, so that these calls do not stay counted as in flight.
  for (const auto& entry : requests) {
    Disarm(entry.second.mDeadlineTask);
    EndTiming(entry.second.mTiming, true, kErrorConnectionTerminated);
  }
  for (const auto& entry : exchanges) {
    Disarm(entry.second.mDeadlineTask);
    EndTiming(entry.second.mTiming, true, kErrorConnectionTerminated);
  }
  if (!delivery) return;  // closed: the callbacks go with the tables, none is called
  Fail(requests, exchanges, kErrorConnectionTerminated, "RPC connection terminated");
}

// On return no other thread is in a request's or exchange's callback, nor will one start.
// Deliveries of the calling thread are not waited for: a client destroyed from its own callback
// would otherwise wait for itself forever.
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
  // Untracked exchanges stay pending even when the session ends.
  self->TerminateRequests(true);
  return quilltransport::kTransportErrorNone;
}

// The first member found decides: a message with both `id` and `xid` is taken as a request's
// answer.
TransportError RPCClientGremlin::OnMessageReceived(const boost::shared_ptr<Session>& session,
                                                   const ByteVectorPtr& bytes) {
  const MessageText text = MessageText::Of(bytes);
  const Variant message = ParseJSON(text.begin(), text.end());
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
  // The text is converted only when the log is on; -1 stands for a message without an ID.
  if (RPCLog::IsOn()) RPCLog::LogResponse(mName, GetOwnerID(), session, -1, text.ToWString());
  return quilltransport::kTransportErrorNotRecognised;
}

TransportError RPCClientGremlin::HandleResponse(const boost::shared_ptr<Session>& session,
                                                const Variant& message, const MessageText& text) {
  const std::int64_t id = GetIntegerMember(message, "id");
  if (RPCLog::IsOn()) RPCLog::LogResponse(mName, GetOwnerID(), session, id, text.ToWString());
  // A pending answer is read before its entry is taken: a malformed one raises here and leaves
  // the request pending, so it still ends once, by a later answer or by termination. An answer
  // that matches nothing is not read at all.
  if (!IsPending(id)) return quilltransport::kTransportErrorNone;
  const AnswerContent content = ReadAnswerContent(message);
  std::optional<Delivery> delivery;  // declared first: ends once the callbacks are destroyed
  RequestEntry answered;
  {
    boost::lock_guard<boost::mutex> lock(mRequestMutex);
    const auto found = mRequests.find(id);
    // Looked up again, because the call may have ended while the answer was read without the lock.
    if (found != mRequests.end() && !mClosed) {
      answered = std::move(found->second);
      mRequests.erase(found);
      delivery.emplace(*this);
    }
  }
  Disarm(answered.mDeadlineTask);
  if (delivery) EndTiming(answered.mTiming, !content.mIsResult, content.mCode);
  const PendingRequest& callbacks = answered.mCallbacks;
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

// Handles one of possibly many answers to an exchange: the callbacks are copied and the entry
// stays until the end marker takes it out.
TransportError RPCClientGremlin::HandleExchangeResponse(const boost::shared_ptr<Session>& session,
                                                        const Variant& message,
                                                        const MessageText& text) {
  const std::int64_t xid = GetIntegerMember(message, "xid");
  if (RPCLog::IsOn()) RPCLog::LogResponse(mName, GetOwnerID(), session, xid, text.ToWString());
  std::optional<Delivery> delivery;  // declared first: ends once the callbacks are destroyed
  ExchangeEntry exchange;
  {
    boost::lock_guard<boost::mutex> lock(mRequestMutex);
    const auto entry = mExchangeRequests.find(xid);
    if (entry != mExchangeRequests.end() && !mClosed) {
      exchange = entry->second;
      delivery.emplace(*this);
    }
  }
  if (!delivery) return quilltransport::kTransportErrorNone;
  // The entry stays in place until the answer is read, so a malformed one leaves it pending.
  const AnswerContent content = ReadAnswerContent(message);
  // Kept for DropExchange, which reports the code when the exchange ends. The entry is looked up
  // anew, as it may have gone while the answer was read.
  if (!content.mIsResult && content.mCode != kErrorExchangeEnded) {
    boost::lock_guard<boost::mutex> lock(mRequestMutex);
    const auto entry = mExchangeRequests.find(xid);
    if (entry != mExchangeRequests.end()) entry->second.mLastError = content.mCode;
  }
  if (!content.mIsResult && content.mCode == kErrorExchangeEnded) {
    // The end marker: the exchange is over, for whichever step takes it out first.
    if (!DropExchange(xid)) return quilltransport::kTransportErrorNone;
    // A tracked exchange hears of its end through mOnEnd and not its error callback; an untracked
    // one falls through and gets the marker as an error.
    if (exchange.mTracked) {
      if (exchange.mOnEnd) exchange.mOnEnd(xid);
      return quilltransport::kTransportErrorNone;
    }
  }
  if (!DeliverTypedError(message, content, exchange.mCallbacks.second)) {
    DeliverExchangeAnswer(xid, content, exchange.mCallbacks);
  }
  return quilltransport::kTransportErrorNone;
}

// The address tells apart only gremlins that live at the same time.
std::int64_t RPCClientGremlin::GetOwnerID() const {
  return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(this));
}

}  // namespace quillmarshal
