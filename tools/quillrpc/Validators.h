#pragma once

#include <CLI/CLI.hpp>

namespace quillrpc {

// Refuses a value written with a minus sign, which CLI11 would otherwise wrap around into a
// huge unsigned count (--count -1, --max-calls -1).
CLI::Validator NotNegative();

}  // namespace quillrpc
