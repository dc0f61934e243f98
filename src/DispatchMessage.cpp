/*
 * Takes a received message to its handler and carries answers back. A request gets a Responder, an
 * exchange a Pusher and a notification nothing; each then passes the before-hooks, the checks of
 * handler and parameter count and, for followed calls, the limit on calls in progress, before the
 * handler runs. A CallRecord goes along so that metrics and hooks learn the end. Failures become
 * error answers, or are dropped where nobody is told, and running out of memory is handled one
 * level up with a smaller second attempt. The last functions serve the other direction: they read
 * an answer and hand it to the waiting callbacks.
 */
#include "DispatchMessage.h"

#include "BuiltinMethods.h"
#include "CallMembers.h"
#include "CallRecord.h"
#include "Escaping.h"
#include "MethodMetricsTable.h"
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
#include <new>
#include <optional>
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
  // The debugger check runs only if the dialog asks for a break. With or without a break the error
  // is raised, so the caller's remaining lines do not run.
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
  // The id is stored as a 64-bit integer, since a boost::any keeps exactly the type it is given.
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

// The count must match exactly; there are no optional parameters at this level.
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

// Logs a received request or notification; its text is made only while logging is on.
void LogReceived(const WString& ownerName, std::int64_t ownerID,
                 const boost::shared_ptr<quilltransport::Session>& session, std::int64_t id,
                 const MessageText& text) {
  // ToWString is called only after the IsOn test, so a large message is not converted for a log
  // that is off.
  if (RPCLog::IsOn()) RPCLog::LogRequest(ownerName, ownerID, session, id, text.ToWString());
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
  // Returns false when an error went out in place of the result, even if that error was sent well;
  // otherwise returns what the transmission reports.
  WString text;
  WString failure;
  if (!WriteCallersTree(ResultAnswer(id, exchange, result), text, failure)) {
    TraceSendError(failure);
    SendResultError(id, exchange, kErrorHandlerException, failure, WString());
    return false;
  }
  // An empty text means that the answer fits. The check comes before logging, so a result that is
  // too long is not logged as a response; the error replacing it is.
  const WString tooLarge = AnswerSizeProblem(mSession, text);
  if (!tooLarge.empty()) {
    TraceSendError(tooLarge);
    SendResultError(id, exchange, kErrorAnswerTooLarge, tooLarge, WString());
    return false;
  }
  RPCLog::LogResponse(mName, mOwnerID, mSession, id, text);
  return TransmitText(mSession, text);
}

bool Sender::SendResultError(std::int64_t id, bool exchange, std::int32_t code,
                             const WString& message, const WString& requestText) {
  // Builds the error from scratch on each call, so that it can be made a second time without the
  // request's text.
  const auto errorText = [&](bool withRequest) {
    const Variant error = NewObject();
    quillcore::AddToObject(*error, "code", boost::any(static_cast<std::int64_t>(code)));
    quillcore::AddToObject(*error, "message", boost::any(EscapeJSONText(message)));
    if (withRequest) {
      // Quotes in the request are escaped first and the outcome is then escaped as a whole;
      // swapping the two steps would change what the peer reads back.
      quillcore::AddToObject(*error, "originalRequest",
                             boost::any(EscapeJSONText(EscapeQuotes(requestText))));
    }
    const Variant response = NewObject();
    AddAnswerID(response, id, exchange);
    quillcore::AddToObject(*response, "error", error);
    return quillcore::GetJSONString(response);
  };
  // An empty `requestText` leaves "originalRequest" out altogether, as exchanges answered through
  // SendResponseEx do.
  WString text = errorText(!requestText.empty());
  // The request's text, escaped, may make the error longer than the session takes.
  if (!requestText.empty() && !AnswerSizeProblem(mSession, text).empty()) text = errorText(false);
  RPCLog::LogResponse(mName, mOwnerID, mSession, id, text);
  return TransmitText(mSession, text);
}

// Responder ------------------------------------------------------------------------------

