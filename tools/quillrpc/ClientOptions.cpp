/*
 * Turns the command line of the client commands into values for a call, and the outcome of that
 * call into messages and an exit status. The Add functions bind options to a ClientOptions, the
 * Read functions convert its raw text after parsing, and ReportOutcome comes last, once the
 * collector has stopped waiting. The bound ClientOptions must therefore outlive the parsing.
 */
#include "ClientOptions.h"

#include "Command.h"
#include "Input.h"
#include "JSONText.h"
#include "SignalWatch.h"
#include "TLSFlags.h"
#include "ToolClient.h"
#include "ToolOutput.h"
#include "ToolSpec.h"
#include "UsageError.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace quillrpc {

namespace {

// One day, 86400000 ms, which fits in a 32-bit int.
constexpr int kLongestMilliseconds = 24 * 3600 * 1000;

// The message of kInterrupted, once the call is cancelled.
void ReportCancellation(ToolClient& client, bool cancelled, int signal,
                        const ClientOptions& options) {
  // The caller has already run the cancel function; `cancelled` is its result, false when there
  // was no longer a call to cancel.
  const std::string what = options.mMethod + " on " + SignalName(signal);
  if (!cancelled) {
    PrintFailure(kExitSignalled + signal, "stopped waiting for " + what);  // it had ended
    return;
  }
  // Sync gets the full --timeout again, so an interrupted command can take up to that much longer
  // before it exits.
  const AnswerCollector::Outcome confirmation =
      client.Sync(std::chrono::milliseconds(options.mTimeoutMilliseconds));
  // An error answer confirms as well as a result does: what counts is that the server replied
  // after the cancellation was sent.
  if (confirmation == AnswerCollector::Outcome::kComplete ||
      confirmation == AnswerCollector::Outcome::kErrorAnswer) {
    PrintFailure(kExitSignalled + signal, "cancelled " + what);
  } else {
    PrintFailure(kExitSignalled + signal, "cancelled " + what + ", but " + client.Spec() +
                                              " did not confirm the cancellation");
  }
}

// Why a connection may have ended before the answer: an answer over this tool's frame limit
// closes the connection. (A server answers one over its own limit with -10009 instead.)
std::string FrameLimitHint(ToolClient& client) {
  // A zero count gives an empty hint, which leaves the caller's message unchanged.
  const std::uint64_t refused = client.Network().GetCounters().mFramesTooLarge;
  if (refused == 0) return std::string();
  return ": the answer was over this tool's frame limit of " +
         std::to_string(client.MaxMessageBytes()) + " bytes";
}

}  // namespace

void AddConnectionOptions(CLI::App& command, ClientOptions& options) {
  // Must come before add_option: capture_default_str records the value held at that moment for the
  // help text.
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
      .add_option("--max-message-bytes", options.mMaxMessageBytes,
                  "the largest message to send or receive (default: 64 MiB)")
      ->type_name("BYTES")
      ->check(CLI::Range(std::size_t{64}, std::size_t{0xFFFFFFFF}));
  AddClientTLSFlags(command, options.mTLS);
}

void AddClientOptions(CLI::App& command, ClientOptions& options) {
  AddConnectionOptions(command, options);
  command
      .add_option("--push", options.mPushes,
                  "print each push named NAME with N params as it arrives (repeatable)")
      ->type_name("NAME:N");
  // Positionals are filled in the order they are added, so METHOD has to be registered before
  // PARAMS.
  command.add_option("METHOD", options.mMethod, "the method to call")->required();
  command
      .add_option("PARAMS", options.mParams,
                  "the params, one JSON array; - reads it from standard input, @FILE from FILE")
      ->capture_default_str();
}

void AddJSONFlag(CLI::App& command, ClientOptions& options, const std::string& description) {
  command.add_flag("--json", options.mJSON, description);
}

// A spec given as a positional argument wins over --connect, whose value is never empty-checked
// here because it starts from the default.
std::string ConnectSpec(const ClientOptions& options) {
  return CompleteSpec(options.mPositionalSpec.empty() ? options.mSpec : options.mPositionalSpec);
}

// Text such as [1,2] is parsed directly, - reads standard input, and @in.json reads in.json. Empty
// text also goes straight to the parser, since comparing from position 0 is valid on an empty
// string.
quillmarshal::Variant ReadParams(const ClientOptions& options) {
  const std::string& params = options.mParams;
  if (params != "-" && params.compare(0, 1, "@") != 0) return ParseArrayText(params);
  const std::string path = params == "-" ? params : params.substr(1);
  std::vector<std::uint8_t> bytes;
  std::string error;
  if (!ReadInput(path, bytes, error)) throw UsageError("PARAMS: " + error);
  return ParseArrayText(std::string(bytes.begin(), bytes.end()), "PARAMS from " + InputName(path));
}

// Zero is accepted here, unlike for --timeout. No default is captured, because an absent deadline
// is a state of its own.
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
  // Tests whether a deadline was given, not its value: --deadline 0 sets a deadline of 0 ms, while
  // leaving the option out sets none.
  if (options.mDeadlineMilliseconds) {
    callOptions.mDeadline = std::chrono::milliseconds(*options.mDeadlineMilliseconds);
  }
  return callOptions;
}

// `wanted` is the number of answers expected, with 0 meaning that no number was set. `cancel` is
// called only for an interruption, so the client and whatever `cancel` refers to must still be
// alive here.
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
      // With no number set, the server ending the exchange is the normal finish; otherwise it
      // ended before enough answers came.
      if (wanted == 0) return kExitSuccess;
      PrintFailure(kExitError, ofWanted + ", then the server ended the exchange");
      return kExitError;
    // Nothing is printed at this point, as the error answer itself went to the collector.
    case AnswerCollector::Outcome::kErrorAnswer:
      return kExitRefused;
    case AnswerCollector::Outcome::kConnectionLost:
      PrintFailure(kExitError, "the connection to " + client.Spec() + " ended before " +
                                   options.mMethod + " was answered" + FrameLimitHint(client));
      return kExitError;
    case AnswerCollector::Outcome::kInterrupted: {
      // The status is the base plus the signal number, so SIGINT, signal 2, gives the 130 that the
      // help of call states.
      const int signal = answers.Signal();
      ReportCancellation(client, cancel(), signal, options);
      return kExitSignalled + signal;
    }
    // Leaves the switch for the timeout messages below; every other case returns.
    case AnswerCollector::Outcome::kTimedOut:
      break;
  }
  // With 2 of 5 answers to count after a 1000 ms timeout, the message reads "2 of 5 answers to
  // count, then none within 1000 ms".
  if (count == 0) {
    PrintFailure(kExitError, "no answer to " + options.mMethod + " from " + client.Spec() + within);
  } else {
    PrintFailure(kExitError, ofWanted + ", then none" + within);
  }
  return kExitError;
}

}  // namespace quillrpc
