#pragma once

#include "AnswerCollector.h"
#include "PushOption.h"

#include <CLI/CLI.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace quillrpc {

// What call, exchange and notify share on their command lines.
struct ClientOptions {
  std::string mSpec;
  int mTimeoutMilliseconds = 10000;  // the longest wait for the (next) answer
  std::vector<std::string> mPushes;
  std::string mMethod;
  std::string mParams = "[]";
};

// Adds --connect, --timeout, --push, METHOD and PARAMS to `command`.
void AddClientOptions(CLI::App& command, ClientOptions& options);

// The --push options, read; throws UsageError.
std::vector<PushOption> ReadPushOptions(const ClientOptions& options);

// The exit code of an outcome; prints the tool's message for a lost connection or a timeout
// on stderr. `answers` of `wanted` came (wanted 0: no limit).
int ReportOutcome(AnswerCollector::Outcome outcome, const ClientOptions& options,
                  std::size_t answers, std::size_t wanted);

}  // namespace quillrpc