// NOLINTNEXTLINE(performance-unnecessary-value-param): by value, as the interface documents.
void Responder::SendGeneralResult(Variant result) {
  // ReportAnsweredTwice raises, so a second answer neither changes the state nor sends anything.
  if (*mResponse != ResponseType_kResponsePending) {
    ReportAnsweredTwice(kSendGeneralResultContractLine);
  }
  WString text;
  WString failure;
  if (!WriteCallersTree(ResultAnswer(mRequestID, false, result), text, failure)) {
    // The response must still be pending here, since SendError makes the same check; that is why
    // kResultSent is set only after the text has been made and measured.
    SendError(kErrorHandlerException, failure);  // as if the handler had raised the error
    return;
  }
  const WString tooLarge = AnswerSizeProblem(mSession, text);
  if (!tooLarge.empty()) {
    SendError(kErrorAnswerTooLarge, tooLarge);  // the session stays open for other calls
    return;
  }
  // Set before sending: a send that fails still answers the request.
  *mResponse = ResponseType_kResultSent;
  // The call is finished before the text is sent, so its end does not depend on the transmission,
  // whose outcome is not looked at.
  ServerCallAccess::Finish(*this, false, 0);
  RPCLog::LogResponse(mName, mOwnerID, mSession, mRequestID, text);
  TransmitText(mSession, text);
}

// Answers with an empty object: {"id":5,"result":{}} for request 5.
void Responder::SendSimpleOK() { SendGeneralResult(NewObject()); }

void Responder::SendError(std::int32_t code, const WString& message) {
  // Traced before the contract check, so the message of a second answer still reaches the trace
  // although that answer is not sent.
  TraceSendError(message);
  if (*mResponse != ResponseType_kResponsePending) ReportAnsweredTwice(kSendErrorContractLine);
  *mResponse = ResponseType_kErrorSent;
  // As for a result, the state is set and the call finished before the error is built. If memory
  // runs out while building it, the request already counts as answered.
  ServerCallAccess::Finish(*this, true, code);
  const WString requestText =
      mRequestUnits > 0 ? WString(mRequestText.get(), mRequestUnits) : WString();
  SendResultError(mRequestID, false, code, message, requestText);
}

// Pusher ---------------------------------------------------------------------------------

// NOLINTNEXTLINE(performance-unnecessary-value-param): by value, as the interface documents.
bool Pusher::SendPushNotification(Variant message) {
  if (!message) return false;  // no tree to mark or send
  // Only the pointer was passed by value, so the mark goes into the caller's own tree and stays
  // there after the send.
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
  // Noted before sending, so the code is recorded even when the transmission fails.
  ServerCallAccess::NoteError(*this, xid, code);
  return SendResultError(xid, true, code, message, WString());
}

// Dispatch -------------------------------------------------------------------------------

