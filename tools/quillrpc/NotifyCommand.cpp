// quillrpc notify [--connect SPEC] [--timeout MS] [--push NAME:N] METHOD [PARAMS]: sends one
// notification and exits once the server has taken it.

#include "ClientOptions.h"
#include "Command.h"
#include "JSONText.h"
#include "ToolClient.h"
#include "ToolOutput.h"
#include "ToolSpec.h"

#include <quillmarshal/ValueTree.h>

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace quillrpc {

namespace {

// The method of the request that follows the notification. Any answer will do, usually
// -10002 "Unknown request".
constexpr char kSyncMethod[] = "quillrpc.sync";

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
    const quillmarshal::Variant params = ParseArrayText(mOptions.mParams);
    const quillmarshal::WString method = MethodName(mOptions.mMethod);
    AnswerCollector sync(1, false);
    ToolClient client(CompleteSpec(mOptions.mSpec), ReadPushOptions(mOptions),
                      [&sync] { sync.OnClosed(); });
    client.Client().SendNotification(BuildMessage(method, params));
    client.Client().SendRequest(
        BuildMessage(quillcore::AsciiToUTF16(kSyncMethod),
                     quillmarshal::Variant(new boost::any(quillmarshal::Array()))),
        [&sync](const quillmarshal::Variant& result) { sync.OnResult(result); },
        [&sync](std::int32_t code, const quillmarshal::WString& message) {
          sync.OnError(code, message);
        });
    const AnswerCollector::Outcome outcome =
        sync.Wait(std::chrono::milliseconds(mOptions.mTimeoutMilliseconds));
    switch (outcome) {
      case AnswerCollector::Outcome::kComplete:
      case AnswerCollector::Outcome::kErrorAnswer:
        return kExitSuccess;
      case AnswerCollector::Outcome::kTimedOut:
      case AnswerCollector::Outcome::kQuiet:
        PrintErrorLine("quillrpc: " + client.Spec() + " did not confirm the notification within " +
                       std::to_string(mOptions.mTimeoutMilliseconds) + " ms");
        return kExitError;
      case AnswerCollector::Outcome::kConnectionLost:
        break;
    }
    PrintErrorLine("quillrpc: the connection to " + client.Spec() +
                   " ended before the server confirmed the notification");
    return kExitError;
  }

 private:
  ClientOptions mOptions;
};

}  // namespace

std::unique_ptr<Command> MakeNotifyCommand() { return std::make_unique<NotifyCommand>(); }

}  // namespace quillrpc
