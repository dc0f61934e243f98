// quillrpc ping [--connect SPEC | SPEC] [--timeout MS] [--json]: prints a server's name,
// version and health, as its rpc.ping answers; exits 1 when it is not serving.

#include "Command.h"
#include "IntrospectionText.h"
#include "JSONText.h"
#include "ServerQuery.h"
#include "ToolOutput.h"

#include <CLI/CLI.hpp>

#include <memory>

namespace quillrpc {

namespace {

class PingCommand final : public Command {
 public:
  CLI::App* Define(CLI::App& app) override {
    CLI::App* command = app.add_subcommand("ping", "Print a server's name, version and health.");
    AddQueryOptions(*command, mOptions);
    command->footer(
        "Asks the server for rpc.ping and prints NAME VERSION HEALTH, e.g. \"serve 0.2.0\n"
        "serving\", or \"... not-serving: REASON\". With --json the answer is printed as it came.\n"
        "Exit status: 0 serving, 1 not serving or error answer, 2 usage, connection or\n"
        "timeout.");
    return command;
  }

  int Run() override {
    SetJSONErrors(mOptions.mJSON);
    quillmarshal::Variant ping;
    const int status = QueryServer(mOptions, "rpc.ping", ping);
    if (status != kExitSuccess) return status;
    bool serving = false;
    const std::string line = PingLine(ping, serving);
    PrintLine(mOptions.mJSON ? ToJSONText(ping) : line);
    return serving ? kExitSuccess : kExitRefused;
  }

 private:
  ClientOptions mOptions;
};

}  // namespace

std::unique_ptr<Command> MakePingCommand() { return std::make_unique<PingCommand>(); }

}  // namespace quillrpc
