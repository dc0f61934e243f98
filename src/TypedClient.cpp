#include <quillmarshal/TypedClient.h>

#include "DeliveryGate.h"
#include "TypedErrorCallback.h"
#include "ValueReading.h"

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
  members.emplace(quillcore::AsciiToUTF16("params"),
                  boost::make_shared<boost::any>(std::move(params)));
  return boost::make_shared<boost::any>(std::move(members));
}

// The what() of the exception being handled.
std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "an exception that is no std::exception";
  }
}

}  // namespace

void SendTypedRequest(RPCClient& client, const std::string& method, Array params,
                      ResultHandler onResult, ErrorHandler onError) {
  client.SendRequest(MakeMessage(method, std::move(params)), std::move(onResult),
                     TypedErrorCallback(std::move(onError), method));
}

Subscription StartSubscription(RPCClient& client, const std::string& method, Array params,
                               ResultHandler onItem, ErrorHandler onError) {
  const Variant message = MakeMessage(method, std::move(params));
  const auto gate = std::make_shared<DeliveryGate>();
  const TypedErrorCallback reportError(
      [gate, onError = std::move(onError)](const RPCError& error) {
        const DeliveryGate::Pass pass(*gate);
        if (pass) onError(error);
      },
      method);
  const RPCClient::ExchangeResultCallback deliverItem = [gate, onItem = std::move(onItem)](
                                                            std::int64_t, const Variant& item) {
    const DeliveryGate::Pass pass(*gate);
    if (pass) onItem(item);
  };
  const std::int64_t xid = client.SendRequestEx(message, deliverItem, reportError);
  if (xid != 0) return SubscriptionAccess::Make(client, xid, gate);
  // Not sent: the client keeps the exchange, under the id it added to the message, until it is
  // completed.
  client.CompleteRequestEx(GetIntegerMember(message, "xid"));
  reportError(kErrorConnectionTerminated, quillcore::AsciiToUTF16("RPC connection terminated"));
  return Subscription();
}

void SendTypedNotification(RPCClient& client, const std::string& method, Array params) {
  client.SendNotification(MakeMessage(method, std::move(params)));
}

void ReportResultFailure(const ErrorHandler& onError, const std::string& method) noexcept {
  try {
    onError(RPCError(kErrorInvalidParams, CurrentExceptionText()));
  } catch (...) {
    TraceCallbackFailure(method, "error");
  }
}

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
