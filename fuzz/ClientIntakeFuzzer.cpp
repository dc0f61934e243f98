// The client's message intake on arbitrary bytes: odd lengths, no zero unit, empty. Every
// input makes a client on the test transport with three requests (ids 2, 3 and 4) and two
// exchanges (ids 5 and 6) pending, delivers the messages the input stands for
// (FuzzSupport.h) to the client's message listener, and destroys the client. Pushes reach
// the handlers registered in the process. The value tree's type errors that the intake lets
// escape by design are caught here, as the transport catches them.
//
// Checks: for every message delivered the client calls, while it is delivered, exactly the
// callbacks and push handlers that its text calls for (Predict below reads the text on its
// own), with the values it carries:
// - an answer ("id") to a pending request: its "result" (the same tree), or the code (the
//   low 32 bits of "code", 0 when absent) and "message" of its "error", with " - Original
//   request: '<originalRequest>'" appended for codes -10004 to -10000; the request is then
//   no longer pending. A member of the wrong kind raises and leaves the request pending; an
//   answer to an id that is not pending calls nothing;
// - an answer ("xid") to a pending exchange: the same, and the exchange stays pending;
// - a push ("push"): the registered handler of its method, given its params, when their
//   number is right;
// - anything else: nothing.
// Every request ends exactly once: by its answer, or at the client's destruction with
// -10001 "RPC connection terminated". No callback runs after the client is gone, and
// nothing crashes or leaks.

#include "FuzzSupport.h"
#include "JSONReader.h"
#include "RequestID.h"
#include "ValueReading.h"
#include "support/ScriptedHandler.h"
#include "support/TestTransport.h"
#include "support/TreeDifference.h"
#include "support/ValueTrees.h"

#include <quillmarshal/ErrorCodes.h>
#include <quillmarshal/MessageRegistrar.h>
#include <quillmarshal/RPCClient.h>

#include <quillcore/Serialization.h>

#include <boost/any.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using quillmarshal::Array;
using quillmarshal::RPCClient;
using quillmarshal::Variant;
using quillmarshal::WString;
using quilltest::IntegerOf;
using quilltest::MemberOf;
using quilltest::Require;
using quilltest::ScriptedHandler;

constexpr std::size_t kMessagesPerInput = 16;
constexpr int kRequests = 3;
constexpr int kExchanges = 2;
constexpr std::int64_t kFirstID = 2;
constexpr std::int64_t kFirstExchangeID = kFirstID + kRequests;

// One call the client made: a callback, or a push handler.
struct Call {
  enum class Kind { kResult, kError, kExchangeResult, kExchangeError, kPush };
  Kind mKind;
  std::int64_t mID = 0;  // the request's or the exchange's; 0 for a push
  std::int32_t mCode = 0;
  WString mMessage;  // an error's text, or a push's method
  Variant mValue;    // a result, or a push's first param (empty when it has none)
};

std::vector<Call>& Calls() {
  static std::vector<Call> sCalls;
  return sCalls;
}

void RegisterPushHandlers() {
  quillmarshal::MessageRegistrar* registrar = quillmarshal::MessageRegistrar::Instance();
  auto tick = boost::make_shared<ScriptedHandler>(true, 1);
  tick->mOnNotification = [](Array& params) {
    Calls().push_back({Call::Kind::kPush, 0, 0, quillcore::AsciiToUTF16("tick"), params[0]});
    (void)quillmarshal::ReadInteger(params[0]);  // may raise
  };
  registrar->Register("tick", tick);
  auto raise = boost::make_shared<ScriptedHandler>(true, 0);
  raise->mOnNotification = [](Array&) {
    Calls().push_back({Call::Kind::kPush, 0, 0, quillcore::AsciiToUTF16("raise"), Variant()});
    throw std::runtime_error("push handler raised");
  };
  registrar->Register("raise", raise);
}

