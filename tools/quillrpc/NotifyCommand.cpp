// quillrpc notify [--connect SPEC] [--timeout MS] [--push NAME:N] METHOD [PARAMS]: sends one
// notification and exits once the server has taken it.

#include "ClientOptions.h"
#include "Command.h"
#include "JSONText.h"
#include "ToolClient.h"
#include "ToolOutput.h"

#include <quillmarshal/ValueTree.h>

#include <CLI/CLI.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace quillrpc {

namespace {

class NotifyCommand final : public Command {
 public:
  CLI::App* Define(CLI::App& app) override {
    CLI::App* command = app.add_subcommand("notify", "Send one notification.");
    AddClientOptions(*command, mOptions);
    command->footer(
        "Nothing answers a notification. To know that the server has taken it, notify then\n"
        "sends a request for \"quillrpc.sync\" and exits on its answer, whatever it is (usually\n"
        "-10002 \"Unknown request\"): a session delivers its messages in order.\n"
        "Exit status: 0 delivered, 2 usage, connection or timeout.");
    return command;
  }

  // Exiting right after the send could drop the notification from the transport's queue, so
  // this waits for the answer to a request sent after it.
  int Run() override {
    const quillmarshal::Variant params = ReadParams(mOptions);
    const quillmarshal::WString method = MethodName(mOptions.mMethod);
    ToolClient client(mOptions, [] {});
    client.Client().SendNotification(BuildMessage(method, params));
    const AnswerCollector::Outcome outcome =
        client.Sync(std::chrono::milliseconds(mOptions.mTimeoutMilliseconds));
    if (outcome == AnswerCollector::Outcome::kComplete ||
        outcome == AnswerCollector::Outcome::kErrorAnswer) {
      return kExitSuccess;
    }
    if (outcome == AnswerCollector::Outcome::kConnectionLost) {
      PrintFailure(kExitError, "the connection to " + client.Spec() +
                                   " ended before the server confirmed the notification");
    } else {
      PrintFailure(kExitError, client.Spec() + " did not confirm the notification within " +
                                   std::to_string(mOptions.mTimeoutMilliseconds) + " ms");
    }
    return kExitError;
  }

 private:
  ClientOptions mOptions;
};

}  // namespace

std::unique_ptr<Command> MakeNotifyCommand() { return std::make_unique<NotifyCommand>(); }

}  // namespace quillrpc
