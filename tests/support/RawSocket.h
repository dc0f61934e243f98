#pragma once

// Plain POSIX sockets for playing a misbehaving, hostile or silent peer of the socket
// transports. Every read gives up at the deadline (SO_RCVTIMEO), so a test fails rather than
// hangs; sends never raise SIGPIPE, a peer that has closed makes them fail instead.
//
// Threads: one socket per thread at a time.

#include "support/Deadline.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quilltest {

// An owned file descriptor.
class RawSocket {
 public:
  explicit RawSocket(int fd = -1) : mFD(fd) {
    if (mFD < 0) return;
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(kDeadline.count());
    ::setsockopt(mFD, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~RawSocket() { Close(); }
  RawSocket(RawSocket&& other) noexcept : mFD(other.mFD) { other.mFD = -1; }
  RawSocket& operator=(RawSocket&& other) noexcept {
    Close();
    mFD = other.mFD;
    other.mFD = -1;
    return *this;
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  int FD() const { return mFD; }
  bool IsOpen() const { return mFD >= 0; }
  void Close() {
    if (mFD >= 0) ::close(mFD);
    mFD = -1;
  }

  // Ends the stream towards the peer; reading goes on.
  void ShutdownWrite() { ::shutdown(mFD, SHUT_WR); }

  // False once the peer has closed or reset the connection.
  bool WriteAll(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(mFD, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // False at the end of the stream, on an error or at the deadline.
  bool ReadExactly(std::size_t count, std::vector<std::uint8_t>& bytes) {
    bytes.resize(count);
    std::size_t done = 0;
    while (done < count) {
      const ssize_t n = ::recv(mFD, bytes.data() + done, count - done, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads and discards until the peer closes; false at the deadline.
  bool WaitForEnd() {
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
      const ssize_t n = ::recv(mFD, buffer.data(), buffer.size(), 0);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      return n == 0 || errno == ECONNRESET;
    }
  }

 private:
  int mFD;
};

// Builds the socket address of "unix:PATH" or "tcp:127.0.0.1:PORT" (IPv4 loopback only). A
// path too long for sun_path is cut short.
inline socklen_t RawAddress(const std::string& spec, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof(storage));
  if (spec.rfind("unix:", 0) == 0) {
    auto* address = reinterpret_cast<sockaddr_un*>(&storage);
    address->sun_family = AF_UNIX;
    const std::string path = spec.substr(5);
    std::memcpy(address->sun_path, path.data(),
                std::min(path.size(), sizeof address->sun_path - 1));
    return sizeof(sockaddr_un);
  }
  auto* address = reinterpret_cast<sockaddr_in*>(&storage);
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address->sin_port =
      htons(static_cast<std::uint16_t>(std::stoi(spec.substr(spec.rfind(':') + 1))));
  return sizeof(sockaddr_in);
}

// A socket connected to `spec`; not open when the connection failed.
inline RawSocket RawConnect(const std::string& spec) {
  sockaddr_storage storage;
  const socklen_t length = RawAddress(spec, storage);
  RawSocket socket(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.IsOpen() ||
      ::connect(socket.FD(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    return RawSocket();
  }
  return socket;
}

}  // namespace quilltest
