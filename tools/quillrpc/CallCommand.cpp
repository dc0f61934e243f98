// quillrpc call [--connect SPEC] [--timeout MS] [--deadline MS] [--push NAME:N] [--json]
// METHOD [PARAMS]: sends one request and prints its result as JSON.

#include "ClientOptions.h"
#include "Command.h"
#include "JSONText.h"
#include "SignalWatch.h"
#include "ToolClient.h"
#include "ToolOutput.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace quillrpc {

namespace {

// One request runs from the command line to an exit status here: Define binds the arguments to
// mOptions, Run reads them back, sends the request and waits for the collector to settle. CLI11
// writes the parsed values through references into mOptions, so the object must stay in place from
// Define until Run is done.
class CallCommand final : public Command {
 public:
  CLI::App* Define(CLI::App& app) override {
    CLI::App* command =
        app.add_subcommand("call", "Send one request and print its result as JSON on stdout.");
    AddClientOptions(*command, mOptions);
    AddDeadlineOption(*command, mOptions);
    AddJSONFlag(*command, mOptions,
                "report an error answer or a failure as one JSON object "
                "{\"error\":{\"code\":N,\"message\":\"...\"}} on stdout");
    command->footer(
        "An error answer prints \"error CODE: MESSAGE\" on stderr; so does the end of\n"
        "--deadline (\"error -10005: RPC deadline exceeded\"). --timeout only bounds the wait;\n"
        "the server knows nothing of it. SIGINT (Ctrl-C) or SIGTERM while waiting cancels the\n"
        "request on the server (rpc.cancel) before the tool exits; a second one ends it at once.\n"
        "Exit status: 0 result, 1 error answer or deadline, 2 usage, connection or timeout,\n"
        "130 SIGINT, 143 SIGTERM. With --json the error object's code is the server's error\n"
        "code for an error answer (-10005 for the deadline), else the exit status.");
    return command;
  }

  int Run() override {
    // Set before the params are read, because ReadParams can already throw a UsageError and that
    // failure should find the JSON setting in place.
    SetJSONErrors(mOptions.mJSON);
    const quillmarshal::Variant params = ReadParams(mOptions);
    const quillmarshal::WString method = MethodName(mOptions.mMethod);
    // Declared before the client and the signal watch, which both hold references to it in their
    // callbacks. Locals are destroyed in reverse order, so both are gone before the collector is.
    AnswerCollector answers(1, true);
    ToolClient client(mOptions, [&answers] { answers.OnClosed(); });
    const SignalWatch signals([&answers](int signal) { answers.OnInterrupted(signal); });
    const std::int64_t id = client.Client().SendRequest(
        BuildMessage(method, params),
        [&answers](const quillmarshal::Variant& result) { answers.OnResult(result); },
        [&answers](std::int32_t code, const quillmarshal::WString& message) {
          answers.OnError(code, message);
        },
        ReadCallOptions(mOptions));
    // This wait is bounded by --timeout alone. A --deadline travels separately, in the call
    // options given to SendRequest.
    const AnswerCollector::Outcome outcome =
        answers.Wait(std::chrono::milliseconds(mOptions.mTimeoutMilliseconds));
    // The 1 is the number of answers wanted, the same as given to the collector. The cancel
    // function runs only after an interruption; a timeout returns without cancelling the request.
    return ReportOutcome(outcome, answers, mOptions, 1, client,
                         [&client, id] { return client.Client().CancelRequest(id); });
  }

 private:
  ClientOptions mOptions;
};

}  // namespace

std::unique_ptr<Command> MakeCallCommand() { return std::make_unique<CallCommand>(); }

}  // namespace quillrpc
