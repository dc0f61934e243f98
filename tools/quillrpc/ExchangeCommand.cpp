// quillrpc exchange [--connect SPEC] [--timeout MS] [--deadline MS] [--count N]
// [--push NAME:N] METHOD [PARAMS]: sends one exchange request and prints each answer on its
// own line.

#include "ClientOptions.h"
#include "Command.h"
#include "JSONText.h"
#include "SignalWatch.h"
#include "ToolClient.h"
#include "ToolOutput.h"
#include "Validators.h"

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
    AddDeadlineOption(*command, mOptions);
    command->add_option("--count", mCount, "stop after N answers (0: no limit)")
        ->type_name("N")
        ->check(NotNegative())
        ->capture_default_str();
    command->footer(
        "Prints the answers until the server ends the exchange, --count of them came, an error\n"
        "answer (\"error CODE: MESSAGE\" on stderr; the end of --deadline is \"error -10005: RPC\n"
        "deadline exceeded\") or --timeout milliseconds without an answer, then completes the\n"
        "exchange. Without --count, the server's end or that quiet spell is the normal end.\n"
        "SIGINT (Ctrl-C) or SIGTERM while waiting cancels the exchange on the server (rpc.cancel)\n"
        "before the tool exits; a second one ends it at once.\n"
        "Exit status: 0 done, 1 error answer or deadline, 2 usage, connection, or fewer than\n"
        "--count answers, 130 SIGINT, 143 SIGTERM.");
    return command;
  }

  int Run() override {
    // PARAMS are read before the connection is made, so a usage error in them is thrown without
    // reaching the server.
    const quillmarshal::Variant params = ReadParams(mOptions);
    const quillmarshal::WString method = MethodName(mOptions.mMethod);
    // Declared before the client and the signal watch, whose callbacks refer to it, so it is
    // destroyed after both.
    AnswerCollector answers(mCount, true);
    ToolClient client(mOptions, [&answers] { answers.OnClosed(); });
    // Watching starts before the request is sent, so a signal that arrives during the send is
    // already noted in `answers`.
    const SignalWatch signals([&answers](int signal) { answers.OnInterrupted(signal); });
    const std::int64_t xid = client.Client().SendRequestEx(
        BuildMessage(method, params),
        [&answers](std::int64_t, const quillmarshal::Variant& result) { answers.OnResult(result); },
        [&answers](std::int64_t, std::int32_t code, const quillmarshal::WString& message) {
          answers.OnError(code, message);
        },
        [&answers](std::int64_t) { answers.OnEnd(); }, ReadCallOptions(mOptions));
    // An xid of 0 means the request did not go out; no answer could come, so this returns without
    // waiting for the timeout.
    if (xid == 0) {
      PrintFailure(kExitError, "cannot send " + mOptions.mMethod + " to " + client.Spec());
      return kExitError;
    }
    const AnswerCollector::Outcome outcome =
        answers.Wait(std::chrono::milliseconds(mOptions.mTimeoutMilliseconds));
    // Completing the exchange makes the client drop later answers, for instance those beyond
    // --count. An interrupted exchange is left open, because ReportOutcome still has to cancel it
    // on the server under the same xid.
    if (outcome != AnswerCollector::Outcome::kInterrupted) client.Client().CompleteRequestEx(xid);
    // The callback runs only for an interruption. mCount goes along so that too few answers can be
    // told from a normal end: with --count 3, an exchange that ends after two answers exits with
    // 2, while with 0 the server's end is a success.
    return ReportOutcome(outcome, answers, mOptions, mCount, client,
                         [&client, xid] { return client.Client().CancelRequestEx(xid); });
  }

 private:
  ClientOptions mOptions;
  std::size_t mCount = 0;
};

}  // namespace

std::unique_ptr<Command> MakeExchangeCommand() { return std::make_unique<ExchangeCommand>(); }

}  // namespace quillrpc
