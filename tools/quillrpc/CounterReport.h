#pragma once

#include <quillmarshal/RPCServerCounters.h>

#include <quilltransport/NetworkCounters.h>

#include <string>

namespace quillrpc {

// The counters block that `serve` prints on SIGUSR1 and at exit: a first line
// "quillrpc serve: counters", then one line "  NAME VALUE" per counter, the network's
// ("network.sessions_open", ...) before the server's ("server.requests", ...), without a
// final newline. kCounterReportHelp names them.
std::string CounterReport(const quilltransport::NetworkCounters& network,
                          const quillmarshal::RPCServerCounters& server);

extern const char kCounterReportHelp[];

}  // namespace quillrpc
