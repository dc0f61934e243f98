// quillrpc stats [--connect SPEC | SPEC] [--timeout MS] [--json]: prints a server's figures
// per method, as its rpc.stats answers, as a table.

#include "Command.h"
#include "IntrospectionText.h"
#include "ServerQuery.h"
#include "ToolOutput.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <string>

namespace quillrpc {

namespace {

// Holds only the options; the request and its printing are left to PrintQueryAnswer, with
// StatsTable as the formatter.
class StatsCommand final : public Command {
 public:
  CLI::App* Define(CLI::App& app) override {
    CLI::App* command = app.add_subcommand(
        "stats", "Print a server's calls, errors, calls in flight and latency per method.");
    // Binds to mOptions by reference, so the values are in place once the command line is parsed,
    // before Run.
    AddQueryOptions(*command, mOptions);
    command->footer(
        "Asks the server for rpc.stats and prints one row per method that has been called:\n"
        "its calls, errors (of every code), calls in flight, and the median and 99th\n"
        "percentile of its latency in milliseconds, from receipt to answer. With --json the\n"
        "answer is printed as it came (latencies in microseconds, errors by code).\n"
        "Exit status: 0 printed, 1 error answer, 2 usage, connection or timeout.");
    return command;
  }

  int Run() override {
    // Comes before the query so that a failure while connecting or waiting is already reported in
    // the chosen form.
    SetJSONErrors(mOptions.mJSON);
    // StatsTable is called only for a successful answer without --json.
    return PrintQueryAnswer(mOptions, "rpc.stats", StatsTable);
  }

 private:
  ClientOptions mOptions;
};

}  // namespace

std::unique_ptr<Command> MakeStatsCommand() { return std::make_unique<StatsCommand>(); }

}  // namespace quillrpc
