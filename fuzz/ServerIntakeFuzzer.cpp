// The server's message intake on arbitrary bytes: odd lengths, no zero unit, empty. A
// process with handlers registered serves one RPCServer on the test transport; every input
// opens a session, is delivered to the server's request listener as the messages it stands
// for (FuzzSupport.h) and closes the session. The value tree's type errors that the intake
// lets escape by design are caught here, as the transport catches them.
//
// Checks: nothing crashes, leaks or trips a sanitizer; every message the server sends is
// well-formed (one JSON object, UTF-16LE, one zero unit at the end); and for every message
// delivered the server sends, while it is delivered, exactly the messages that its text
// calls for (Predict below reads the text on its own), in order, equal as trees:
// - a request ("id") with an id other than an integer, a method other than a string, or
//   "params" absent or no array: nothing (the reading raises first);
// - otherwise one answer carrying the request's id, so that every request gets at most one:
//   an unknown method gets -10002 "Unknown request", a notification handler's -10002
//   "Handler exists but does not provide a response.", a wrong number of params -10003
//   "Expected <n> parameters, got <m>", a handler that raises -10000 "Got <exception kind>
//   '<what>'", every error with the request's text as "originalRequest"; the handlers'
//   own results and errors as they send them; a request answered after its handler
//   returned ("late") gets its one answer once the input is delivered, and none before;
// - an exchange ("xid") of "stream" with one param: its result, its error and its push, in
//   that order; any other exchange and every notification: nothing.
// A string the library puts into an error ("message", "originalRequest") arrives with
// backslashes doubled and quotes escaped, on top of the writer's escaping.

#include "FuzzSupport.h"
#include "JSONReader.h"
#include "ValueReading.h"
#include "support/ScriptedHandler.h"
#include "support/TestTransport.h"
#include "support/TreeDifference.h"
#include "support/ValueTrees.h"

#include <quillmarshal/ErrorCodes.h>
#include <quillmarshal/MessageRegistrar.h>
#include <quillmarshal/Pusher.h>
#include <quillmarshal/RPCServer.h>
#include <quillmarshal/Responder.h>

#include <quillcore/Serialization.h>

#include <boost/any.hpp>
#include <boost/make_shared.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using quillcore::AsciiToUTF16;
using quillmarshal::Array;
using quillmarshal::Pusher;
using quillmarshal::ReadInteger;
using quillmarshal::Responder;
using quillmarshal::Variant;
using quillmarshal::WString;
using quilltest::Arr;
using quilltest::IntegerOf;
using quilltest::MemberOf;
using quilltest::Node;
using quilltest::Obj;
using quilltest::Require;
using quilltest::ResultAnswer;
using quilltest::ScriptedHandler;

constexpr std::size_t kMessagesPerInput = 16;

const char* const kFailText = "refused \"now\" \\ ";
const char* const kLateText = "answered \"late\"";
const char* const kStreamErrorText = "done \"here\"";
constexpr std::int32_t kLateCode = -5;
constexpr std::int32_t kStreamErrorCode = 7;

// What the process registers.
struct HandlerSpec {
  const char* mName;
  bool mNotificationHandler;
  std::uint32_t mParameterCount;
};
constexpr HandlerSpec kHandlers[] = {
    {"add", false, 2},  {"echo", false, 1},   {"fail", false, 0},
    {"late", false, 0}, {"stream", false, 1}, {"note", true, 1},
};

const HandlerSpec* FindSpec(const WString& method) {
  for (const HandlerSpec& spec : kHandlers) {
    if (method == AsciiToUTF16(spec.mName)) return &spec;
  }
  return nullptr;
}

boost::shared_ptr<ScriptedHandler> MakeHandler(const char* name) {
  const HandlerSpec& spec = *FindSpec(AsciiToUTF16(name));
  return boost::make_shared<ScriptedHandler>(spec.mNotificationHandler, spec.mParameterCount);
}

// Requests answered after their handler returned, by the fuzzer once the input is delivered.
std::vector<Responder>& LateResponders() {
  static std::vector<Responder> sResponders;
  return sResponders;
}

// The sum as the handler computes it: wrapping, as two's complement does.
std::int64_t WrappingSum(std::int64_t left, std::int64_t right) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(left) +
                                   static_cast<std::uint64_t>(right));
}

