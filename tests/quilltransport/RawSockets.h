#pragma once

// Plain POSIX sockets for playing a misbehaving or silent peer of the transport. Every read
// gives up after the test deadline (SO_RCVTIMEO), so a test fails rather than hangs.

#include "TransportTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace transporttest {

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

// The bytes of a frame: little-endian length, then the body.
inline std::vector<std::uint8_t> RawFrame(const std::string& body) {
  // Sized at once: growing it byte by byte trips a false overflow warning of g++ 12 at -O3.
  std::vector<std::uint8_t> bytes(4 + body.size());
  const std::uint32_t length = static_cast<std::uint32_t>(body.size());
  for (std::size_t i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(length >> (8 * i));
  std::copy(body.begin(), body.end(), bytes.begin() + 4);
  return bytes;
}

// Builds the socket address of "unix:PATH" or "tcp:127.0.0.1:PORT" (IPv4 loopback only).
inline socklen_t RawAddress(const std::string& spec, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof(storage));
  if (spec.rfind("unix:", 0) == 0) {
    auto* address = reinterpret_cast<sockaddr_un*>(&storage);
    address->sun_family = AF_UNIX;
    const std::string path = spec.substr(5);
    std::memcpy(address->sun_path, path.data(), path.size());
    return sizeof(sockaddr_un);
  }
  auto* address = reinterpret_cast<sockaddr_in*>(&storage);
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address->sin_port =
      htons(static_cast<std::uint16_t>(std::stoi(spec.substr(spec.rfind(':') + 1))));
  return sizeof(sockaddr_in);
}

inline RawSocket RawConnect(const std::string& spec) {
  sockaddr_storage storage;
  const socklen_t length = RawAddress(spec, storage);
  RawSocket socket(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(socket.FD(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    return RawSocket();
  }
  return socket;
}

// A listening socket on "unix:PATH" or on "tcp:127.0.0.1:0"; Spec() names where.
class RawListener {
 public:
  explicit RawListener(const std::string& spec) {
    sockaddr_storage storage;
    const socklen_t length = RawAddress(spec, storage);
    mSocket = RawSocket(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(mSocket.FD(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (::bind(mSocket.FD(), reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::listen(mSocket.FD(), 16) != 0) {
      mSocket.Close();
      return;
    }
    mSpec = spec;
    if (storage.ss_family == AF_INET) {
      sockaddr_in bound{};
      socklen_t boundLength = sizeof(bound);
      ::getsockname(mSocket.FD(), reinterpret_cast<sockaddr*>(&bound), &boundLength);
      mSpec = "tcp:127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
    } else {
      mPath = spec.substr(5);
    }
  }
  ~RawListener() {
    if (!mPath.empty()) ::unlink(mPath.c_str());
  }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  bool IsOpen() const { return mSocket.IsOpen(); }
  const std::string& Spec() const { return mSpec; }

  // An accepted connection; not open at the deadline.
  RawSocket Accept() {
    pollfd ready{mSocket.FD(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(kDeadline.count() * 1000)) != 1) return RawSocket();
    return RawSocket(::accept4(mSocket.FD(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  RawSocket mSocket;
  std::string mSpec;
  std::string mPath;
};

}  // namespace transporttest
