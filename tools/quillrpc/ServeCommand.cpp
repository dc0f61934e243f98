// quillrpc serve [--listen SPEC] [--log] [--max-calls N] [--max-message-bytes BYTES]
// [--metrics SPEC]: serves the built-in methods until SIGINT or SIGTERM, printing its counters
// on SIGUSR1 and as it stops, and its metrics over HTTP on request.

#include "BuiltinMethods.h"
#include "Command.h"
#include "CounterReport.h"
#include "JSONText.h"
#include "MetricsEndpoint.h"
#include "RPCLogSwitch.h"
#include "StopSignals.h"
#include "TLSFlags.h"
#include "ToolOutput.h"
#include "ToolSpec.h"
#include "Validators.h"

#include <quillmarshal/Prometheus.h>
#include <quillmarshal/RPCServer.h>

#include <quilltransport/Network.h>

#include <CLI/CLI.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace quillrpc {

namespace {

// Names both the RPCServer and the log path printed for it; the two must agree, and the text must
// be ASCII for AsciiToUTF16.
constexpr char kServerName[] = "serve";

// Define fills the members from the command line; Run then builds the methods, network, server and
// optional metrics endpoint as locals and waits. The order of those locals matters, because they
// are destroyed in reverse.
class ServeCommand final : public Command {
 public:
  CLI::App* Define(CLI::App& app) override {
    CLI::App* command =
        app.add_subcommand("serve",
                           "Serve the built-in methods until SIGINT or SIGTERM; print the "
                           "counters on SIGUSR1.");
    // Set before the option is added, because capture_default_str copies the current value into
    // the help text.
    mSpec = DefaultSpec();
    command->add_option("--listen", mSpec, "the endpoint to serve on")
        ->type_name("SPEC")
        ->capture_default_str();
    command->add_flag("--log", mLog, "switch the RPC log on and print its path");
    AddServerTLSFlags(*command, mNetworkOptions);
    command
        ->add_option("--max-calls", mMaxCalls,
                     "calls in progress per session, past which calls are answered -10008 "
                     "\"Server busy\" (0: no limit)")
        ->type_name("N")
        ->check(NotNegative())
        ->capture_default_str();
    // Written directly into the network options, as the TLS flags and --io-threads are, so
    // Network::Create receives them all together. The range runs from 64 bytes to 0xFFFFFFFF, the
    // largest 32-bit value.
    command
        ->add_option("--max-message-bytes", mNetworkOptions.mMaxMessageBytes,
                     "the largest message to send or receive; an answer past it is not sent, "
                     "and its connection is closed")
        ->type_name("BYTES")
        ->check(CLI::Range(std::size_t{64}, std::size_t{0xFFFFFFFF}))
        ->capture_default_str();
    command
        ->add_option("--io-threads", mNetworkOptions.mIOThreads,
                     "threads that serve the sessions (default: one per core)")
        ->type_name("N")
        ->check(CLI::Range(std::size_t{1}, std::size_t{1024}));
    command
        ->add_option("--metrics", mMetricsSpec,
                     "serve the metrics per method over HTTP on unix:PATH or "
                     "tcp:127.0.0.1:PORT: GET /metrics, in the Prometheus text format")
        ->type_name("SPEC");
    command->footer(std::string(kBuiltinMethodsHelp) + kCounterReportHelp +
                    "A TCP spec without a host (tcp:PORT) listens on 127.0.0.1 only; so must\n"
                    "--metrics, unless --insecure (tcp:PORT, port 0 for a free one, means\n"
                    "127.0.0.1 there too).\n"
                    "Exit status: 0 stopped by a signal, 2 usage or cannot listen.");
    return command;
  }

  int Run() override {
    StopSignals stopSignals;  // before the timer's and the network's threads start
    const std::string spec = CompleteSpec(mSpec);
    if (mLog) SwitchOnRPCLog();  // before the first server or client

    // Built before the server so that it is destroyed after it, and calls still running during
    // shutdown find the methods in place. Its callback prints the params of each note it is given.
    const BuiltinMethods methods(
        [](const quillmarshal::Array& params) { PrintLine("note " + ToJSONText(params)); });
    const boost::shared_ptr<quilltransport::Network> network =
        quilltransport::Network::Create(mNetworkOptions);
    // Listening starts before the RPCServer is built on top, so nothing is printed as listening
    // unless this call has returned.
    const boost::shared_ptr<quilltransport::Server> transportServer = network->Listen(spec);
    quillmarshal::RPCServer server(transportServer, quillcore::AsciiToUTF16(kServerName));
    server.SetAnswerFailedExchanges(true);  // a failed exchange is answered, then ended
    server.SetMaxCallsPerSession(mMaxCalls);
    // Prints the endpoint as the transport server reports it, not the text the user typed.
    PrintLine("quillrpc serve: listening on " + transportServer->GetSpec());
    if (mLog) PrintLine("quillrpc serve: RPC log in " + RPCLogPath(kServerName));
    std::unique_ptr<MetricsEndpoint> metrics;  // goes before the server it reads
    // An empty spec means that --metrics was not given, and the pointer stays null.
    if (!mMetricsSpec.empty()) {
      // The callback holds a reference to the server and builds the text when it is called, so the
      // endpoint must not outlive the server. It is passed the same --insecure setting as the main
      // listener.
      metrics = std::make_unique<MetricsEndpoint>(
          CompleteSpec(mMetricsSpec), [&server] { return quillmarshal::PrometheusText(server); },
          mNetworkOptions.mAllowInsecureTCP);
      PrintLine("quillrpc serve: metrics on " + metrics->Spec());
    }

    // Serves both for SIGUSR1 and for the last report; it reads the network and the server by
    // reference, so it can run only while both exist.
    const auto report = [&network, &server] {
      PrintLine(CounterReport(network->GetCounters(), server.GetCounters()));
    };
    // This thread stays here for the life of the service; reports asked for by SIGUSR1 are printed
    // from it too.
    const char* signal = stopSignals.Wait(report);
    PrintLine(std::string("quillrpc serve: stopping on ") + signal);
    // Taken before the return, while the server and its network are still up to be read.
    report();
    return kExitSuccess;  // the metrics go first, the server, the network, then the methods
  }

 private:
  std::string mSpec;
  bool mLog = false;
  quilltransport::NetworkOptions mNetworkOptions;
  // Starts at the library's limit, which the help shows as the default; 0 lifts the limit.
  std::size_t mMaxCalls = quillmarshal::RPCServer::kDefaultMaxCallsPerSession;
  std::string mMetricsSpec;
};

}  // namespace

std::unique_ptr<Command> MakeServeCommand() { return std::make_unique<ServeCommand>(); }

}  // namespace quillrpc
