// quillrpc serve [--listen SPEC] [--log]: serves the built-in methods until SIGINT or
// SIGTERM.

#include "BuiltinMethods.h"
#include "Command.h"
#include "JSONText.h"
#include "RPCLogSwitch.h"
#include "StopSignals.h"
#include "ToolOutput.h"
#include "ToolSpec.h"

#include <quillmarshal/RPCServer.h>

#include <quilltransport/Network.h>

#include <CLI/CLI.hpp>

#include <memory>
#include <string>

namespace quillrpc {

namespace {

constexpr char kServerName[] = "serve";

class ServeCommand final : public Command {
 public:
  CLI::App* Define(CLI::App& app) override {
    CLI::App* command =
        app.add_subcommand("serve", "Serve the built-in methods until SIGINT or SIGTERM.");
    mSpec = DefaultSpec();
    command->add_option("--listen", mSpec, "the endpoint to serve on")
        ->type_name("SPEC")
        ->capture_default_str();
    command->add_flag("--log", mLog, "switch the RPC log on and print its path");
    command->footer(std::string(kBuiltinMethodsHelp) +
                    "A TCP spec without a host (tcp:PORT) listens on 127.0.0.1 only.\n"
                    "Exit status: 0 stopped by a signal, 2 usage or cannot listen.");
    return command;
  }

  int Run() override {
    StopSignals stopSignals;  // before the timer's and the network's threads start
    const std::string spec = CompleteSpec(mSpec);
    if (mLog) SwitchOnRPCLog();  // before the first server or client

    const BuiltinMethods methods(
        [](const quillmarshal::Array& params) { PrintLine("note " + ToJSONText(params)); });
    const boost::shared_ptr<quilltransport::Network> network = quilltransport::Network::Create();
    const boost::shared_ptr<quilltransport::Server> transportServer = network->Listen(spec);
    quillmarshal::RPCServer server(transportServer, quillcore::AsciiToUTF16(kServerName));
    server.SetAnswerFailedExchanges(true);  // a failed exchange is answered, then ended
    PrintLine("quillrpc serve: listening on " + transportServer->GetSpec());
    if (mLog) PrintLine("quillrpc serve: RPC log in " + RPCLogPath(kServerName));

    const char* signal = stopSignals.Wait();
    PrintLine(std::string("quillrpc serve: stopping on ") + signal);
    return kExitSuccess;  // the server goes first, then the network, then the methods
  }

 private:
  std::string mSpec;
  bool mLog = false;
};

}  // namespace

std::unique_ptr<Command> MakeServeCommand() { return std::make_unique<ServeCommand>(); }

}  // namespace quillrpc