// A text member as the client reads it: empty when absent, nothing when of another kind.
std::optional<WString> TextMember(const Variant& node, const char* key) {
  const boost::any* member = MemberOf(node, key);
  if (member == nullptr) return WString();
  const auto* text = boost::any_cast<WString>(member);
  if (text == nullptr) return std::nullopt;
  return *text;
}

// The call an answer makes for `id`, or nothing when reading it raises.
std::optional<Call> AnswerCall(const Variant& answer, std::int64_t id, bool exchange) {
  if (MemberOf(answer, "result") != nullptr) {
    const Call::Kind kind = exchange ? Call::Kind::kExchangeResult : Call::Kind::kResult;
    return Call{kind, id, 0, WString(), quillcore::GetVariantInObject(answer, "result")};
  }
  const Variant error = quillcore::GetVariantInObject(answer, "error");
  const boost::any* codeNode = MemberOf(error, "code");
  std::int64_t code = 0;
  if (codeNode != nullptr) {
    const std::optional<std::int64_t> read = IntegerOf(*codeNode);
    if (!read) return std::nullopt;
    code = *read;
  }
  const auto lowCode = static_cast<std::int32_t>(static_cast<std::uint32_t>(code));
  std::optional<WString> message = TextMember(error, "message");
  if (!message) return std::nullopt;
  if (lowCode >= quillmarshal::kErrorOriginalRequestFirst &&
      lowCode <= quillmarshal::kErrorOriginalRequestLast) {
    const std::optional<WString> request = TextMember(error, "originalRequest");
    if (!request) return std::nullopt;
    *message += u" - Original request: '" + *request + u"'";
  }
  const Call::Kind kind = exchange ? Call::Kind::kExchangeError : Call::Kind::kError;
  return Call{kind, id, lowCode, *message, Variant()};
}

// The calls the client makes for one message, given which requests are pending; takes the
// answered request out of `pending`.
std::vector<Call> Predict(const WString& text, std::vector<std::int64_t>& pending) {
  std::vector<Call> calls;
  const Variant message = quillmarshal::ParseJSON(text.cbegin(), text.cend());
  if (const boost::any* idNode = MemberOf(message, "id")) {
    const std::optional<std::int64_t> id = IntegerOf(*idNode);
    if (!id) return calls;
    const auto found = std::find(pending.begin(), pending.end(), *id);
    if (found == pending.end()) return calls;
    if (std::optional<Call> call = AnswerCall(message, *id, false)) {
      calls.push_back(*call);
      pending.erase(found);
    }
    return calls;
  }
  if (const boost::any* xidNode = MemberOf(message, "xid")) {
    const std::optional<std::int64_t> xid = IntegerOf(*xidNode);
    if (!xid || *xid < kFirstExchangeID || *xid >= kFirstExchangeID + kExchanges) return calls;
    if (std::optional<Call> call = AnswerCall(message, *xid, true)) calls.push_back(*call);
    return calls;
  }
  if (MemberOf(message, "push") == nullptr) return calls;
  const std::optional<WString> method = TextMember(message, "method");
  const boost::any* paramsNode = MemberOf(message, "params");
  const Array* params = paramsNode != nullptr ? boost::any_cast<Array>(paramsNode) : nullptr;
  if (!method || params == nullptr) return calls;
  if (*method == u"tick" && params->size() == 1) {
    calls.push_back({Call::Kind::kPush, 0, 0, *method, params->front()});
  } else if (*method == u"raise" && params->empty()) {
    calls.push_back({Call::Kind::kPush, 0, 0, *method, Variant()});
  }
  return calls;
}

// How `actual` differs from `expected`; empty when it does not.
std::string CallDifference(const Call& expected, const Call& actual) {
  if (expected.mKind != actual.mKind || expected.mID != actual.mID ||
      expected.mCode != actual.mCode || expected.mMessage != actual.mMessage) {
    return "another callback, id, code or text";
  }
  return quilltest::TreeDifference(expected.mValue, actual.mValue);
}