void RegisterHandlers() {
  quillmarshal::MessageRegistrar* registrar = quillmarshal::MessageRegistrar::Instance();

  auto add = MakeHandler("add");
  add->mOnRequest = [](Responder& responder, Array& params) {
    const std::int64_t sum = WrappingSum(ReadInteger(params[0]), ReadInteger(params[1]));
    responder.SendGeneralResult(Node(sum));
  };
  registrar->Register("add", add);

  auto echo = MakeHandler("echo");
  echo->mOnRequest = [](Responder& responder, Array& params) {
    responder.SendGeneralResult(params[0]);
  };
  registrar->Register("echo", echo);

  auto fail = MakeHandler("fail");
  fail->mOnRequest = [](Responder&, Array&) { throw std::runtime_error(kFailText); };
  registrar->Register("fail", fail);

  auto late = MakeHandler("late");
  late->mOnRequest = [](Responder& responder, Array&) { LateResponders().push_back(responder); };
  registrar->Register("late", late);

  auto stream = MakeHandler("stream");
  stream->mOnExchange = [](boost::shared_ptr<Pusher> pusher, std::int64_t xid, Array& params) {
    pusher->SendResponseExGeneral(xid, params[0]);
    pusher->SendResponseEx(xid, kStreamErrorCode, AsciiToUTF16(kStreamErrorText));
    pusher->SendPushNotification(quilltest::Message("tick", Array{params[0]}));
  };
  registrar->Register("stream", stream);

  auto note = MakeHandler("note");
  note->mOnNotification = [](Array& params) { (void)ReadInteger(params[0]); };  // may raise
  registrar->Register("note", note);
}

// Expected trees ------------------------------------------------------------------------

// What the library does to the strings it puts into an error: a backslash doubled, a quote
// escaped.
WString ErrorEscaped(const WString& text) {
  WString escaped;
  for (const char16_t unit : text) {
    if (unit == u'\\' || unit == u'"') escaped.push_back(u'\\');
    escaped.push_back(unit);
  }
  return escaped;
}

// ... and to the request's text before that: every quote escaped.
WString QuotesEscaped(const WString& text) {
  WString escaped;
  for (const char16_t unit : text) {
    if (unit == u'"') escaped.push_back(u'\\');
    escaped.push_back(unit);
  }
  return escaped;
}

// The error answer to request `id` (`idKey` "id") or exchange `id` ("xid") with its strings
// escaped as the library escapes them; a request's error carries its text.
Variant EscapedErrorAnswer(const char* idKey, std::int64_t id, std::int32_t code,
                           const WString& message, const WString& requestText) {
  const Variant error =
      Obj({{"code", quilltest::Int(code)}, {"message", Node(ErrorEscaped(message))}});
  if (!requestText.empty()) {
    quillcore::AddToObject(*error, "originalRequest",
                           boost::any(ErrorEscaped(QuotesEscaped(requestText))));
  }
  return quilltest::ErrorAnswer(idKey, id, error);
}

// What the server sends for one message: while it is delivered, and once the input is.
struct Prediction {
  std::vector<Variant> mNow;
  std::optional<Variant> mLate;
};

void PredictRequest(const HandlerSpec* spec, std::int64_t id, const Array& params,
                    const WString& text, Prediction& prediction) {
  const auto error = [&](std::int32_t code, const WString& message) {
    prediction.mNow.push_back(EscapedErrorAnswer("id", id, code, message, text));
  };
  if (spec == nullptr) return error(quillmarshal::kErrorUnknownRequest, u"Unknown request");
  if (spec->mNotificationHandler) {
    return error(quillmarshal::kErrorUnknownRequest,
                 u"Handler exists but does not provide a response.");
  }
  if (params.size() != spec->mParameterCount) {
    return error(quillmarshal::kErrorParameterCount,
                 AsciiToUTF16("Expected " + std::to_string(spec->mParameterCount) +
                              " parameters, got " + std::to_string(params.size())));
  }
  const std::string name = spec->mName;
  if (name == "add") {
    const std::optional<std::int64_t> left = IntegerOf(*params[0]);
    const std::optional<std::int64_t> right = IntegerOf(*params[1]);
    if (left && right) {
      prediction.mNow.push_back(ResultAnswer("id", id, Node(WrappingSum(*left, *right))));
    } else {
      error(quillmarshal::kErrorHandlerException,
            AsciiToUTF16(std::string("Got boost::bad_any_cast exception '") +
                         boost::bad_any_cast().what() + "'"));
    }
  } else if (name == "echo") {
    prediction.mNow.push_back(ResultAnswer("id", id, params[0]));
  } else if (name == "fail") {
    error(quillmarshal::kErrorHandlerException,
          AsciiToUTF16(std::string("Got std::exception '") + kFailText + "'"));
  } else if (name == "late") {
    prediction.mLate = EscapedErrorAnswer("id", id, kLateCode, AsciiToUTF16(kLateText), text);
  }
  // "stream" has no request operation: nothing is sent.
}

