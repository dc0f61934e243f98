#pragma once

#include <string>

namespace quillrpc {

// Switches the library's RPC log on. Call before the first server or client of the process
// exists: the library reads the switch once, then.
void SwitchOnRPCLog();

// The file the RPC log writes for a server or client named `ownerName` (ASCII), as the log
// names it.
std::string RPCLogPath(const std::string& ownerName);

}  // namespace quillrpc
