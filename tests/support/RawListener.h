#pragma once

// A plain listening socket, for playing the server end of a connection that the transport
// makes. Removes its unix: socket file at destruction.
//
// Threads: one thread at a time.

#include "support/Deadline.h"
#include "support/RawSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace quilltest {

// Listens on "unix:PATH" or on "tcp:127.0.0.1:0"; Spec() names where.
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

}  // namespace quilltest
