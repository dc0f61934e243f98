/*
 * Translates the network options into setsockopt calls on one TCP descriptor. The calls share a
 * helper that keeps an error already recorded, so a refused option does not stop the later ones.
 * That error string is also the result: the function succeeds when it is still empty at the end.
 */
#include "SocketOptions.h"

#include "SystemErrors.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

namespace quilltransport {

namespace {

// `value` as a whole number of seconds, at least 1 and at most what an int holds.
int Seconds(std::chrono::seconds value) {
  // Clamped in the wide type before the cast, so nothing wraps: 0 s becomes 1, an overlong time
  // the largest int.
  return static_cast<int>(
      std::clamp<std::chrono::seconds::rep>(value.count(), 1, std::numeric_limits<int>::max()));
}

// Sets one integer option; on failure keeps the first error in `error`.
void SetOption(int fd, int level, int name, int value, const char* label, std::string& error) {
  if (::setsockopt(fd, level, name, &value, sizeof(value)) == 0 || !error.empty()) return;
  error = std::string("cannot set ") + label + ": " + SystemErrorText(errno);
}

}  // namespace

bool ApplyTCPOptions(int fd, const NetworkOptions& options, std::string& error) {
  // Text left by the caller would pass for an earlier failure, hiding real ones and making the
  // result false.
  error.clear();
  SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY", error);
  const bool keepAlive = options.mKeepAliveIdle.count() > 0;
  SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, keepAlive ? 1 : 0, "SO_KEEPALIVE", error);
  if (keepAlive) {
    SetOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, Seconds(options.mKeepAliveIdle), "TCP_KEEPIDLE",
              error);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, Seconds(options.mKeepAliveInterval), "TCP_KEEPINTVL",
              error);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPCNT, std::max(options.mKeepAliveCount, 1), "TCP_KEEPCNT",
              error);
  }
  // A negative time becomes 0, which leaves the system's default timeout in force.
  const auto userTimeout = std::clamp<std::chrono::milliseconds::rep>(
      options.mTCPUserTimeout.count(), 0, std::numeric_limits<int>::max());
  SetOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(userTimeout), "TCP_USER_TIMEOUT",
            error);
  return error.empty();
}

}  // namespace quilltransport
