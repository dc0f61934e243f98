/*
 * Sends typed calls through an RPCClient: a method name and its parameters become one message
 * tree, and the handlers of a TypedCall become the client's callbacks. A request and a
 * subscription both wrap their error handler in a TypedErrorCallback; a subscription also puts a
 * shared DeliveryGate in front of every callback. What an end or error handler throws ends in
 * TraceCallbackFailure rather than in the client's thread.
 */
#include <quillmarshal/TypedClient.h>

#include "CurrentExceptionText.h"
#include "DeliveryGate.h"
#include "TypedErrorCallback.h"

#include <quillmarshal/ErrorCodes.h>

#include <quillcore/Serialization.h>
#include <quillcore/Threads.h>
#include <quillcore/Trace.h>

#include <boost/any.hpp>
#include <boost/make_shared.hpp>

#include <exception>
#include <utility>

namespace quillmarshal {
namespace detail {

namespace {

constexpr const char* kTraceChannel = "quillmarshal";
constexpr int kTraceLevel = 0;

// {"method": method, "params": params}; throws ConversionError when `method` is not UTF-8.
Variant MakeMessage(const std::string& method, Array params) {
  Object members;
  members.emplace(quillcore::AsciiToUTF16("method"), ToTree(method, TreePath("method")));
  // The array is moved into the tree, so large parameters are not copied.
  members.emplace(quillcore::AsciiToUTF16("params"),
                  boost::make_shared<boost::any>(std::move(params)));
  return boost::make_shared<boost::any>(std::move(members));
}

}  // namespace

// A method name that is not UTF-8 throws from MakeMessage before the client is called.
// TypedErrorCallback gets no local-end handler here, so error answers and the ends the client
// reports itself both reach mOnError.
std::int64_t SendTypedRequest(RPCClient& client, const CallOptions& options,
                              const std::string& method, TypedCall call) {
  return client.SendRequest(MakeMessage(method, std::move(call.mParams)), std::move(call.mOnResult),
                            TypedErrorCallback(std::move(call.mOnError), method), options);
}

Subscription StartSubscription(RPCClient& client, const CallOptions& options,
                               const std::string& method, TypedCall call) {
  // The gate is shared by the callbacks and the Subscription, so it lives until the last of them
  // is gone. Each callback takes a pass first and delivers nothing when the pass tests false.
  const auto gate = std::make_shared<DeliveryGate>();
  // Error answers leave the subscription as it is; the ends the client reports are its last
  // callback.
  const auto onError = std::make_shared<const ErrorHandler>(std::move(call.mOnError));
  // The first handler takes error answers with an ordinary pass, the second takes the client's own
  // ends with a kLast pass. Both call the same onError, which is why it is held by a shared
  // pointer.
  const TypedErrorCallback reportError(
      [gate, onError](const RPCError& error) {
        const DeliveryGate::Pass pass(*gate);
        if (pass) (*onError)(error);
      },
      method,
      [gate, onError](const RPCError& error) {
        const DeliveryGate::Pass pass(*gate, DeliveryGate::Pass::kLast);
        if (pass) (*onError)(error);
      });
  const RPCClient::ExchangeResultCallback deliverItem = [gate, onItem = std::move(call.mOnResult)](
                                                            std::int64_t, const Variant& item) {
    const DeliveryGate::Pass pass(*gate);
    if (pass) onItem(item);
  };
  const RPCClient::ExchangeEndCallback deliverEnd = [gate, onEnd = std::move(call.mOnEnd),
                                                     method](std::int64_t) {
    // The kLast pass is taken before onEnd is tested, so the gate sees the end even when the
    // application gave no end handler.
    const DeliveryGate::Pass pass(*gate, DeliveryGate::Pass::kLast);
    if (!pass || !onEnd) return;
    try {
      onEnd();
    } catch (...) {
      TraceCallbackFailure(method, "end");
    }
  };
  // The callbacks are complete before this call because they may run before it returns. A
  // conversion error leaves here with nothing sent.
  const std::int64_t xid = client.SendRequestEx(MakeMessage(method, std::move(call.mParams)),
                                                deliverItem, reportError, deliverEnd, options);
  // Not sent: the client has ended the exchange already, and told onError.
  return xid != 0 ? SubscriptionAccess::Make(client, xid, gate) : Subscription();
}

void SendTypedNotification(RPCClient& client, const std::string& method, Array params) {
  client.SendNotification(MakeMessage(method, std::move(params)));
}

// Call this from a catch block: the failure's text comes from the exception being handled. If
// onError throws in turn, that newer exception is the current one in the inner handler, and it is
// the one traced.
void ReportResultFailure(const ErrorHandler& onError, const std::string& method) noexcept {
  try {
    onError(RPCError(kErrorInvalidParams, CurrentExceptionText()));
  } catch (...) {
    TraceCallbackFailure(method, "error");
  }
}

// Also for use inside a catch block only. `callback` is the word put in the line, as in "the end
// callback of the typed call 'm' threw: ...". Building the strings can itself throw, so all of it
// sits inside the try; an exception leaving a noexcept function would end the process.
void TraceCallbackFailure(const std::string& method, const char* callback) noexcept {
  try {
    const std::string text = CurrentExceptionText();
    if (!quillcore::TraceEnabled(kTraceChannel, kTraceLevel, true)) return;
    quillcore::Trace("<" + std::to_string(quillcore::GetCurrentThreadID()) + "> <" + kTraceChannel +
                     "> <" + std::to_string(kTraceLevel) + "> the " + callback +
                     " callback of the typed call '" + method + "' threw: " + text + "\r\n");
  } catch (...) {
    // Tracing is best effort: nothing may leave a transport thread from here.
  }
}

}  // namespace detail
}  // namespace quillmarshal
