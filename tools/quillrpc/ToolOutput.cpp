#include "ToolOutput.h"

#include <iostream>
#include <mutex>

namespace quillrpc {

namespace {

std::mutex sOutputMutex;

void Write(std::ostream& out, const std::string& line) {
  const std::lock_guard<std::mutex> lock(sOutputMutex);
  out << line << '\n';
  out.flush();
}

}  // namespace

void PrintLine(const std::string& line) { Write(std::cout, line); }

void PrintErrorLine(const std::string& line) { Write(std::cerr, line); }

}  // namespace quillrpc
