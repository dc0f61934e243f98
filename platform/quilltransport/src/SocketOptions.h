#pragma once

#include <quilltransport/NetworkOptions.h>

#include <string>

namespace quilltransport {

// Sets what a tcp: session's socket `fd` needs, accepted or connected: TCP_NODELAY, keepalive
// (SO_KEEPALIVE with TCP_KEEPIDLE, TCP_KEEPINTVL and TCP_KEEPCNT, or SO_KEEPALIVE off when
// mKeepAliveIdle is 0) and TCP_USER_TIMEOUT, from `options`. Tries every option; false when
// the system refused one, `error` then names the first that failed and why. Thread-safe.
bool ApplyTCPOptions(int fd, const NetworkOptions& options, std::string& error);

}  // namespace quilltransport
