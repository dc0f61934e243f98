// quillrpc exchange [--connect SPEC] [--timeout MS] [--count N] [--push NAME:N] METHOD
// [PARAMS]: sends one exchange request and prints each answer on its own line.

#include "ClientOptions.h"
#include "Command.h"
#include "JSONText.h"
#include "ToolClient.h"
#include "ToolOutput.h"
#include "ToolSpec.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quillrpc {

namespace {

class ExchangeCommand final : public Command {
 public:
  CLI::App* Define(CLI::App& app) override {
    CLI::App* command = app.add_subcommand(
        "exchange", "Send one exchange request and print each answer on its own line.");
    AddClientOptions(*command, mOptions);
    command->add_option("--count", mCount, "stop after N answers (0: no limit)")
        ->type_name("N")
        ->capture_default_str();
    command->footer(
        "Prints the answers until --count of them came, an error answer (\"error CODE: MESSAGE\"\n"
        "on stderr) or --timeout milliseconds without an answer, then completes the exchange.\n"
        "Without --count, that quiet spell is the normal end.\n"
        "Exit status: 0 done, 1 error answer, 2 usage, connection, or fewer than --count answers.");
    return command;
  }

  int Run() override {
    const quillmarshal::Variant params = ParseArrayText(mOptions.mParams);
    const quillmarshal::WString method = MethodName(mOptions.mMethod);
    AnswerCollector answers(mCount, true);
    ToolClient client(CompleteSpec(mOptions.mSpec), ReadPushOptions(mOptions),
                      [&answers] { answers.OnClosed(); });
    const std::int64_t xid = client.Client().SendRequestEx(
        BuildMessage(method, params),
        [&answers](std::int64_t, const quillmarshal::Variant& result) { answers.OnResult(result); },
        [&answers](std::int64_t, std::int32_t code, const quillmarshal::WString& message) {
          answers.OnError(code, message);
        });
    if (xid == 0) {
      client.Client().CompleteAllRequestEx();  // an exchange that was not sent stays pending
      PrintErrorLine("quillrpc: cannot send " + mOptions.mMethod + " to " + client.Spec());
      return kExitError;
    }
    const AnswerCollector::Outcome outcome =
        answers.Wait(std::chrono::milliseconds(mOptions.mTimeoutMilliseconds));
    client.Client().CompleteRequestEx(xid);
    return ReportOutcome(outcome, mOptions, answers.Answers(), mCount);
  }

 private:
  ClientOptions mOptions;
  std::size_t mCount = 0;
};

}  // namespace

std::unique_ptr<Command> MakeExchangeCommand() { return std::make_unique<ExchangeCommand>(); }

}  // namespace quillrpc
