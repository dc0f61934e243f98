#pragma once

#include <string>

namespace quillbench {

// gRPC's name for a spec: "unix:PATH" as it stands, "tcp:HOST:PORT" as "HOST:PORT".
inline std::string GRPCAddress(const std::string& spec) {
  return spec.compare(0, 4, "tcp:") == 0 ? spec.substr(4) : spec;
}

}  // namespace quillbench
