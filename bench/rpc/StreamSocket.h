#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillbench {

// Plain blocking stream sockets named by the transport's specs ("unix:PATH",
// "tcp:HOST:PORT"), for the raw ping-pong and the memory probes. TCP sockets get
// TCP_NODELAY, as the transport's do. Failures throw std::runtime_error naming the spec.

// A connected socket; the caller closes it.
int ConnectStream(const std::string& spec);
// A listening socket; `boundSpec` names it with the port actually bound. A unix socket file
// left from an earlier run is replaced.
int ListenStream(const std::string& spec, std::string& boundSpec);

// False when the peer went away.
bool WriteAll(int socket, const std::uint8_t* bytes, std::size_t count);
// Writes what the socket takes now without blocking: the bytes written (0 when it is full),
// or -1 when the peer went away.
long WriteSome(int socket, const std::uint8_t* bytes, std::size_t count);
bool ReadAll(int socket, std::uint8_t* bytes, std::size_t count);
// Adds `socket` to the epoll set `poll` or changes its entry (`operation`: EPOLL_CTL_ADD or
// EPOLL_CTL_MOD): always for reading, and for writing when `write`; `data` comes back with its
// events. Raises: std::runtime_error.
void WatchSocket(int poll, int operation, int socket, void* data, bool write);

// Frames as the transport writes them: the length as 4 bytes, little-endian, then the bytes.
constexpr std::size_t kFrameHeaderBytes = 4;
void AppendFrame(std::string& out, const std::uint8_t* bytes, std::size_t count);
std::uint32_t FrameLength(const std::uint8_t* header);

// Collects what a socket delivers and splits it into frames.
// Owns: its buffer; a body returned by Next stays valid until the next Fill.
// Threads: one at a time.
class FrameReader {
 public:
  // Frames longer than this fail the stream.
  static constexpr std::size_t kMaxFrameBytes = 1u << 20;

  // What a read brought.
  enum class ReadResult { kBytes, kNothingYet, kEnd };

  FrameReader();
  // Blocks until more bytes arrive. False at the end of the stream, on an error, or when a
  // frame passes kMaxFrameBytes.
  bool Fill(int socket);
  // As Fill; with `wait` false it returns kNothingYet instead of blocking when no byte is
  // there. kEnd where Fill returns false.
  ReadResult Read(int socket, bool wait);
  // The next complete frame's body; false when no further frame is complete.
  bool Next(const std::uint8_t*& body, std::size_t& count);

 private:
  std::vector<std::uint8_t> mBytes;
  std::size_t mBegin = 0;  // first byte not yet taken by Next
  std::size_t mEnd = 0;    // end of the bytes read
};

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it starts later; call
// first thing in main. WaitForTerminationSignal then returns once either arrives.
void BlockTerminationSignals();
void WaitForTerminationSignal();

}  // namespace quillbench
