#pragma once

#include <quillmarshal/ValueTree.h>

#include <cstdint>
#include <string>

namespace quillrpc {

// The value of a --push NAME:N option: print the pushes named NAME with N params.
struct PushOption {
  std::string mName;
  std::uint32_t mParameterCount = 0;
};

// Reads "NAME:N" (NAME printable ASCII, N from 0 to 9999); throws UsageError otherwise.
PushOption ParsePushOption(const std::string& text);

// Prints "push NAME PARAMS" on stdout.
void PrintPush(const std::string& name, const quillmarshal::Array& params);

}  // namespace quillrpc
