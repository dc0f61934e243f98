#pragma once

#include <CLI/CLI.hpp>

#include <memory>

namespace quillrpc {

// Exit statuses shared by every subcommand.
constexpr int kExitSuccess = 0;
constexpr int kExitRefused = 1;  // the input was read, and the library refused it
constexpr int kExitError = 2;    // bad usage, unreadable input, or a failure of the system
// Plus the signal's number (130 for SIGINT, 143 for SIGTERM): the signal interrupted a client
// subcommand, which cancelled its call.
constexpr int kExitSignalled = 128;

// One subcommand of quillrpc. main() has each command define its CLI11 subcommand, reads the
// command line, and runs the command that was chosen.
//
// Owns: the values its options are read into. Threads: main's only.
class Command {
 public:
  virtual ~Command() = default;

  // Adds the subcommand, with its options and help, to `app`, which owns what it adds.
  virtual CLI::App* Define(CLI::App& app) = 0;

  // Runs the chosen subcommand once its options are read; the result is the exit status.
  // Writes its output to standard output and its messages to standard error.
  virtual int Run() = 0;
};

typedef std::unique_ptr<Command> (*CommandFactory)();

// One factory a subcommand, each in its own file; main() lists them in the order of --help.
std::unique_ptr<Command> MakeParseCommand();
std::unique_ptr<Command> MakeDemoCommand();
std::unique_ptr<Command> MakeServeCommand();
std::unique_ptr<Command> MakeCallCommand();
std::unique_ptr<Command> MakeExchangeCommand();
std::unique_ptr<Command> MakeNotifyCommand();
std::unique_ptr<Command> MakeBenchCommand();
std::unique_ptr<Command> MakeListCommand();
std::unique_ptr<Command> MakePingCommand();
std::unique_ptr<Command> MakeStatsCommand();
std::unique_ptr<Command> MakeHelpCommand();

}  // namespace quillrpc
