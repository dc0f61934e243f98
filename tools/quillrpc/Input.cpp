/*
 * Collects a whole input in memory through C stdio, treating "-" as standard input, which it reads
 * but leaves open.
 */
#include "Input.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace quillrpc {

std::string InputName(const std::string& path) { return path == "-" ? "standard input" : path; }

bool ReadInput(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& error) {
  const bool standardInput = path == "-";
  std::FILE* file = standardInput ? stdin : std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = "cannot read " + InputName(path) + ": " + std::generic_category().message(errno);
    return false;
  }
  // Cleared only once the input is open: a failed open leaves the caller's bytes as they were,
  // while a failed read leaves what came before the error.
  bytes.clear();
  unsigned char buffer[1 << 16];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    bytes.insert(bytes.end(), buffer, buffer + count);
  }
  // Saved before fclose, which may change errno.
  const int reason = std::ferror(file) != 0 ? errno : 0;
  if (!standardInput) std::fclose(file);
  if (reason != 0) {
    error = "cannot read " + InputName(path) + ": " + std::generic_category().message(reason);
    return false;
  }
  return true;
}

}  // namespace quillrpc
