/*
 * Opens stream sockets from "unix:PATH" or "tcp:HOST:PORT" specs and moves length-prefixed frames
 * over them, blocking or through epoll. A frame is four length bytes, lowest first, then the body.
 * A receiver alternates Read, or Fill, with calls to Next until Next returns false; a sender
 * collects frames with AppendFrame and hands the buffer to WriteAll or WriteSome. Setup problems
 * throw, while failures on an open connection come back as return values.
 */
#include "StreamSocket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quillbench {

namespace {

// Reads errno, so it must run before any cleanup call that could overwrite it.
std::runtime_error Failure(const std::string& what, const std::string& spec) {
  return std::runtime_error("cannot " + what + " " + spec + ": " + std::strerror(errno));
}

sockaddr_un UnixAddress(const std::string& spec) {
  const std::string path = spec.substr(5);
  sockaddr_un address{};
  // The size test leaves room for the terminating NUL that the memcpy below includes: where
  // sun_path has 108 bytes, the longest path is 107.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    throw std::runtime_error("bad unix socket path in " + spec);
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// The addresses of "tcp:HOST:PORT"; HOST may be bracketed ("[::1]").
addrinfo* TCPAddresses(const std::string& spec, bool passive) {
  const std::string rest = spec.substr(4);
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:80" splits
  // into "[::1]" and "80", and the brackets are then dropped. The caller frees the returned list.
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("no port in " + spec);
  std::string host = rest.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(host.c_str(), rest.substr(colon + 1).c_str(), &hints, &found);
  if (status != 0) {
    throw std::runtime_error("cannot resolve " + spec + ": " + gai_strerror(status));
  }
  return found;
}

// Turns off Nagle's algorithm, which could hold back a small frame until earlier data is
// acknowledged and so distort the measured latency.
void SetNoDelay(int socket) {
  const int on = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool IsUnix(const std::string& spec) { return spec.compare(0, 5, "unix:") == 0; }

}  // namespace

int ConnectStream(const std::string& spec) {
  if (IsUnix(spec)) {
    const sockaddr_un address = UnixAddress(spec);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw Failure("open a socket for", spec);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      const std::runtime_error failure = Failure("connect to", spec);
      close(fd);
      throw failure;
    }
    return fd;
  }
  addrinfo* addresses = TCPAddresses(spec, false);
  int fd = -1;
  // Tries the resolved addresses in order and stops at the first that connects; a failed attempt
  // resets fd to -1 so that the loop goes on.
  for (addrinfo* at = addresses; at != nullptr && fd < 0; at = at->ai_next) {
    fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd >= 0 && connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(addresses);
  if (fd < 0) throw Failure("connect to", spec);
  SetNoDelay(fd);
  return fd;
}

int ListenStream(const std::string& spec, std::string& boundSpec) {
  if (IsUnix(spec)) {
    const sockaddr_un address = UnixAddress(spec);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw Failure("open a socket for", spec);
    // A socket file left by an earlier run would make bind fail with "address in use".
    unlink(address.sun_path);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, SOMAXCONN) != 0) {
      const std::runtime_error failure = Failure("listen on", spec);
      close(fd);
      throw failure;
    }
    boundSpec = spec;
    return fd;
  }
  addrinfo* addresses = TCPAddresses(spec, true);
  const int fd =
      socket(addresses->ai_family, addresses->ai_socktype | SOCK_CLOEXEC, addresses->ai_protocol);
  const int on = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, addresses->ai_addr, addresses->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
    // Built before the cleanup, which may change errno.
    const std::runtime_error failure = Failure("listen on", spec);
    freeaddrinfo(addresses);
    if (fd >= 0) close(fd);
    throw failure;
  }
  freeaddrinfo(addresses);
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  const unsigned port =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // Reports the port really bound: with "tcp:localhost:0" the kernel picks one, say 40123, and
  // boundSpec becomes "tcp:localhost:40123".
  boundSpec = spec.substr(0, spec.rfind(':') + 1) + std::to_string(port);
  return fd;
}

