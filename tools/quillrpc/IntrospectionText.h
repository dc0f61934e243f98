#pragma once

#include <quillmarshal/ValueTree.h>

#include <string>
#include <vector>

namespace quillrpc {

// The text forms of the answers to the built-in methods that list, ping and stats print. They
// read what they can and show what is missing as "?", so that a server that answers in a
// newer shape is still shown.

// One line per method of the answer to rpc.methods: "NAME KIND [N] [(TYPES) -> RESULT]", e.g.
// "add request 2 (number, number) -> number"; N is left out when the server does not know it.
std::vector<std::string> MethodLines(const quillmarshal::Variant& methods);

// The answer to rpc.ping as "NAME VERSION HEALTH", with ": REASON" when not serving. `serving`
// is true for the health "serving" only.
std::string PingLine(const quillmarshal::Variant& ping, bool& serving);

// The answer to rpc.stats as a table: a header line, then one line per method with its name,
// calls, errors (all codes together), calls in flight and the p50 and p99 latencies in
// milliseconds, in columns as wide as their widest cell.
std::vector<std::string> StatsTable(const quillmarshal::Variant& stats);

}  // namespace quillrpc
