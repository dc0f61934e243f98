#pragma once

#include "ClientOptions.h"

#include <quillmarshal/ValueTree.h>

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

namespace quillrpc {

// What list, ping and stats share: one request for a built-in method of the server.

// Adds the connection options (AddConnectionOptions), an optional positional SPEC that
// stands in for --connect, and --json to `command`.
void AddQueryOptions(CLI::App& command, ClientOptions& options);

// Sends a request for `method` (e.g. "rpc.methods") with the params [] to the options' spec
// and waits up to --timeout for its answer. kExitSuccess with `result` set to the answer;
// otherwise the error answer or failure is reported (PrintErrorAnswer, PrintFailure) and the
// exit status returned. Throws what ToolClient throws.
int QueryServer(const ClientOptions& options, const std::string& method,
                quillmarshal::Variant& result);

// QueryServer, then prints the answer: as it came with --json, else the lines `toLines` makes
// of it. Returns QueryServer's status.
int PrintQueryAnswer(
    const ClientOptions& options, const std::string& method,
    const std::function<std::vector<std::string>(const quillmarshal::Variant&)>& toLines);

}  // namespace quillrpc
