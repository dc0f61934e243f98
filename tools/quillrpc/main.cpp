// quillrpc: command-line tools around the quillmarshal library. Each subcommand lives in its
// own file and is listed in kCommands.

#include "Command.h"

#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>
#include <memory>
#include <utility>
#include <vector>

namespace {

const quillrpc::CommandFactory kCommands[] = {
    quillrpc::MakeParseCommand, quillrpc::MakeDemoCommand,     quillrpc::MakeServeCommand,
    quillrpc::MakeCallCommand,  quillrpc::MakeExchangeCommand, quillrpc::MakeNotifyCommand,
    quillrpc::MakeBenchCommand,
};

// Defines every subcommand, reads the command line and runs the chosen subcommand.
int RunTool(int argc, char** argv) {
  CLI::App app{
      "Tools around quillmarshal, the library that carries remote procedure calls between "
      "processes as JSON messages.",
      "quillrpc"};
  app.require_subcommand(1);
  app.footer(
      "Run quillrpc SUBCOMMAND --help for a subcommand's options.\n"
      "Exit status: 0 on success, 1 when the library refuses the input, 2 on bad usage, "
      "unreadable input or a failure of the system, 130 (SIGINT) or 143 (SIGTERM) when a "
      "signal interrupted call or exchange, which cancelled its call.");

  std::vector<std::pair<CLI::App*, std::unique_ptr<quillrpc::Command>>> commands;
  for (const quillrpc::CommandFactory make : kCommands) {
    std::unique_ptr<quillrpc::Command> command = make();
    CLI::App* subcommand = command->Define(app);
    commands.emplace_back(subcommand, std::move(command));
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // --help is reported as a "parse error" with status 0; every other one is bad usage.
    return app.exit(error) == 0 ? quillrpc::kExitSuccess : quillrpc::kExitError;
  }
  for (const auto& [subcommand, command] : commands) {
    if (subcommand->parsed()) return command->Run();
  }
  return quillrpc::kExitError;  // not reached: a subcommand is required
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return RunTool(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "quillrpc: " << error.what() << "\n";
  } catch (...) {
    std::cerr << "quillrpc: unexpected failure\n";
  }
  return quillrpc::kExitError;
}
