/*
 * Works out endpoint specs as plain text, from the environment or from a shorthand, without
 * checking that the endpoint exists.
 */
#include "ToolSpec.h"

#include <unistd.h>

#include <cstdlib>

namespace quillrpc {

namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read before threads
  // Unset and empty variables look the same to DefaultSpec, so both fall through to the next
  // choice.
  return value == nullptr ? std::string() : std::string(value);
}

bool IsDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string DefaultSpec() {
  const std::string runtimeDir = Environment("XDG_RUNTIME_DIR");
  if (!runtimeDir.empty()) return "unix:" + runtimeDir + "/quillrpc.sock";
  std::string tempDir = Environment("TMPDIR");
  if (tempDir.empty()) tempDir = "/tmp";
  // The user ID keeps users who share a temporary directory from colliding on one socket path.
  return "unix:" + tempDir + "/quillrpc-" + std::to_string(::getuid()) + ".sock";
}

std::string CompleteSpec(const std::string& spec) {
  if (spec == "memory:") return "memory:quillrpc";
  const std::string tcp = "tcp:";
  if (spec.compare(0, tcp.size(), tcp) != 0) return spec;
  const std::string rest = spec.substr(tcp.size());
  if (IsDigits(rest)) return tcp + "127.0.0.1:" + rest;
  if (!rest.empty() && rest[0] == ':') return tcp + "127.0.0.1" + rest;
  return spec;
}

}  // namespace quillrpc