void RequireCalls(const std::vector<Call>& expected, std::size_t messageIndex) {
  const std::vector<Call>& actual = Calls();
  if (actual.size() != expected.size()) {
    std::fprintf(stderr, "message %zu: %zu calls, %zu expected\n", messageIndex, actual.size(),
                 expected.size());
  }
  Require(actual.size() == expected.size(),
          "the client made another number of calls than the message calls for");
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::string difference = CallDifference(expected[i], actual[i]);
    if (!difference.empty()) {
      std::fprintf(stderr, "message %zu, call %zu: kind %d, id %lld, code %d, text %s: %s\n",
                   messageIndex, i, static_cast<int>(actual[i].mKind),
                   static_cast<long long>(actual[i].mID), actual[i].mCode,
                   quillcore::UTF16to8(actual[i].mMessage).c_str(), difference.c_str());
      Require(false, "the client made another call than the message calls for");
    }
  }
  Calls().clear();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  RegisterPushHandlers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmarshal::SetLastRequestIDForTesting(kFirstID - 1);
  Calls().clear();
  bool clientGone = false;
  std::vector<std::int64_t> pending;
  const auto session = boost::make_shared<quilltest::TestSession>(1);
  {
    RPCClient client(session, quillcore::AsciiToUTF16("fuzz-client"));
    for (int i = 0; i < kRequests; ++i) {
      pending.push_back(kFirstID + i);
      client.SendRequest(
          quilltest::Message("call", Array()),
          [&clientGone, i](const Variant& result) {
            Require(!clientGone, "a result callback ran after its client was destroyed");
            Calls().push_back({Call::Kind::kResult, kFirstID + i, 0, WString(), result});
          },
          [&clientGone, i](std::int32_t code, const WString& message) {
            Require(!clientGone, "an error callback ran after its client was destroyed");
            Calls().push_back({Call::Kind::kError, kFirstID + i, code, message, Variant()});
          });
    }
    for (int i = 0; i < kExchanges; ++i) {
      const std::int64_t xid = client.SendRequestEx(
          quilltest::Message("stream", Array()),
          [&clientGone](std::int64_t answered, const Variant& result) {
            Require(!clientGone, "an exchange callback ran after its client was destroyed");
            Calls().push_back({Call::Kind::kExchangeResult, answered, 0, WString(), result});
          },
          [&clientGone](std::int64_t answered, std::int32_t code, const WString& message) {
            Require(!clientGone, "an exchange callback ran after its client was destroyed");
            Calls().push_back({Call::Kind::kExchangeError, answered, code, message, Variant()});
          });
      Require(xid == kFirstExchangeID + i, "exchange ids are not the expected ones");
    }
    std::size_t index = 0;
    for (const auto& message : quilltest::MessagesOf(data, size, kMessagesPerInput)) {
      const std::vector<Call> expected = Predict(quilltest::TextOf(*message), pending);
      try {
        session->DeliverMessage(message);
      } catch (const std::exception&) {
        // A member of the wrong kind, or a push without "params": escapes by design.
      }
      RequireCalls(expected, index++);
    }
  }
  // The destruction ended every request still pending (in no particular order).
  std::sort(Calls().begin(), Calls().end(),
            [](const Call& left, const Call& right) { return left.mID < right.mID; });
  std::vector<Call> terminated;
  for (const std::int64_t id : pending) {
    terminated.push_back({Call::Kind::kError, id, quillmarshal::kErrorConnectionTerminated,
                          quillcore::AsciiToUTF16("RPC connection terminated"), Variant()});
  }
  RequireCalls(terminated, kMessagesPerInput);
  clientGone = true;
  // Tasks the client posted (none unless its session was disconnected) run now and must
  // call nothing: the client is closed.
  session->DefaultTaskRunner()->RunAll();
  session->DeliverClose();
  session->DeliverMessage(quilltest::EncodeMessageUTF8(R"({"id":2,"result":1})"));
  Require(Calls().empty(), "the client made a call after it was destroyed");
  return 0;
}
