#pragma once

#include <string>

namespace quillrpc {

// Whole lines on stdout or stderr, flushed at once, from any thread: the transport's threads
// print answers and pushes while the main thread prints its own lines. Locks: one output
// mutex, around the write only.
void PrintLine(const std::string& line);
void PrintErrorLine(const std::string& line);

}  // namespace quillrpc
