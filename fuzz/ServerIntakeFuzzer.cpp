// The server's message intake on arbitrary bytes: odd lengths, no zero unit, empty. A
// process with handlers registered serves one RPCServer on the test transport; every input
// opens a session, is delivered to the server's request listener as the messages it stands
// for (FuzzSupport.h) and closes the session. The value tree's type errors that the intake
// lets escape by design are caught here, as the transport catches them.
//
// Checks: nothing crashes, leaks or trips a sanitizer, and every message the server sends
// is well-formed (one JSON object, UTF-16LE, one zero unit at the end).

#include "ValueReading.h"

#include <quillmarshal/MessageRegistrar.h>
#include <quillmarshal/Pusher.h>
#include <quillmarshal/RPCServer.h>
#include <quillmarshal/Responder.h>

#include <quillcore/Serialization.h>

#include "FuzzSupport.h"
#include "support/TestTransport.h"

#include <boost/any.hpp>
#include <boost/make_shared.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using quillfuzz::FunctionHandler;
using quillmarshal::Array;
using quillmarshal::Pusher;
using quillmarshal::ReadInteger;
using quillmarshal::Responder;
using quillmarshal::Variant;

constexpr std::size_t kMessagesPerInput = 16;

// Requests answered after their handler returned, by the fuzzer once the input is delivered.
std::vector<Responder>& LateResponders() {
  static std::vector<Responder> sResponders;
  return sResponders;
}

void RegisterHandlers() {
  quillmarshal::MessageRegistrar* registrar = quillmarshal::MessageRegistrar::Instance();

  auto add = boost::make_shared<FunctionHandler>(false, 2);
  add->mOnRequest = [](Responder& responder, Array& params) {
    const std::int64_t sum = ReadInteger(params[0]) + ReadInteger(params[1]);  // may raise
    responder.SendGeneralResult(boost::make_shared<boost::any>(sum));
  };
  registrar->Register("add", add);

  auto echo = boost::make_shared<FunctionHandler>(false, 1);
  echo->mOnRequest = [](Responder& responder, Array& params) {
    responder.SendGeneralResult(params[0]);
  };
  registrar->Register("echo", echo);

  auto fail = boost::make_shared<FunctionHandler>(false, 0);
  fail->mOnRequest = [](Responder&, Array&) { throw std::runtime_error("refused \"now\" \\ "); };
  registrar->Register("fail", fail);

  auto late = boost::make_shared<FunctionHandler>(false, 0);
  late->mOnRequest = [](Responder& responder, Array&) { LateResponders().push_back(responder); };
  registrar->Register("late", late);

  auto stream = boost::make_shared<FunctionHandler>(false, 1);
  stream->mOnExchange = [](boost::shared_ptr<Pusher> pusher, std::int64_t xid, Array& params) {
    pusher->SendResponseExGeneral(xid, params[0]);
    pusher->SendResponseEx(xid, 7, quillcore::AsciiToUTF16("done \"here\""));
    const Variant push = boost::make_shared<boost::any>(quillmarshal::Object());
    quillcore::AddToObject(*push, "method", boost::any(quillcore::AsciiToUTF16("tick")));
    quillcore::AddToObject(*push, "params", boost::any(Array{params[0]}));
    pusher->SendPushNotification(push);
  };
  registrar->Register("stream", stream);

  auto note = boost::make_shared<FunctionHandler>(true, 1);
  note->mOnNotification = [](Array& params) { (void)ReadInteger(params[0]); };  // may raise
  registrar->Register("note", note);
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
  quillfuzz::Require(process.mTransport->DeliverSessionStart(session) == 0,
                     "the server refused a session");
  for (const auto& message : quillfuzz::MessagesOf(data, size, kMessagesPerInput)) {
    try {
      process.mTransport->DeliverMessage(session, message);
    } catch (const std::exception&) {
      // A member of the wrong kind, or "params" missing: escapes the intake by design.
    }
  }
  for (Responder& responder : LateResponders()) {
    responder.SendError(-5, quillcore::AsciiToUTF16("answered \"late\""));
  }
  LateResponders().clear();
  process.mTransport->DeliverSessionClose(session);
  for (const auto& sent : session->SentMessages()) quillfuzz::RequireWellFormedMessage(sent);
  return 0;
}
