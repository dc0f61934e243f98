#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillrpc {

// How messages name `path`: "standard input" for "-", else the path itself.
std::string InputName(const std::string& path);

// Reads all bytes of the file at `path`, or of standard input for "-", into `bytes`. False
// with `error` set to a message that names the input and the system's reason when it cannot
// be read.
bool ReadInput(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& error);

}  // namespace quillrpc
