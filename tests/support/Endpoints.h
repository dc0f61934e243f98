#pragma once

// Fresh endpoints for tests that run over each kind of transport endpoint. Names and paths
// carry the process id and a counter, so no other test (or test run) uses them.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>

namespace quilltest {

// A socket path in the temporary directory.
inline std::string FreshSocketPath(const std::string& label) {
  static std::atomic<int> sCount(0);
  return "/tmp/qt-" + std::to_string(::getpid()) + "-" + label + "-" +
         std::to_string(sCount.fetch_add(1)) + ".sock";
}

// A memory: name that no other test in this program uses.
inline std::string FreshMemoryName(const std::string& label) {
  static std::atomic<int> sCount(0);
  return label + "-" + std::to_string(sCount.fetch_add(1));
}

// The kinds of endpoint, for tests run over each.
enum class Kind { kMemory, kUnix, kTCP, kTLS };

// Names the instances of a test run over several kinds.
inline std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
  switch (info.param) {
    case Kind::kMemory:
      return "Memory";
    case Kind::kUnix:
      return "Unix";
    case Kind::kTCP:
      return "TCP";
    case Kind::kTLS:
      return "TLS";
  }
  return "Unknown";
}

// A spec to listen on: a fresh memory: name or unix: path, or a tcp: or tls: port the system
// chooses.
inline std::string ListenSpecFor(Kind kind, const std::string& label = "listen") {
  switch (kind) {
    case Kind::kMemory:
      return "memory:" + FreshMemoryName(label);
    case Kind::kUnix:
      return "unix:" + FreshSocketPath(label);
    case Kind::kTCP:
      return "tcp:127.0.0.1:0";
    case Kind::kTLS:
      return "tls:127.0.0.1:0";
  }
  return std::string();
}

}  // namespace quilltest
