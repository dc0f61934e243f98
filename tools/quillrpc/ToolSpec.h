#pragma once

#include <string>

namespace quillrpc {

// The endpoint every subcommand uses by default: unix:$XDG_RUNTIME_DIR/quillrpc.sock, else
// unix:$TMPDIR/quillrpc-$UID.sock, else the same in /tmp.
std::string DefaultSpec();

// Completes the tool's shorthands into a transport spec: "memory:" names the endpoint
// "quillrpc", and "tcp:PORT" or a TCP spec without a host ("tcp::PORT") means 127.0.0.1, so
// that the tool never listens beyond this machine unless a host is named. Anything else is
// returned unchanged, for the transport to judge.
std::string CompleteSpec(const std::string& spec);

}  // namespace quillrpc
