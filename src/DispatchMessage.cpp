#include "DispatchMessage.h"

#include "CallMembers.h"
#include "Escaping.h"
#include "RPCLog.h"
#include "RegistrarAccess.h"
#include "SendErrorTrace.h"
#include "ServerCalls.h"
#include "ValueReading.h"
#include "WireFormat.h"

#include <quillmarshal/ErrorCodes.h>
#include <quillmarshal/MessageHandlerBase.h>
#include <quillmarshal/Responder.h>
#include <quillmarshal/Sender.h>

#include <quillcore/Contract.h>
#include <quillcore/Serialization.h>
#include <quillcore/Threads.h>
#include <quillcore/Trace.h>

#include <boost/any.hpp>
#include <boost/make_shared.hpp>

#include <exception>
#include <string>
#include <utility>

namespace quillmarshal {

namespace {

// The contract check of a Responder answered a second time. The line numbers are the ones
// this check has always reported, kept stable for whoever matches on them.
constexpr const char* kAnsweredOnceExpression = "*mResponse == ResponseType_kResponsePending";
constexpr const char* kContractSourcePath = "src/DispatchMessage.cpp";
constexpr int kSendGeneralResultContractLine = 141;
constexpr int kSendErrorContractLine = 154;
constexpr const char* kContractViolationText =
    "$$$/quillcore/utility/Error/Contract/InputContractViolation=An input contract violation "
    "has occurred!";
constexpr int kContractViolationCode = 105;
constexpr int kContractViolationSubcode = 25;

// Raises quillcore::Error.
void ReportAnsweredTwice(int line) {
  if (quillcore::BreakAfterContractDialog(kAnsweredOnceExpression, kContractSourcePath, line) &&
      quillcore::IsDebuggerAttached()) {
    quillcore::DebugBreak();
  }
  quillcore::ThrowError(quillcore::kErrorLevelError, kContractViolationText, kContractViolationCode,
                        kContractViolationSubcode, true, quillcore::ReplacementValue(),
                        quillcore::ReplacementValue(), quillcore::ReplacementValue(),
                        quillcore::ReplacementValue());
}

Variant NewObject() { return boost::make_shared<boost::any>(Object()); }

// "xid" for an exchange, "id" for a request.
void AddAnswerID(const Variant& response, std::int64_t id, bool exchange) {
  quillcore::AddToObject(*response, exchange ? "xid" : "id", boost::any(id));
}

// The error texts of a request that the dispatch answers itself.
WString ExceptionText(const char* kind, const char* description) {
  return quillcore::AsciiToUTF16(std::string("Got ") + kind + " '" + description + "'");
}

WString ParameterCountText(std::uint32_t expected, std::uint64_t received) {
  return quillcore::AsciiToUTF16("Expected " + std::to_string(expected) + " parameters, got " +
                                 std::to_string(received));
}

bool ParameterCountMatches(const MessageHandlerBase& handler, const Array& params) {
  return static_cast<std::uint64_t>(params.size()) ==
         static_cast<std::uint64_t>(handler.GetParameterCount());
}

// Writes `message` as `text`. False for a tree of the caller's that the writer refuses (a node
// of another type, text that is not UTF-8, ...), with `failure` set to the text that the
// dispatch gives a handler that raised the same error: "Got std::exception '...'".
bool WriteCallersTree(const Variant& message, WString& text, WString& failure) {
  try {
    text = quillcore::GetJSONString(message);
    return true;
  } catch (const std::exception& error) {
    failure = ExceptionText("std::exception", error.what());
    return false;
  }
}

// {"id" or "xid": id, "result": result}
Variant ResultAnswer(std::int64_t id, bool exchange, const Variant& result) {
  Variant response = NewObject();
  AddAnswerID(response, id, exchange);
  quillcore::AddToObject(*response, "result", result);
  return response;
}

// Writes "<thread> <quillmarshal> <0> SendPushNotification: not sent: failure\r\n" when the
// channel is on.
void TraceUnsentPush(const WString& failure) {
  if (!quillcore::TraceEnabled("quillmarshal", 0, true)) return;
  quillcore::Trace("<" + std::to_string(quillcore::GetCurrentThreadID()) +
                   "> <quillmarshal> <0> SendPushNotification: not sent: " +
                   quillcore::UTF16to8(failure) + "\r\n");
}

}  // namespace

// Sender ---------------------------------------------------------------------------------

bool Sender::SendResultSuccess(std::int64_t id, bool exchange, Variant& result) {
  WString text;
  WString failure;
  if (!WriteCallersTree(ResultAnswer(id, exchange, result), text, failure)) {
    TraceSendError(failure);
    SendResultError(id, exchange, kErrorHandlerException, failure, WString());
    return false;
  }
  RPCLog::LogResponse(mName, mOwnerID, mSession, id, text);
  return TransmitText(mSession, text);
}

bool Sender::SendResultError(std::int64_t id, bool exchange, std::int32_t code,
                             const WString& message, const WString& requestText) {
  const Variant error = NewObject();
  quillcore::AddToObject(*error, "code", boost::any(static_cast<std::int64_t>(code)));
  quillcore::AddToObject(*error, "message", boost::any(EscapeJSONText(message)));
  if (!requestText.empty()) {
    quillcore::AddToObject(*error, "originalRequest",
                           boost::any(EscapeJSONText(EscapeQuotes(requestText))));
  }
  const Variant response = NewObject();
  AddAnswerID(response, id, exchange);
  quillcore::AddToObject(*response, "error", error);
  const WString text = quillcore::GetJSONString(response);
  RPCLog::LogResponse(mName, mOwnerID, mSession, id, text);
  return TransmitText(mSession, text);
}

// Responder ------------------------------------------------------------------------------

// NOLINTNEXTLINE(performance-unnecessary-value-param): by value, as the interface documents.
void Responder::SendGeneralResult(Variant result) {
  if (*mResponse != ResponseType_kResponsePending) {
    ReportAnsweredTwice(kSendGeneralResultContractLine);
  }
  WString text;
  WString failure;
  if (!WriteCallersTree(ResultAnswer(mRequestID, false, result), text, failure)) {
    SendError(kErrorHandlerException, failure);  // as if the handler had raised the error
    return;
  }
  // Set before sending: a send that fails still answers the request.
  *mResponse = ResponseType_kResultSent;
  ServerCallAccess::Finish(*this);
  RPCLog::LogResponse(mName, mOwnerID, mSession, mRequestID, text);
  TransmitText(mSession, text);
}

void Responder::SendSimpleOK() { SendGeneralResult(NewObject()); }

void Responder::SendError(std::int32_t code, const WString& message) {
  TraceSendError(message);
  if (*mResponse != ResponseType_kResponsePending) ReportAnsweredTwice(kSendErrorContractLine);
  *mResponse = ResponseType_kErrorSent;
  ServerCallAccess::Finish(*this);
  SendResultError(mRequestID, false, code, message, mRequestText);
}

// Pusher ---------------------------------------------------------------------------------

// NOLINTNEXTLINE(performance-unnecessary-value-param): by value, as the interface documents.
bool Pusher::SendPushNotification(Variant message) {
  if (!message) return false;  // no tree to mark or send
  quillcore::AddToObject(*message, "push", boost::any(true));
  WString text;
  WString failure;
  if (!WriteCallersTree(message, text, failure)) {
    TraceUnsentPush(failure);
    return false;
  }
  RPCLog::LogPush(mName, mOwnerID, mSession, 0, text);
  return TransmitText(mSession, text);
}

bool Pusher::SendResponseExGeneral(std::int64_t xid, Variant result) {
  return SendResultSuccess(xid, true, result);
}

bool Pusher::SendResponseEx(std::int64_t xid, std::int32_t code, const WString& message) {
  return SendResultError(xid, true, code, message, WString());
}

// Dispatch -------------------------------------------------------------------------------

bool DispatchRequest(const boost::shared_ptr<quilltransport::Session>& session,
                     const WString& ownerName, std::int64_t ownerID, const WString& text,
                     const Variant& message, const boost::shared_ptr<SessionCalls>& calls) {
  const std::int64_t id = GetIntegerMember(message, "id");
  const WString method = GetTextMember(message, "method");
  Array& params = GetArrayMember(message, "params");
  MessageHandlerBase* handler = RegistrarAccess::FindHandler(method);
  RPCLog::LogRequest(ownerName, ownerID, session, id, text);

  Responder responder(session, id, ownerName, ownerID, text);
  if (handler == nullptr) {
    responder.SendError(kErrorUnknownRequest, quillcore::AsciiToUTF16("Unknown request"));
    return false;
  }
  if (handler->IsNotificationHandler()) {
    responder.SendError(kErrorUnknownRequest,
                        quillcore::AsciiToUTF16("Handler exists but does not provide a response."));
    return false;
  }
  if (!ParameterCountMatches(*handler, params)) {
    responder.SendError(kErrorParameterCount,
                        ParameterCountText(handler->GetParameterCount(), params.size()));
    return false;
  }
  if (calls) {
    ServerCallAccess::Attach(responder,
                             calls->Begin(ServerCall::Key(false, id), ReadTimeout(message)));
  }

  try {
    handler->HandleRequest(responder, params);
    return true;
  } catch (const boost::bad_any_cast& failure) {
    if (!responder.DidSendResponse()) {
      responder.SendError(kErrorHandlerException,
                          ExceptionText("boost::bad_any_cast exception", failure.what()));
    }
  } catch (const std::exception& failure) {
    if (!responder.DidSendResponse()) {
      responder.SendError(kErrorHandlerException, ExceptionText("std::exception", failure.what()));
    }
  } catch (...) {
    if (!responder.DidSendResponse()) {
      responder.SendError(kErrorHandlerException, quillcore::AsciiToUTF16("Got unknown exception"));
    }
  }
  return false;
}

bool DispatchExchange(const boost::shared_ptr<quilltransport::Session>& session,
                      boost::shared_ptr<Pusher> pusher, const WString& ownerName,
                      std::int64_t ownerID, const WString& text, const Variant& message,
                      bool answerFailures) {
  const std::int64_t xid = GetIntegerMember(message, "xid");
  const WString method = GetTextMember(message, "method");
  Array& params = GetArrayMember(message, "params");
  MessageHandlerBase* handler = RegistrarAccess::FindHandler(method);
  RPCLog::LogRequest(ownerName, ownerID, session, xid, text);

  // Unless the server answers them, failures are dropped: the library never answers an
  // exchange on its own.
  const auto fail = [&](std::int32_t code, const WString& failure) {
    if (answerFailures) ServerCallAccess::AnswerFailedExchange(*pusher, xid, code, failure, text);
    return false;
  };
  if (handler == nullptr) {
    return fail(kErrorUnknownRequest, quillcore::AsciiToUTF16("Unknown request"));
  }
  if (handler->IsNotificationHandler()) {
    return fail(kErrorUnknownRequest,
                quillcore::AsciiToUTF16("Handler exists but does not provide a response."));
  }
  if (!ParameterCountMatches(*handler, params)) {
    return fail(kErrorParameterCount,
                ParameterCountText(handler->GetParameterCount(), params.size()));
  }
  const boost::shared_ptr<SessionCalls>& calls = ServerCallAccess::GetCalls(*pusher);
  const boost::shared_ptr<ServerCall> call =
      calls ? calls->Begin(ServerCall::Key(true, xid), ReadTimeout(message))
            : boost::shared_ptr<ServerCall>();
  try {
    handler->HandleExchange(pusher, xid, params);
    return true;
  } catch (const boost::bad_any_cast& failure) {
    fail(kErrorHandlerException, ExceptionText("boost::bad_any_cast exception", failure.what()));
  } catch (const std::exception& failure) {
    fail(kErrorHandlerException, ExceptionText("std::exception", failure.what()));
  } catch (...) {
    fail(kErrorHandlerException, quillcore::AsciiToUTF16("Got unknown exception"));
  }
  if (call) call->Finish();  // a handler that raised has given the exchange up
  return false;
}

bool DispatchNotification(const boost::shared_ptr<quilltransport::Session>& session,
                          const WString& ownerName, std::int64_t ownerID, const WString& text,
                          const Variant& message) {
  const WString method = GetTextMember(message, "method");
  Array& params = GetArrayMember(message, "params");
  MessageHandlerBase* handler = RegistrarAccess::FindHandler(method);
  RPCLog::LogRequest(ownerName, ownerID, session, 0, text);

  if (handler == nullptr) return false;
  try {
    if (!handler->IsNotificationHandler()) return false;
    if (!ParameterCountMatches(*handler, params)) return false;
    handler->HandleNotification(params);
    return true;
  } catch (...) {
    // A notification has nobody to tell.
  }
  return false;
}

// Answer delivery ------------------------------------------------------------------------

AnswerContent ReadAnswerContent(const Variant& answer) {
  AnswerContent content;
  if (quillcore::ObjectHasProperty(answer, "result")) {
    content.mIsResult = true;
    content.mResult = quillcore::GetVariantInObject(answer, "result");
    return content;
  }
  // Absent, or not an object: an error without members.
  const Variant error = quillcore::GetVariantInObject(answer, "error");
  content.mCode = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(GetIntegerMember(error, "code")));  // the low 32 bits
  content.mMessage = GetTextMember(error, "message");
  if (content.mCode >= kErrorOriginalRequestFirst && content.mCode <= kErrorOriginalRequestLast) {
    content.mMessage += u" - Original request: '";
    content.mMessage += GetTextMember(error, "originalRequest");
    content.mMessage += u"'";
  }
  return content;
}

void DeliverAnswer(const AnswerContent& content, const PendingRequest& callbacks) {
  if (content.mIsResult) {
    if (callbacks.first) callbacks.first(content.mResult);
  } else if (callbacks.second) {
    callbacks.second(content.mCode, content.mMessage);
  }
}

void DeliverExchangeAnswer(std::int64_t xid, const AnswerContent& content,
                           const PendingExchange& callbacks) {
  if (content.mIsResult) {
    if (callbacks.first) callbacks.first(xid, content.mResult);
  } else if (callbacks.second) {
    callbacks.second(xid, content.mCode, content.mMessage);
  }
}

bool DispatchResponse(const Variant& answer, const PendingRequest& callbacks) {
  DeliverAnswer(ReadAnswerContent(answer), callbacks);
  return true;
}

bool DispatchExchangeResponse(std::int64_t xid, const Variant& answer,
                              const PendingExchange& callbacks) {
  DeliverExchangeAnswer(xid, ReadAnswerContent(answer), callbacks);
  return true;
}

}  // namespace quillmarshal