Prediction Predict(const WString& text) {
  Prediction prediction;
  const Variant message = quillmarshal::ParseJSON(text.cbegin(), text.cend());
  const boost::any* idNode = MemberOf(message, "id");
  const boost::any* xidNode = idNode == nullptr ? MemberOf(message, "xid") : nullptr;
  if (idNode == nullptr && xidNode == nullptr) return prediction;  // notification or no object
  const std::optional<std::int64_t> id = IntegerOf(idNode != nullptr ? *idNode : *xidNode);
  const boost::any* methodNode = MemberOf(message, "method");
  const WString noMethod;
  const WString* method = methodNode != nullptr ? boost::any_cast<WString>(methodNode) : &noMethod;
  const boost::any* paramsNode = MemberOf(message, "params");
  const Array* params = paramsNode != nullptr ? boost::any_cast<Array>(paramsNode) : nullptr;
  if (!id || method == nullptr || params == nullptr) return prediction;  // reading raises

  const HandlerSpec* spec = FindSpec(*method);
  if (idNode != nullptr) {
    PredictRequest(spec, *id, *params, text, prediction);
  } else if (spec != nullptr && std::strcmp(spec->mName, "stream") == 0 && params->size() == 1) {
    const Variant& value = params->front();
    prediction.mNow.push_back(ResultAnswer("xid", *id, value));
    prediction.mNow.push_back(EscapedErrorAnswer("xid", *id, kStreamErrorCode,
                                                 AsciiToUTF16(kStreamErrorText), WString()));
    prediction.mNow.push_back(Obj(
        {{"method", quilltest::Text(u"tick")}, {"params", Arr({value})}, {"push", Node(true)}}));
  }
  return prediction;
}

// Requires that the session's messages from `first` on are `expected`.
void RequireSent(quilltest::TestSession& session, std::size_t first,
                 const std::vector<Variant>& expected, std::size_t messageIndex) {
  const std::vector<quilltransport::ByteVector> sent = session.SentMessages();
  if (sent.size() - first != expected.size()) {
    std::fprintf(stderr, "message %zu: %zu sent, %zu expected\n", messageIndex, sent.size() - first,
                 expected.size());
  }
  Require(sent.size() - first == expected.size(),
          "the server sent another number of messages than the text calls for");
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Variant answer = quilltest::RequireWellFormedMessage(sent[first + i]);
    const std::string difference =
        quilltest::TreeDifference(expected[i], answer, quilltest::Sameness::kAfterWriting);
    if (!difference.empty()) {
      std::fprintf(stderr, "message %zu, sent %zu: %s\nit differs at %s\n", messageIndex, i,
                   quillcore::UTF16to8(quillcore::GetJSONString(answer)).c_str(),
                   difference.c_str());
      Require(false, "the server sent another message than the text calls for");
    }
  }
}

// The transport server and the RPCServer on it, for the whole run.
struct Process {
  Process() {
    RegisterHandlers();
    mServer = std::make_unique<quillmarshal::RPCServer>(mTransport,
                                                        quillcore::AsciiToUTF16("fuzz-server"));
  }
  boost::shared_ptr<quilltest::TestServer> mTransport = boost::make_shared<quilltest::TestServer>();
  std::unique_ptr<quillmarshal::RPCServer> mServer;
  std::uint64_t mSessions = 0;
};

Process& TheProcess() {
  static Process* const sProcess = new Process();  // lives until the process ends
  return *sProcess;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Process& process = TheProcess();
  const auto session = boost::make_shared<quilltest::TestSession>(++process.mSessions);
  Require(process.mTransport->DeliverSessionStart(session) == 0, "the server refused a session");
  std::vector<Variant> lateAnswers;
  std::size_t index = 0;
  for (const auto& message : quilltest::MessagesOf(data, size, kMessagesPerInput)) {
    const Prediction prediction = Predict(quilltest::TextOf(*message));
    const std::size_t before = session->SentCount();
    try {
      process.mTransport->DeliverMessage(session, message);
    } catch (const std::exception&) {
      // A member of the wrong kind, or "params" missing: escapes the intake by design.
    }
    RequireSent(*session, before, prediction.mNow, index++);
    if (prediction.mLate) lateAnswers.push_back(*prediction.mLate);
  }
  const std::size_t beforeLate = session->SentCount();
  for (Responder& responder : LateResponders()) {
    responder.SendError(kLateCode, AsciiToUTF16(kLateText));
  }
  LateResponders().clear();
  RequireSent(*session, beforeLate, lateAnswers, index);
  process.mTransport->DeliverSessionClose(session);
  Require(session->SentCount() == beforeLate + lateAnswers.size(),
          "the server sent a message when the session closed");
  return 0;
}
