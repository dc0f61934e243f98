// quillrpc list [--connect SPEC | SPEC] [--timeout MS] [--json]: prints the methods a server
// offers, one line each, as its rpc.methods answers.

#include "Command.h"
#include "IntrospectionText.h"
#include "ServerQuery.h"
#include "ToolOutput.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <string>

namespace quillrpc {

namespace {

class ListCommand final : public Command {
 public:
  CLI::App* Define(CLI::App& app) override {
    CLI::App* command =
        app.add_subcommand("list", "Print the methods a server offers, one line each.");
    AddQueryOptions(*command, mOptions);
    command->footer(
        "Asks the server for rpc.methods. Each line is NAME KIND N, the parameter count when\n"
        "the server knows it, then the parameter and result types of a typed method, e.g.\n"
        "\"add request 2 (number, number) -> number\". With --json the answer, an array, is\n"
        "printed as it came.\n"
        "Exit status: 0 listed, 1 error answer, 2 usage, connection or timeout.");
    return command;
  }

  int Run() override {
    SetJSONErrors(mOptions.mJSON);
    return PrintQueryAnswer(mOptions, "rpc.methods", MethodLines);
  }

 private:
  ClientOptions mOptions;
};

}  // namespace

std::unique_ptr<Command> MakeListCommand() { return std::make_unique<ListCommand>(); }

}  // namespace quillrpc