bool WriteAll(int socket, const std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    // A send may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into an
    // error return instead of a SIGPIPE that would end the process.
    const ssize_t written = send(socket, bytes, count, MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
  return true;
}

void WatchSocket(int poll, int operation, int socket, void* data, bool write) {
  epoll_event event{};
  // Level-triggered: a writable socket would wake the loop constantly, so callers ask for EPOLLOUT
  // only while bytes are waiting.
  event.events = write ? EPOLLIN | EPOLLOUT : EPOLLIN;
  event.data.ptr = data;
  if (epoll_ctl(poll, operation, socket, &event) != 0) {
    throw std::runtime_error("epoll_ctl failed");
  }
}

long WriteSome(int socket, const std::uint8_t* bytes, std::size_t count) {
  for (;;) {
    const ssize_t written = send(socket, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written >= 0) return static_cast<long>(written);
    // Zero means the socket buffer is full and the caller should wait for EPOLLOUT; -1 means the
    // connection failed.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) return -1;
  }
}

bool ReadAll(int socket, std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t got = read(socket, bytes, count);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

void AppendFrame(std::string& out, const std::uint8_t* bytes, std::size_t count) {
  const auto length = static_cast<std::uint32_t>(count);
  // A count of 300 goes out as the bytes 44, 1, 0, 0, whatever the host's byte order.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(length >> shift));
  out.append(reinterpret_cast<const char*>(bytes), count);
}

std::uint32_t FrameLength(const std::uint8_t* header) {
  // Widened before shifting, because a byte promoted to int could overflow into the sign bit at
  // shift 24.
  return static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
         static_cast<std::uint32_t>(header[2]) << 16 | static_cast<std::uint32_t>(header[3]) << 24;
}

FrameReader::FrameReader() : mBytes(64 * 1024) {}

bool FrameReader::Fill(int socket) { return Read(socket, true) == ReadResult::kBytes; }

// Makes one successful recv per call. Call Next until it returns false first: the bytes left are
// then less than a whole frame, so the buffer, grown to hold that frame, has room. With no room
// recv would return 0, which reads as the end of the stream.
FrameReader::ReadResult FrameReader::Read(int socket, bool wait) {
  std::size_t needed = kFrameHeaderBytes;
  if (mEnd - mBegin >= kFrameHeaderBytes) {
    const std::uint32_t length = FrameLength(&mBytes[mBegin]);
    // Next refuses an oversized frame too, so the connection ends here, before the buffer grows to
    // a length the peer chose.
    if (length > kMaxFrameBytes) return ReadResult::kEnd;
    needed += length;
  }
  if (mBegin > 0) {
    // Moves the unfinished frame to the front, which overwrites bodies Next handed out earlier.
    std::memmove(mBytes.data(), mBytes.data() + mBegin, mEnd - mBegin);
    mEnd -= mBegin;
    mBegin = 0;
  }
  if (mBytes.size() < needed) mBytes.resize(needed);
  for (;;) {
    const ssize_t got =
        recv(socket, mBytes.data() + mEnd, mBytes.size() - mEnd, wait ? 0 : MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return ReadResult::kNothingYet;
    }
    if (got <= 0) return ReadResult::kEnd;
    mEnd += static_cast<std::size_t>(got);
    return ReadResult::kBytes;
  }
}

bool FrameReader::Next(const std::uint8_t*& body, std::size_t& count) {
  if (mEnd - mBegin < kFrameHeaderBytes) return false;
  const std::uint32_t length = FrameLength(&mBytes[mBegin]);
  if (length > kMaxFrameBytes || mEnd - mBegin < kFrameHeaderBytes + length) return false;
  // Points into the buffer, so the body is valid only until the next Read or Fill.
  body = &mBytes[mBegin + kFrameHeaderBytes];
  count = length;
  mBegin += kFrameHeaderBytes + length;
  return true;
}

// Call before starting threads: they inherit the mask, and a thread without it could take the
// signal and end the process.
void BlockTerminationSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void WaitForTerminationSignal() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  int received = 0;
  // Needs the signals blocked already; one that arrived before this call is still pending and
  // returns at once.
  sigwait(&signals, &received);
}

}  // namespace quillbench
