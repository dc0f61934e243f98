#include "TimedConnect.h"

#include <boost/asio/error.hpp>

#include <sys/time.h>

#include <cerrno>

namespace quilltransport {

namespace {

typedef std::chrono::steady_clock Clock;

bool SetSendTimeout(int fd, std::chrono::microseconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
  value.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000);
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof(value)) == 0;
}

boost::system::error_code SystemError(int errorNumber) {
  return boost::system::error_code(errorNumber, boost::system::system_category());
}

}  // namespace

boost::system::error_code ConnectBefore(int fd, const sockaddr* address, socklen_t length,
                                        Clock::time_point deadline) {
  const bool limited = deadline != Clock::time_point::max();
  boost::system::error_code result;
  for (bool again = false;; again = true) {
    if (limited) {
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      // A zero timeout would mean no limit at all.
      if (left.count() <= 0) {
        result = boost::asio::error::timed_out;
        break;
      }
      if (!SetSendTimeout(fd, left)) {
        result = SystemError(errno);
        break;
      }
    }
    if (::connect(fd, address, length) == 0) break;
    const int failure = errno;
    if (failure == EINTR) continue;  // a tcp: connect goes on; connecting again waits for it
    if (again && failure == EISCONN) break;  // it finished between the two calls
    // The system's wait ran out: tcp: answers EINPROGRESS (EALREADY when connecting again),
    // unix: EAGAIN.
    if (limited && (failure == EINPROGRESS || failure == EALREADY || failure == EAGAIN)) {
      result = boost::asio::error::timed_out;
    } else {
      result = SystemError(failure);
    }
    break;
  }
  if (limited) SetSendTimeout(fd, std::chrono::microseconds(0));
  return result;
}

}  // namespace quilltransport
