#pragma once

#include <quilltransport/NetworkOptions.h>

#include <CLI/CLI.hpp>

namespace quillrpc {

// The flags that set a network's TLS, as NetworkOptions takes them. The files they name are
// read when the command first listens on or connects to a tls: spec.

// --cert, --key, --ca, --require-client-cert and --insecure, for serve.
void AddServerTLSFlags(CLI::App& command, quilltransport::NetworkOptions& options);

// --cert, --key, --ca and --server-name, for the commands that connect.
void AddClientTLSFlags(CLI::App& command, quilltransport::TLSOptions& options);

}  // namespace quillrpc
