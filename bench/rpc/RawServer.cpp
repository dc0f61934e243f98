// The floor of the round-trip benchmarks, server side: echoes every frame back on the
// socket it came from; the echoes of all the frames one read completes leave in one write.
//   --threads 0 (default)  one thread per connection, blocking reads and writes: the shortest
//                          path for one busy connection
//   --threads N            N threads, each waiting in epoll on the connections it was given in
//                          turn, with reads and writes that never block: many connections
//                          without a thread each
//
//   bench_rpc_raw_server --listen SPEC [--threads N]
//     prints "listening SPEC", serves until SIGTERM

#include "BenchArguments.h"
#include "StreamSocket.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

void Echo(int socket) {
  quillbench::FrameReader reader;
  std::string out;
  while (reader.Fill(socket)) {
    const std::uint8_t* body = nullptr;
    std::size_t count = 0;
    while (reader.Next(body, count)) quillbench::AppendFrame(out, body, count);
    if (out.empty()) continue;
    if (!quillbench::WriteAll(socket, reinterpret_cast<const std::uint8_t*>(out.data()),
                              out.size())) {
      break;
    }
    out.clear();
  }
  close(socket);
}

// One connection of an epoll loop. Threads: only the loop's.
struct Connection {
  int mSocket = -1;
  quillbench::FrameReader mReader;
  std::string mOut;          // echoes not yet taken by the socket
  std::size_t mWritten = 0;  // bytes of mOut taken
  bool mWaitsToWrite = false;
};

// The connections given to one thread; it serves them until the process ends.
class EchoLoop {
 public:
  EchoLoop() : mPoll(epoll_create1(EPOLL_CLOEXEC)) {
    if (mPoll < 0) throw std::runtime_error("cannot create an epoll instance");
  }

  EchoLoop(const EchoLoop&) = delete;
  EchoLoop& operator=(const EchoLoop&) = delete;

  // Any thread: the loop owns the connection from now on.
  void Add(int socket) {
    auto* connection = new Connection;
    connection->mSocket = socket;
    Watch(*connection, EPOLL_CTL_ADD, false);
  }

  void Run() {
    std::vector<epoll_event> events(256);
    for (;;) {
      const int ready = epoll_wait(mPoll, events.data(), static_cast<int>(events.size()), -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) throw std::runtime_error("epoll_wait failed");
      for (int i = 0; i < ready; ++i) {
        auto* connection = static_cast<Connection*>(events[i].data.ptr);
        const bool open =
            (events[i].events & ~EPOLLOUT) != 0 ? Serve(*connection) : Flush(*connection);
        if (!open) {
          close(connection->mSocket);
          delete connection;
        }
      }
    }
  }

 private:
  void Watch(Connection& connection, int operation, bool write) {
    quillbench::WatchSocket(mPoll, operation, connection.mSocket, &connection, write);
    connection.mWaitsToWrite = write;
  }

  // Reads what has arrived and echoes the frames it completes; false when the connection
  // ended.
  bool Serve(Connection& connection) {
    const quillbench::FrameReader::ReadResult read =
        connection.mReader.Read(connection.mSocket, false);
    if (read == quillbench::FrameReader::ReadResult::kNothingYet) return true;
    if (read == quillbench::FrameReader::ReadResult::kEnd) return false;
    const std::uint8_t* body = nullptr;
    std::size_t count = 0;
    bool echoed = false;
    while (connection.mReader.Next(body, count)) {
      quillbench::AppendFrame(connection.mOut, body, count);
      echoed = true;
    }
    return !echoed || connection.mWaitsToWrite || Flush(connection);
  }

  // Writes what the socket takes of the echoes; false when the connection ended.
  bool Flush(Connection& connection) {
    const long written = quillbench::WriteSome(
        connection.mSocket,
        reinterpret_cast<const std::uint8_t*>(connection.mOut.data()) + connection.mWritten,
        connection.mOut.size() - connection.mWritten);
    if (written < 0) return false;
    connection.mWritten += static_cast<std::size_t>(written);
    const bool rest = connection.mWritten < connection.mOut.size();
    if (!rest) {
      connection.mOut.clear();
      connection.mWritten = 0;
    }
    if (rest != connection.mWaitsToWrite) Watch(connection, EPOLL_CTL_MOD, rest);
    return true;
  }

  const int mPoll;
};

void Accept(int listener, std::vector<EchoLoop>* loops) {
  std::size_t next = 0;
  for (;;) {
    const int socket = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket >= 0 && loops == nullptr) {
      std::thread(Echo, socket).detach();
    } else if (socket >= 0) {
      (*loops)[next++ % loops->size()].Add(socket);
    } else if (errno != EINTR && errno != ECONNABORTED) {
      std::perror("accept");
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  quillbench::BlockTerminationSignals();
  const quillbench::BenchArguments arguments = quillbench::ParseBenchArguments(argc, argv, true);
  try {
    std::string bound;
    const int listener = quillbench::ListenStream(arguments.mSpec, bound);
    // Left running until the process ends, as the connection threads are.
    auto* loops = arguments.mThreads > 0 ? new std::vector<EchoLoop>(arguments.mThreads) : nullptr;
    if (loops != nullptr) {
      for (EchoLoop& loop : *loops) std::thread([&loop] { loop.Run(); }).detach();
    }
    std::thread(Accept, listener, loops).detach();
    std::printf("listening %s\n", bound.c_str());
    std::fflush(stdout);
    quillbench::WaitForTerminationSignal();
    if (quillbench::SocketKind(bound) == "unix") unlink(bound.c_str() + 5);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s: %s\n", argv[0], failure.what());
    return 1;
  }
  return 0;
}
