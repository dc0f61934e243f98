#pragma once

#include "AnswerCollector.h"
#include "PushOption.h"

#include <quillmarshal/CallOptions.h>
#include <quillmarshal/ValueTree.h>

#include <quilltransport/TLSOptions.h>

#include <CLI/CLI.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillrpc {

class ToolClient;

// What the commands that connect share on their command lines.
struct ClientOptions {
  std::string mSpec;
  std::string mPositionalSpec;               // list, ping and stats: SPEC in place of --connect
  int mTimeoutMilliseconds = 10000;          // the longest wait for the (next) answer
  std::optional<int> mDeadlineMilliseconds;  // the call's own deadline, sent with it
  std::vector<std::string> mPushes;
  std::string mMethod;
  std::string mParams = "[]";
  quilltransport::TLSOptions mTLS;
  std::size_t mMaxMessageBytes = 0;  // 0: the network's default
  bool mJSON = false;
};

// Adds --connect, --timeout, --max-message-bytes and the TLS flags (TLSFlags.h) to `command`.
void AddConnectionOptions(CLI::App& command, ClientOptions& options);

// Adds the connection options, --push, METHOD and PARAMS to `command`.
void AddClientOptions(CLI::App& command, ClientOptions& options);

// Adds --json to `command`: failures are reported as one JSON object on stdout (ToolOutput.h).
void AddJSONFlag(CLI::App& command, ClientOptions& options, const std::string& description);

// The spec to connect to: the positional SPEC if given, else --connect, completed
// (CompleteSpec).
std::string ConnectSpec(const ClientOptions& options);

// PARAMS, read from the command line, from standard input for "-" or from the file FILE for
// "@FILE"; throws UsageError when it cannot be read or is no JSON array (ParseArrayText).
quillmarshal::Variant ReadParams(const ClientOptions& options);

// Adds --deadline to `command`, for call and exchange.
void AddDeadlineOption(CLI::App& command, ClientOptions& options);

// The --push options, read; throws UsageError.
std::vector<PushOption> ReadPushOptions(const ClientOptions& options);

// The --deadline, as the call is sent with it.
quillmarshal::CallOptions ReadCallOptions(const ClientOptions& options);

// The exit status of the call's outcome, with the tool's message (PrintFailure) for a lost
// connection (which names the frame limit, as a server that cannot send an answer closes the
// connection), a timeout, an early end or an interruption. For kInterrupted it first cancels the
// call through `cancel` (RPCClient::CancelRequest or CancelRequestEx, on this thread) and, when
// that sent rpc.cancel, waits within --timeout until the server has read it
// (ToolClient::Sync), so that the cancellation is not lost when the tool exits. `answers` has
// decided `outcome`; `wanted` answers were asked for (0: no limit).
int ReportOutcome(AnswerCollector::Outcome outcome, AnswerCollector& answers,
                  const ClientOptions& options, std::size_t wanted, ToolClient& client,
                  const std::function<bool()>& cancel);

}  // namespace quillrpc
