#include "ClientOptions.h"

#include "Command.h"
#include "ToolOutput.h"
#include "ToolSpec.h"

namespace quillrpc {

void AddClientOptions(CLI::App& command, ClientOptions& options) {
  options.mSpec = DefaultSpec();
  command.add_option("--connect", options.mSpec, "the server's endpoint")
      ->type_name("SPEC")
      ->capture_default_str();
  command
      .add_option("--timeout", options.mTimeoutMilliseconds,
                  "the longest wait for an answer, in milliseconds")
      ->type_name("MS")
      ->check(CLI::Range(1, 24 * 3600 * 1000))
      ->capture_default_str();
  command
      .add_option("--push", options.mPushes,
                  "print each push named NAME with N params as it arrives (repeatable)")
      ->type_name("NAME:N");
  command.add_option("METHOD", options.mMethod, "the method to call")->required();
  command.add_option("PARAMS", options.mParams, "the params, one JSON array")
      ->capture_default_str();
}

std::vector<PushOption> ReadPushOptions(const ClientOptions& options) {
  std::vector<PushOption> pushes;
  for (const std::string& push : options.mPushes) pushes.push_back(ParsePushOption(push));
  return pushes;
}

int ReportOutcome(AnswerCollector::Outcome outcome, const ClientOptions& options,
                  std::size_t answers, std::size_t wanted) {
  const std::string within = " within " + std::to_string(options.mTimeoutMilliseconds) + " ms";
  switch (outcome) {
    case AnswerCollector::Outcome::kComplete:
    case AnswerCollector::Outcome::kQuiet:
      return kExitSuccess;
    case AnswerCollector::Outcome::kErrorAnswer:
      return kExitRefused;
    case AnswerCollector::Outcome::kConnectionLost:
      PrintErrorLine("quillrpc: the connection to " + CompleteSpec(options.mSpec) +
                     " ended before " + options.mMethod + " was answered");
      return kExitError;
    case AnswerCollector::Outcome::kTimedOut:
      break;
  }
  if (answers == 0) {
    PrintErrorLine("quillrpc: no answer to " + options.mMethod + " from " +
                   CompleteSpec(options.mSpec) + within);
  } else {
    PrintErrorLine("quillrpc: " + std::to_string(answers) + " of " + std::to_string(wanted) +
                   " answers to " + options.mMethod + ", then none" + within);
  }
  return kExitError;
}

}  // namespace quillrpc
