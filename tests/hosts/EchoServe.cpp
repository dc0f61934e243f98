/*
 * Answers "echo" requests with their own parameter until a signal ends the run. ServeEcho
 * registers EchoHandler, listens, then loops on the signal pipe and turns each signal into a
 * counter report. SIGINT, SIGTERM or an exception caught while serving leads to the registrar's
 * teardown, which comes last.
 */
#include "EchoServe.h"

#include "SignalPipe.h"

#include <quillmarshal/MessageHandlerBase.h>
#include <quillmarshal/MessageRegistrar.h>
#include <quillmarshal/Pusher.h>
#include <quillmarshal/RPCServer.h>
#include <quillmarshal/Responder.h>

#include <quilltransport/Network.h>

#include <quillcore/WString.h>

#include <boost/make_shared.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>

namespace quillhosts {

namespace {

class EchoHandler final : public quillmarshal::MessageHandlerBase {
 public:
  void HandleNotification(quillmarshal::Array&) override {}
  void HandleRequest(quillmarshal::Responder& responder, quillmarshal::Array& params) override {
    // front() needs a non-empty array, in keeping with the parameter count of 1 declared below.
    responder.SendGeneralResult(params.front());
  }
  void HandleExchange(boost::shared_ptr<quillmarshal::Pusher> pusher, std::int64_t xid,
                      quillmarshal::Array& params) override {
    pusher->SendResponseExGeneral(xid, params.front());
  }
  std::uint32_t GetParameterCount() const override { return 1; }
  bool IsNotificationHandler() const override { return false; }
};

void PrintCounters(const quilltransport::NetworkCounters& network,
                   const quillmarshal::RPCServerCounters& server) {
  std::printf(
      "counters\n  network.sessions_open %llu\n  network.sessions_started %llu\n"
      "  network.keepalive_failures %llu\n  server.sessions_open %llu\n  server.requests %llu\n",
      static_cast<unsigned long long>(network.mSessionsOpen),
      static_cast<unsigned long long>(network.mSessionsStarted),
      static_cast<unsigned long long>(network.mKeepaliveFailures),
      static_cast<unsigned long long>(server.mSessionsOpen),
      static_cast<unsigned long long>(server.mRequestsReceived));
  std::fflush(stdout);
}

}  // namespace

int ServeEcho(const std::string& spec, const PeerOptions& options) {
  SignalPipe signals({SIGINT, SIGTERM, SIGUSR1});
  // Registered before Listen, so that the handler is in place when the first client connects.
  quillmarshal::MessageRegistrar::Instance()->Register("echo", boost::make_shared<EchoHandler>());
  int status = 0;
  try {
    const boost::shared_ptr<quilltransport::Network> network =
        quilltransport::Network::Create(ToNetworkOptions(options));
    const boost::shared_ptr<quilltransport::Server> listening = network->Listen(spec);
    quillmarshal::RPCServer server(listening, quillcore::AsciiToUTF16("hosts"));
    server.SetMaxCallsPerSession(0);
    std::printf("listening %s\n", listening->GetSpec().c_str());
    // stdout into a pipe or file is buffered; without the flush a script waiting for this line
    // would not see it.
    std::fflush(stdout);
    for (int signal = 0; signal != SIGINT && signal != SIGTERM;) {
      signal = signals.Wait(std::chrono::hours(1));
      // 0 means the hour passed or a signal interrupted the poll: wait again, print nothing.
      // SIGUSR1 prints and goes on; SIGINT and SIGTERM print a last report, then end the loop.
      if (signal != 0) PrintCounters(network->GetCounters(), server.GetCounters());
    }
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "quill_hosts_peer serve: %s\n", failure.what());
    status = 2;
  }
  // The server, the listener and the network were destroyed in that order as the try block ended,
  // so the registrar outlives them.
  quillmarshal::MessageRegistrar::TerminateInstance();
  return status;
}

}  // namespace quillhosts
