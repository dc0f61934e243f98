#pragma once

#include "PeerOptions.h"

#include <string>

namespace quillhosts {

// Serves "echo" (answers its one parameter) on `spec` with the connection settings of
// `options` until SIGINT or SIGTERM. Prints "listening SPEC" once it listens, and on SIGUSR1
// and as it stops the counters that run.sh reads, in the shape of quillrpc serve's report:
// "counters" and one "  NAME VALUE" line each (network.sessions_open,
// network.keepalive_failures, server.requests, ...). Returns the exit status: 0 stopped by a
// signal, 2 cannot listen. Call it once: it installs the signal handlers (SignalPipe).
int ServeEcho(const std::string& spec, const PeerOptions& options);

}  // namespace quillhosts