namespace {

// Reads as a handler's own std::bad_alloc would: "Got std::exception 'std::bad_alloc'". Making the
// text needs memory too, so callers build it inside their try blocks.
WString OutOfMemoryText() { return ExceptionText("std::exception", "std::bad_alloc"); }

WString ServerBusyText() { return quillcore::AsciiToUTF16("Server busy"); }

// The record of a call: counted into the metrics of `handler`'s method (none for a method
// nobody registered), told to the hooks.
CallRecord MakeRecord(const DispatchSettings& settings, const MessageHandlerBase* handler,
                      CallKind kind, const WString& method, std::int64_t id,
                      const boost::shared_ptr<quilltransport::Session>& session) {
  // `handler` is null for a built-in method as well, so such calls reach the hooks but not these
  // metrics.
  LiveMethodMetrics* metrics =
      handler != nullptr && settings.mMetrics ? settings.mMetrics->Find(method, kind) : nullptr;
  // With nothing to count and nobody to tell, an inert record is enough, and ending it later does
  // nothing.
  if (metrics == nullptr && !settings.mHooks) return CallRecord();
  // The session ID is asked for only with hooks, as the record keeps it for them alone.
  return CallRecord(metrics, settings.mHooks, kind, method, id,
                    settings.mHooks ? session->GetSessionID() : 0, settings.mReceived);
}

void EndRecord(CallRecord& record, const DispatchSettings& settings, CallEnd end,
               std::int32_t code) {
  record.End(end, code, NowOn(settings.mClock));
}

// The message of a hook's refusal, as the answer carries it.
WString HookRefusalText(const HookRefusal& refusal) {
  WString text;
  // A message that is not valid UTF-8 is replaced, so the refusal still goes out with the hook's
  // code.
  if (!quillcore::UTF8to16(refusal.mMessage, text)) text = quillcore::AsciiToUTF16("Refused");
  return text;
}

// "exchange 5" or "request 5".
std::string CallName(bool exchange, std::int64_t id) {
  return std::string(exchange ? "exchange " : "request ") + std::to_string(id);
}

void WarnBusy(const boost::shared_ptr<quilltransport::Session>& session,
              const DispatchSettings& settings, bool exchange, std::int64_t id) {
  // `mCounts` may be null; the warning is then the only sign.
  if (settings.mCounts) ++settings.mCounts->mBusyAnswers;
  WarnAboutSession(quilltransport::WarningKind::kServerBusy, session,
                   CallName(exchange, id) + " answered \"Server busy\": " +
                       std::to_string(settings.mMaxCalls) + " calls in progress");
}

// Counts and warns an out-of-memory event of a call; `outcome` says what became of the call.
void WarnOutOfMemory(const boost::shared_ptr<quilltransport::Session>& session,
                     const DispatchSettings& settings, bool exchange, std::int64_t id,
                     const char* outcome) {
  // Counted first, because the increment needs no memory while the warning's text does.
  if (settings.mCounts) ++settings.mCounts->mOutOfMemory;
  try {
    WarnAboutSession(quilltransport::WarningKind::kOutOfMemory, session,
                     "memory ran out while " + CallName(exchange, id) + " was handled; " + outcome);
  } catch (const std::bad_alloc&) {
    // No line then; the count above still tells.
  }
}

// The out-of-memory answer of a request not answered yet, through its Responder (made now if
// need be), or without the request text when that runs out of memory too. False when nothing
// could be sent.
bool AnswerRequestOutOfMemory(const boost::shared_ptr<quilltransport::Session>& session,
                              const WString& ownerName, std::int64_t ownerID, std::int64_t id,
                              const MessageText& text, std::optional<Responder>& responder) {
  try {
    // A Responder made before memory ran out is used again, since it already carries the request's
    // text and any followed call.
    if (!responder) {
      responder.emplace(ServerCallAccess::MakeResponder(session, id, ownerName, ownerID, text));
    }
    responder->SendError(kErrorHandlerException, OutOfMemoryText());
    return true;
  } catch (const std::bad_alloc&) {
    // Try once more, without the request's text.
  }
  try {
    // A Pusher is used because SendError may have marked the Responder as answered before it ran
    // out; answering through it again would raise the contract error and send nothing.
    Pusher bare(session, ownerName, ownerID);
    ServerCallAccess::AnswerBare(bare, id, false, kErrorHandlerException, OutOfMemoryText());
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// The out-of-memory answer of an exchange and its end marker; as AnswerRequestOutOfMemory.
bool AnswerExchangeOutOfMemory(Pusher& pusher, std::int64_t xid, const MessageText& text) {
  try {
    ServerCallAccess::AnswerFailedExchange(pusher, xid, kErrorHandlerException, OutOfMemoryText(),
                                           text.ToWString());
    return true;
  } catch (const std::bad_alloc&) {
    // Try once more, without the request's text.
  }
  try {
    // The same second attempt as for a request, but the exchange also has to be ended, which the
    // bare answer leaves to the next line.
    ServerCallAccess::AnswerBare(pusher, xid, true, kErrorHandlerException, OutOfMemoryText());
    pusher.EndExchange(xid);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// DispatchRequest once "id" was read; `responder` is set as soon as the request has one.
// std::bad_alloc is left to the caller.
bool HandleRequest(const boost::shared_ptr<quilltransport::Session>& session,
                   const WString& ownerName, std::int64_t ownerID, const MessageText& text,
                   const Variant& message, const boost::shared_ptr<SessionCalls>& calls,
                   const DispatchSettings& settings, std::int64_t id,
                   std::optional<Responder>& responder) {
  const WString method = GetTextMember(message, "method");
  Array& params = GetArrayMember(message, "params");
  // A built-in name wins: while built-ins are on, a handler registered under the same name is not
  // looked up.
  const bool builtin = settings.mBuiltins && BuiltinMethods::IsBuiltin(method);
  MessageHandlerBase* handler = builtin ? nullptr : RegistrarAccess::FindHandler(method);
  LogReceived(ownerName, ownerID, session, id, text);

  // Made before any check can refuse the request. From here on DispatchRequest can tell from it
  // whether an answer has gone out.
  responder.emplace(ServerCallAccess::MakeResponder(session, id, ownerName, ownerID, text));
  CallRecord record = MakeRecord(settings, handler, CallKind::kRequest, method, id, session);
  // An answer of the library's own, before the handler: the call ends with it.
  const auto refuse = [&](std::int32_t code, const WString& failure) {
    // The answer goes first and the record ends after it, so the duration includes making and
    // sending the answer. Should that run out of memory, the record's destructor ends the call as
    // unanswered.
    responder->SendError(code, failure);
    EndRecord(record, settings, CallEnd::kFailed, code);
    return false;
  };
  // Hooks run before the method is checked, so they also see, and may refuse, calls to methods
  // that do not exist.
  if (const std::optional<HookRefusal> refusal = record.RunBeforeHooks()) {
    return refuse(refusal->mCode, HookRefusalText(*refusal));
  }
  // Built-in methods are answered on the spot, without a parameter count check and without
  // counting towards the limit on calls in progress.
  if (builtin) {
    settings.mBuiltins->Answer(*responder, method);
    EndRecord(record, settings, CallEnd::kAnswered, 0);
    return true;
  }
  // This test has to come first, as the ones below dereference the handler.
  if (handler == nullptr) {
    return refuse(kErrorUnknownRequest, quillcore::AsciiToUTF16("Unknown request"));
  }
  // A method that only takes notifications gives the same code as an unknown one; only the text
  // tells them apart.
  if (handler->IsNotificationHandler()) {
    return refuse(kErrorUnknownRequest,
                  quillcore::AsciiToUTF16("Handler exists but does not provide a response."));
  }
  // With two parameters declared and three received, the answer reads "Expected 2 parameters, got
  // 3".
  if (!ParameterCountMatches(*handler, params)) {
    return refuse(kErrorParameterCount,
                  ParameterCountText(handler->GetParameterCount(), params.size()));
  }
  // Without `calls` the request is not followed: its "rpc.timeout" is not read and mMaxCalls does
  // not apply.
  if (calls) {
    // The flag in the key says whether the number is an id or an xid, so request 5 and exchange 5
    // are different calls.
    boost::shared_ptr<ServerCall> call =
        calls->Begin(ServerCall::Key(false, id), ReadTimeout(message), settings.mMaxCalls, &record);
    if (!call) {
      WarnBusy(session, settings, false, id);
      return refuse(kErrorServerBusy, ServerBusyText());
    }
    // Attached before the handler runs, because the handler may answer at once and that answer
    // finishes the call.
    ServerCallAccess::Attach(*responder, std::move(call));
  }

  try {
    handler->HandleRequest(*responder, params);
    // True says that the handler returned without raising, not that it has answered; the answer
    // may still be pending.
    return true;
  } catch (const std::bad_alloc&) {
    // Caught ahead of std::exception, its base class, which would otherwise turn it into an
    // ordinary handler failure and skip the attempt with less memory.
    throw;  // answered by DispatchRequest
  } catch (const boost::bad_any_cast& failure) {
    // A handler may answer and then raise. Its answer stands, as a second one would raise the
    // contract error out of this catch block; the dispatch still returns false.
    if (!responder->DidSendResponse()) {
      responder->SendError(kErrorHandlerException,
                           ExceptionText("boost::bad_any_cast exception", failure.what()));
    }
  } catch (const std::exception& failure) {
    if (!responder->DidSendResponse()) {
      responder->SendError(kErrorHandlerException, ExceptionText("std::exception", failure.what()));
    }
  } catch (...) {
    if (!responder->DidSendResponse()) {
      responder->SendError(kErrorHandlerException,
                           quillcore::AsciiToUTF16("Got unknown exception"));
    }
  }
  return false;
}

// DispatchExchange once "xid" was read; `call` is set once the exchange is followed.
// std::bad_alloc is left to the caller.
bool HandleExchange(const boost::shared_ptr<quilltransport::Session>& session,
                    const boost::shared_ptr<Pusher>& pusher, const WString& ownerName,
                    std::int64_t ownerID, const MessageText& text, const Variant& message,
                    const DispatchSettings& settings, std::int64_t xid,
                    boost::shared_ptr<ServerCall>& call) {
  const WString method = GetTextMember(message, "method");
  Array& params = GetArrayMember(message, "params");
  // Built-in methods are not considered for exchanges; only registered handlers are.
  MessageHandlerBase* handler = RegistrarAccess::FindHandler(method);
  LogReceived(ownerName, ownerID, session, xid, text);

  CallRecord record = MakeRecord(settings, handler, CallKind::kExchange, method, xid, session);
  // Unless the server answers them, failures are dropped: the library never answers an
  // exchange on its own.
  const auto fail = [&](std::int32_t code, const WString& failure) {
    // Whether or not the peer is told, the record ends as failed, so metrics and hooks see dropped
    // failures too.
    if (settings.mAnswerFailedExchanges) {
      ServerCallAccess::AnswerFailedExchange(*pusher, xid, code, failure, text.ToWString());
    }
    EndRecord(record, settings, CallEnd::kFailed, code);
    return false;
  };
  // Answered and ended whatever mAnswerFailedExchanges says.
  const auto refuse = [&](std::int32_t code, const WString& failure) {
    ServerCallAccess::AnswerFailedExchange(*pusher, xid, code, failure, text.ToWString());
    EndRecord(record, settings, CallEnd::kFailed, code);
    return false;
  };
  // A hook's refusal goes through `refuse`, so the peer hears of it even where other failures are
  // dropped.
  if (const std::optional<HookRefusal> refusal = record.RunBeforeHooks()) {
    return refuse(refusal->mCode, HookRefusalText(*refusal));
  }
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
  if (const boost::shared_ptr<SessionCalls>& calls = ServerCallAccess::GetCalls(*pusher)) {
    // `call` belongs to DispatchExchange, which needs it to finish the exchange if the handler
    // runs out of memory.
    call =
        calls->Begin(ServerCall::Key(true, xid), ReadTimeout(message), settings.mMaxCalls, &record);
    if (!call) {
      WarnBusy(session, settings, true, xid);
      // Always answered, unlike a wrong method or parameter count, so that a peer can tell a full
      // server from one that is still working.
      return refuse(kErrorServerBusy, ServerBusyText());
    }
  }
  // A handler that raised has given the exchange up: its call ends with the failure.
  const auto raised = [&](const WString& failure) {
    if (settings.mAnswerFailedExchanges) {
      ServerCallAccess::AnswerFailedExchange(*pusher, xid, kErrorHandlerException, failure,
                                             text.ToWString());
    }
    // A followed exchange is ended through its call. The line after it covers an exchange that is
    // not followed, and does nothing for a record that is no longer live.
    if (call) call->Finish(CallEnd::kFailed, kErrorHandlerException);
    EndRecord(record, settings, CallEnd::kFailed, kErrorHandlerException);
  };
  try {
    // The handler gets the shared Pusher, so it can keep a reference and go on answering after
    // this function has returned.
    handler->HandleExchange(pusher, xid, params);
    return true;
  } catch (const std::bad_alloc&) {
    throw;  // answered by DispatchExchange
  } catch (const boost::bad_any_cast& failure) {
    raised(ExceptionText("boost::bad_any_cast exception", failure.what()));
  } catch (const std::exception& failure) {
    raised(ExceptionText("std::exception", failure.what()));
  } catch (...) {
    raised(quillcore::AsciiToUTF16("Got unknown exception"));
  }
  return false;
}

}  // namespace

bool DispatchRequest(const boost::shared_ptr<quilltransport::Session>& session,
                     const WString& ownerName, std::int64_t ownerID, const MessageText& text,
                     const Variant& message, const boost::shared_ptr<SessionCalls>& calls,
                     const DispatchSettings& settings) {
  // Read outside the try block, as the out-of-memory path needs the id as well.
  const std::int64_t id = GetIntegerMember(message, "id");
  std::optional<Responder> responder;
  try {
    return HandleRequest(session, ownerName, ownerID, text, message, calls, settings, id,
                         responder);
  } catch (const std::bad_alloc&) {
    const char* outcome = "it had been answered";
    // No Responder means that memory ran out before one was made, so nothing can have been sent. A
    // request already answered is only counted and warned about.
    if (!responder || !responder->DidSendResponse()) {
      outcome = AnswerRequestOutOfMemory(session, ownerName, ownerID, id, text, responder)
                    ? "answered with -10000"
                    : "its answer could not be made";
    }
    WarnOutOfMemory(session, settings, false, id, outcome);
  }
  return false;
}

bool DispatchExchange(const boost::shared_ptr<quilltransport::Session>& session,
                      const boost::shared_ptr<Pusher>& pusher, const WString& ownerName,
                      std::int64_t ownerID, const MessageText& text, const Variant& message,
                      const DispatchSettings& settings) {
  const std::int64_t xid = GetIntegerMember(message, "xid");
  boost::shared_ptr<ServerCall> call;
  try {
    return HandleExchange(session, pusher, ownerName, ownerID, text, message, settings, xid, call);
  } catch (const std::bad_alloc&) {
    const char* outcome = "it had ended";
    // An exchange that was not yet followed is answered; a followed one that the Pusher reports as
    // cancelled is not. mAnswerFailedExchanges is not consulted: this failure is answered even
    // where others are dropped.
    if (!call || !pusher->IsCancelled(xid)) {
      outcome = AnswerExchangeOutOfMemory(*pusher, xid, text) ? "answered with -10000 and ended"
                                                              : "its answer could not be made";
    }
    // Comes after the answer, and also for a cancelled exchange, so that the call does not stay in
    // progress.
    if (call) call->Finish(CallEnd::kFailed, kErrorHandlerException);
    WarnOutOfMemory(session, settings, true, xid, outcome);
  }
  return false;
}

void AnswerOutOfMemory(const boost::shared_ptr<quilltransport::Session>& session,
                       const WString& ownerName, std::int64_t ownerID, const MessageText& text,
                       const Variant& message, DispatchCounts* counts) {
  // Default settings are enough, since WarnOutOfMemory reads only the counts from them.
  DispatchSettings settings;
  settings.mCounts = counts;
  // "id" is tested first, so a message that has both members is answered as a request.
  if (quillcore::ObjectHasProperty(message, "id")) {
    const std::int64_t id = GetIntegerMember(message, "id");
    std::optional<Responder> responder;
    // The answer is an argument of this call and so is sent first; the count and the warning
    // follow with its outcome.
    WarnOutOfMemory(session, settings, false, id,
                    AnswerRequestOutOfMemory(session, ownerName, ownerID, id, text, responder)
                        ? "answered with -10000"
                        : "its answer could not be made");
  } else if (quillcore::ObjectHasProperty(message, "xid")) {
    const std::int64_t xid = GetIntegerMember(message, "xid");
    // Stays false when making the Pusher itself runs out of memory, and the warning then says that
    // no answer could be made.
    bool answered = false;
    try {
      Pusher pusher(session, ownerName, ownerID);
      answered = AnswerExchangeOutOfMemory(pusher, xid, text);
    } catch (const std::bad_alloc&) {
      // Not even a Pusher to answer with.
    }
    WarnOutOfMemory(session, settings, true, xid,
                    answered ? "answered with -10000 and ended" : "its answer could not be made");
  } else {
    // A notification has no id to answer to, so the count and the warning are all that is left of
    // it.
    if (counts) ++counts->mOutOfMemory;
    WarnAboutSession(quilltransport::WarningKind::kOutOfMemory, session,
                     "memory ran out while a notification was handled; dropped");
  }
}

void WarnAboutSession(quilltransport::WarningKind kind,
                      const boost::shared_ptr<quilltransport::Session>& session,
                      const std::string& reason) noexcept {
  // Putting the text together can raise as well, and an exception leaving a noexcept function
  // would end the process.
  try {
    quilltransport::Warn(
        kind, session->GetSpec() + " session " + std::to_string(session->GetSessionID()), reason);
  } catch (...) {
    // A warning never fails its caller.
  }
}

bool DispatchNotification(const boost::shared_ptr<quilltransport::Session>& session,
                          const WString& ownerName, std::int64_t ownerID, const MessageText& text,
                          const Variant& message, const DispatchSettings& settings) {
  const WString method = GetTextMember(message, "method");
  Array& params = GetArrayMember(message, "params");
  MessageHandlerBase* handler = RegistrarAccess::FindHandler(method);
  LogReceived(ownerName, ownerID, session, 0, text);

  CallRecord record = MakeRecord(settings, handler, CallKind::kNotification, method, 0, session);
  // Nothing is sent to the peer for a dropped notification; the code goes only to the metrics and
  // the hooks.
  const auto drop = [&](std::int32_t code) {
    EndRecord(record, settings, CallEnd::kFailed, code);
    return false;
  };
  // A refusing hook's message is not used here, as there is no answer to carry it.
  if (const std::optional<HookRefusal> refusal = record.RunBeforeHooks()) {
    return drop(refusal->mCode);
  }
  if (handler == nullptr) return drop(kErrorUnknownRequest);
  try {
    // A handler of requests or exchanges is treated as unknown here, the mirror of the check in
    // the other two dispatches.
    if (!handler->IsNotificationHandler()) return drop(kErrorUnknownRequest);
    if (!ParameterCountMatches(*handler, params)) return drop(kErrorParameterCount);
    handler->HandleNotification(params);
    EndRecord(record, settings, CallEnd::kAnswered, 0);
    return true;
  } catch (...) {
    // A notification has nobody to tell.
  }
  // Reached only after an exception in the block above, since each other path returns from inside
  // it.
  return drop(kErrorHandlerException);
}

// Answer delivery ------------------------------------------------------------------------

AnswerContent ReadAnswerContent(const Variant& answer) {
  AnswerContent content;
  // A "result" decides the matter: an "error" beside it is not read.
  if (quillcore::ObjectHasProperty(answer, "result")) {
    content.mIsResult = true;
    content.mResult = quillcore::GetVariantInObject(answer, "result");
    return content;
  }
  // Absent, or not an object: an error without members.
  const Variant error = quillcore::GetVariantInObject(answer, "error");
  // Going through the unsigned type keeps the low 32 bits of a larger number: 4294957296, which is
  // 2^32 - 10000, reads as -10000.
  content.mCode = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(GetIntegerMember(error, "code")));  // the low 32 bits
  content.mMessage = GetTextMember(error, "message");
  // Both ends of the range are included. For these codes the text becomes "<message> - Original
  // request: '<text>'"; other codes leave "originalRequest" unread.
  if (content.mCode >= kErrorOriginalRequestFirst && content.mCode <= kErrorOriginalRequestLast) {
    content.mMessage += u" - Original request: '";
    content.mMessage += GetTextMember(error, "originalRequest");
    content.mMessage += u"'";
  }
  return content;
}

void DeliverAnswer(const AnswerContent& content, const PendingRequest& callbacks) {
  // At most one callback runs. One that was not set drops its answer silently: an error is not
  // passed to the result callback, nor a result to the error callback.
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
  // The answer is read in full before a callback runs, so the callback gets the finished content
  // and not the message. True is returned even when no callback was set.
  DeliverAnswer(ReadAnswerContent(answer), callbacks);
  return true;
}

bool DispatchExchangeResponse(std::int64_t xid, const Variant& answer,
                              const PendingExchange& callbacks) {
  // The xid comes from the caller and is passed through to the callback; it is not read from the
  // answer again.
  DeliverExchangeAnswer(xid, ReadAnswerContent(answer), callbacks);
  return true;
}

}  // namespace quillmarshal
