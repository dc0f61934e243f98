#pragma once

#include <cstdint>
#include <string>

namespace quillrpc {

// Whole lines on stdout or stderr, flushed at once, from any thread: the transport's threads
// print answers and pushes while the main thread prints its own lines. Locks: one output
// mutex, around the write only.
void PrintLine(const std::string& line);
void PrintErrorLine(const std::string& line);

// How failures are reported: as lines on stderr (the default), or, for a command run with
// --json, as one JSON object {"error":{"code":CODE,"message":MESSAGE}} on stdout. Set it on
// the main thread before the transport's threads may report.
void SetJSONErrors(bool json);

// A failure of the tool itself, which ends it with the exit status `code`: `prefix` and
// MESSAGE on stderr, or the JSON object with `code` and MESSAGE on stdout.
void PrintFailure(int code, const std::string& message, const std::string& prefix = "quillrpc: ");

// An error answer of the server: "error CODE: MESSAGE" on stderr, or the JSON object.
void PrintErrorAnswer(std::int32_t code, const std::string& message);

}  // namespace quillrpc
