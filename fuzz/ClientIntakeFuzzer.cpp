// The client's message intake on arbitrary bytes: odd lengths, no zero unit, empty. Every
// input makes a client on the test transport with three requests (ids 2, 3 and 4) and two
// exchanges (ids 5 and 6) pending, delivers the messages the input stands for
// (FuzzSupport.h) to the client's message listener, and destroys the client. Pushes reach
// the handlers registered in the process. The value tree's type errors that the intake lets
// escape by design are caught here, as the transport catches them.
//
// Checks: every request ends exactly once (by an answer or, at the latest, by the client's
// destruction), no callback runs after the client is gone, and nothing crashes or leaks.

#include "RequestID.h"
#include "ValueReading.h"

#include <quillmarshal/MessageRegistrar.h>
#include <quillmarshal/RPCClient.h>

#include <quillcore/Serialization.h>

#include "FuzzSupport.h"
#include "support/TestTransport.h"

#include <boost/any.hpp>
#include <boost/make_shared.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>

namespace {

using quillfuzz::FunctionHandler;
using quillfuzz::Require;
using quillmarshal::Array;
using quillmarshal::RPCClient;
using quillmarshal::Variant;
using quillmarshal::WString;

constexpr std::size_t kMessagesPerInput = 16;
constexpr int kRequests = 3;
constexpr int kExchanges = 2;
constexpr std::int64_t kFirstID = 2;

void RegisterPushHandlers() {
  quillmarshal::MessageRegistrar* registrar = quillmarshal::MessageRegistrar::Instance();
  auto tick = boost::make_shared<FunctionHandler>(true, 1);
  tick->mOnNotification = [](Array& params) { (void)quillmarshal::ReadInteger(params[0]); };
  registrar->Register("tick", tick);
  auto raise = boost::make_shared<FunctionHandler>(true, 0);
  raise->mOnNotification = [](Array&) { throw std::runtime_error("push handler raised"); };
  registrar->Register("raise", raise);
}

Variant Request(const char* method) {
  const Variant message = boost::make_shared<boost::any>(quillmarshal::Object());
  quillcore::AddToObject(*message, "method", boost::any(quillcore::AsciiToUTF16(method)));
  quillcore::AddToObject(*message, "params", boost::any(Array()));
  return message;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  RegisterPushHandlers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmarshal::SetLastRequestIDForTesting(kFirstID - 1);
  int endings[kRequests] = {};
  int exchangeAnswers = 0;
  bool clientGone = false;
  const auto session = boost::make_shared<quilltest::TestSession>(1);
  {
    RPCClient client(session, quillcore::AsciiToUTF16("fuzz-client"));
    for (int i = 0; i < kRequests; ++i) {
      client.SendRequest(
          Request("call"),
          [&endings, &clientGone, i](const Variant&) {
            Require(!clientGone, "a result callback ran after its client was destroyed");
            ++endings[i];
          },
          [&endings, &clientGone, i](std::int32_t, const WString&) {
            Require(!clientGone, "an error callback ran after its client was destroyed");
            ++endings[i];
          });
    }
    for (int i = 0; i < kExchanges; ++i) {
      const std::int64_t xid = client.SendRequestEx(
          Request("stream"),
          [&exchangeAnswers](std::int64_t, const Variant&) { ++exchangeAnswers; },
          [&exchangeAnswers](std::int64_t, std::int32_t, const WString&) { ++exchangeAnswers; });
      Require(xid == kFirstID + kRequests + i, "exchange ids are not the expected ones");
    }
    for (const auto& message : quillfuzz::MessagesOf(data, size, kMessagesPerInput)) {
      try {
        session->DeliverMessage(message);
      } catch (const std::exception&) {
        // A member of the wrong kind, or a push without "params": escapes by design.
      }
    }
  }
  clientGone = true;
  // Tasks the client posted (none unless its session was disconnected) run now and must
  // call nothing: the client is closed.
  session->DefaultTaskRunner()->RunAll();
  session->DeliverClose();
  session->DeliverMessage(quilltest::EncodeMessageUTF8(R"({"id":2,"result":1})"));
  for (int i = 0; i < kRequests; ++i) {
    Require(endings[i] == 1, "a request did not end exactly once");
  }
  return 0;
}
