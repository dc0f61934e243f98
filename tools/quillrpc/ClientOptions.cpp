#include "ClientOptions.h"

#include "Command.h"
#include "SignalWatch.h"
#include "TLSFlags.h"
#include "ToolClient.h"
#include "ToolOutput.h"
#include "ToolSpec.h"

#include <chrono>

namespace quillrpc {

namespace {

constexpr int kLongestMilliseconds = 24 * 3600 * 1000;

// The message of kInterrupted, once the call is cancelled.
void ReportCancellation(ToolClient& client, bool cancelled, int signal,
                        const ClientOptions& options) {
  const std::string what = options.mMethod + " on " + SignalName(signal);
  if (!cancelled) {
    PrintErrorLine("quillrpc: stopped waiting for " + what);  // it had ended meanwhile
    return;
  }
  const AnswerCollector::Outcome confirmation =
      client.Sync(std::chrono::milliseconds(options.mTimeoutMilliseconds));
  if (confirmation == AnswerCollector::Outcome::kComplete ||
      confirmation == AnswerCollector::Outcome::kErrorAnswer) {
    PrintErrorLine("quillrpc: cancelled " + what);
  } else {
    PrintErrorLine("quillrpc: cancelled " + what + ", but " + client.Spec() +
                   " did not confirm the cancellation");
  }
}

}  // namespace

void AddClientOptions(CLI::App& command, ClientOptions& options) {
  options.mSpec = DefaultSpec();
  command.add_option("--connect", options.mSpec, "the server's endpoint")
      ->type_name("SPEC")
      ->capture_default_str();
  command
      .add_option("--timeout", options.mTimeoutMilliseconds,
                  "the longest wait for the connection and for an answer, in milliseconds")
      ->type_name("MS")
      ->check(CLI::Range(1, kLongestMilliseconds))
      ->capture_default_str();
  command
      .add_option("--push", options.mPushes,
                  "print each push named NAME with N params as it arrives (repeatable)")
      ->type_name("NAME:N");
  AddClientTLSFlags(command, options.mTLS);
  command.add_option("METHOD", options.mMethod, "the method to call")->required();
  command.add_option("PARAMS", options.mParams, "the params, one JSON array")
      ->capture_default_str();
}

void AddDeadlineOption(CLI::App& command, ClientOptions& options) {
  command
      .add_option("--deadline", options.mDeadlineMilliseconds,
                  "how long the call may take, in milliseconds; sent to the server with it, "
                  "and the call ends with error -10005 when it passes (default: no deadline)")
      ->type_name("MS")
      ->check(CLI::Range(0, kLongestMilliseconds));
}

std::vector<PushOption> ReadPushOptions(const ClientOptions& options) {
  std::vector<PushOption> pushes;
  for (const std::string& push : options.mPushes) pushes.push_back(ParsePushOption(push));
  return pushes;
}

quillmarshal::CallOptions ReadCallOptions(const ClientOptions& options) {
  quillmarshal::CallOptions callOptions;
  if (options.mDeadlineMilliseconds) {
    callOptions.mDeadline = std::chrono::milliseconds(*options.mDeadlineMilliseconds);
  }
  return callOptions;
}

int ReportOutcome(AnswerCollector::Outcome outcome, AnswerCollector& answers,
                  const ClientOptions& options, std::size_t wanted, ToolClient& client,
                  const std::function<bool()>& cancel) {
  const std::size_t count = answers.Answers();
  const std::string ofWanted =
      std::to_string(count) + " of " + std::to_string(wanted) + " answers to " + options.mMethod;
  const std::string within = " within " + std::to_string(options.mTimeoutMilliseconds) + " ms";
  switch (outcome) {
    case AnswerCollector::Outcome::kComplete:
    case AnswerCollector::Outcome::kQuiet:
      return kExitSuccess;
    case AnswerCollector::Outcome::kEnded:
      if (wanted == 0) return kExitSuccess;
      PrintErrorLine("quillrpc: " + ofWanted + ", then the server ended the exchange");
      return kExitError;
    case AnswerCollector::Outcome::kErrorAnswer:
      return kExitRefused;
    case AnswerCollector::Outcome::kConnectionLost:
      PrintErrorLine("quillrpc: the connection to " + client.Spec() + " ended before " +
                     options.mMethod + " was answered");
      return kExitError;
    case AnswerCollector::Outcome::kInterrupted: {
      const int signal = answers.Signal();
      ReportCancellation(client, cancel(), signal, options);
      return kExitSignalled + signal;
    }
    case AnswerCollector::Outcome::kTimedOut:
      break;
  }
  if (count == 0) {
    PrintErrorLine("quillrpc: no answer to " + options.mMethod + " from " + client.Spec() + within);
  } else {
    PrintErrorLine("quillrpc: " + ofWanted + ", then none" + within);
  }
  return kExitError;
}

}  // namespace quillrpc
