// The floor of the round-trip benchmarks, server side: echoes every frame back on the
// socket it came from. One thread per connection with blocking reads; the echoes of all the
// frames one read completes leave in one write.
//
//   bench_rpc_raw_server --listen SPEC     prints "listening SPEC", serves until SIGTERM

#include "BenchArguments.h"
#include "StreamSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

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

void Accept(int listener) {
  for (;;) {
    const int socket = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket >= 0) {
      std::thread(Echo, socket).detach();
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
    std::thread(Accept, listener).detach();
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
