#pragma once

#include <stdexcept>
#include <string>

namespace quillrpc {

// A command line that CLI11 accepted but that cannot be used, e.g. PARAMS that are no JSON
// array. Subcommands let it escape Run; main prints it and exits with kExitError.
class UsageError : public std::runtime_error {
 public:
  explicit UsageError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace quillrpc
