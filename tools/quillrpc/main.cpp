// quillrpc: command-line tools around the quillmarshal library. Each subcommand lives in its
// own file and is listed in kCommands.

#include "Command.h"
#include "SubcommandList.h"
#include "ToolOutput.h"

#include <quillmarshal/Version.h>

#include <CLI/CLI.hpp>

#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

const quillrpc::CommandFactory kCommands[] = {
    quillrpc::MakeParseCommand, quillrpc::MakeDemoCommand,     quillrpc::MakeServeCommand,
    quillrpc::MakeCallCommand,  quillrpc::MakeExchangeCommand, quillrpc::MakeNotifyCommand,
    quillrpc::MakeListCommand,  quillrpc::MakePingCommand,     quillrpc::MakeStatsCommand,
    quillrpc::MakeBenchCommand, quillrpc::MakeHelpCommand,
};

// The tool's version, and the library's when the one it runs with is another.
std::string VersionText() {
  std::string text = std::string("quillrpc ") + QUILLMARSHAL_VERSION;
  if (std::strcmp(quillmarshal::Version(), QUILLMARSHAL_VERSION) != 0) {
    text += std::string(" (library ") + quillmarshal::Version() + ")";
  }
  return text;
}

// The first argument that is no option, when it names no subcommand. The tool's own options
// (--help, --version) take no values, so that argument is where the subcommand belongs.
const char* UnknownSubcommand(const CLI::App& app, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') continue;
    for (const CLI::App* subcommand : app.get_subcommands({})) {
      if (subcommand->get_name() == argv[i]) return nullptr;
    }
    return argv[i];
  }
  return nullptr;
}

bool HasJSONFlag(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) return true;
  }
  return false;
}

// Defines every subcommand, reads the command line and runs the chosen subcommand.
int RunTool(int argc, char** argv) {
  CLI::App app{
      "Tools around quillmarshal, the library that carries remote procedure calls between "
      "processes as JSON messages.",
      "quillrpc"};
  app.require_subcommand(1);
  app.set_version_flag("--version", VersionText(), "Print the tool's version and exit");
  app.footer(
      "Run quillrpc SUBCOMMAND --help (or quillrpc help SUBCOMMAND) for a subcommand's "
      "options.\n"
      "Exit status: 0 on success, 1 when the library refuses the input, 2 on bad usage, "
      "unreadable input or a failure of the system, 130 (SIGINT) or 143 (SIGTERM) when a "
      "signal interrupted call or exchange, which cancelled its call.");

  std::vector<std::pair<CLI::App*, std::unique_ptr<quillrpc::Command>>> commands;
  for (const quillrpc::CommandFactory make : kCommands) {
    std::unique_ptr<quillrpc::Command> command = make();
    CLI::App* subcommand = command->Define(app);
    commands.emplace_back(subcommand, std::move(command));
  }

  if (const char* unknown = UnknownSubcommand(app, argc, argv)) {
    quillrpc::PrintFailure(quillrpc::kExitError, quillrpc::UnknownSubcommandMessage(app, unknown));
    return quillrpc::kExitError;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // --help and --version are reported as "parse errors" with status 0; every other one is
    // bad usage, reported as JSON too for a command line that asks for --json.
    if (error.get_exit_code() != 0 && HasJSONFlag(argc, argv)) {
      quillrpc::SetJSONErrors(true);
      quillrpc::PrintFailure(quillrpc::kExitError, error.what());
      return quillrpc::kExitError;
    }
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
    quillrpc::PrintFailure(quillrpc::kExitError, error.what());
  } catch (...) {
    quillrpc::PrintFailure(quillrpc::kExitError, "unexpected failure");
  }
  return quillrpc::kExitError;
}
