#pragma once

#include <boost/system/error_code.hpp>

#include <sys/socket.h>

#include <chrono>

namespace quilltransport {

// Connects the blocking stream socket `fd` (unix: or tcp:) to `address`, waiting until
// `deadline` at most; time_point::max() waits as long as the system does. Returns the
// system's error, empty when connected and boost::asio::error::timed_out once the deadline
// passed. The wait is the system's own (SO_SNDTIMEO, reset before returning), so that a unix:
// listener with a full queue times out like a tcp: one. Thread-safe.
boost::system::error_code ConnectBefore(int fd, const sockaddr* address, socklen_t length,
                                        std::chrono::steady_clock::time_point deadline);

}  // namespace quilltransport
