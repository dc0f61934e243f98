// Resident memory of this library's two ends, from /proc/self/statm before and after:
//   server  an RPCServer holding N open unix: sessions, each of which has made one "echo"
//           call; reported per session
//   client  one RPCClient holding M pending "echo" requests whose peer reads them and never
//           answers; measured once the peer has read them all, so the transport's send queue
//           is empty; reported per request
// Resident sizes are taken after malloc_trim, so they count what the process holds rather
// than what the allocator kept from freed blocks; pages that a live block shares with freed
// ones still count. Beside them stands the heap in use (mallinfo2), the bytes of the blocks
// themselves. The peers are forked children using plain sockets, so that their memory is not
// counted. One end is measured per process:
//
//   bench_rpc_memory --sessions N    memory end=server sessions=N rss_before_kib=A
//                                      rss_after_kib=B bytes_per_session=C heap_per_session=D
//   bench_rpc_memory --pending M     memory end=client pending=M rss_before_kib=A
//                                      rss_after_kib=B bytes_per_request=C heap_per_request=D

#include "EchoHandler.h"
#include "EchoLoad.h"
#include "StreamSocket.h"

#include <quillmarshal/MessageRegistrar.h>
#include <quillmarshal/RPCClient.h>
#include <quillmarshal/RPCServer.h>

#include <quilltransport/Network.h>

#include <quillcore/WString.h>

#include <boost/make_shared.hpp>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kPayloadBytes = 100;

struct Footprint {
  std::size_t mResident = 0;  // bytes
  std::size_t mHeap = 0;      // bytes in allocated blocks
};

Footprint Measure() {
  malloc_trim(0);
  Footprint footprint;
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages >> footprint.mResident;
  footprint.mResident *= static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const struct mallinfo2 heap = mallinfo2();
  footprint.mHeap = heap.uordblks + heap.hblkhd;
  return footprint;
}

double PerItem(std::size_t before, std::size_t after, std::size_t count) {
  return (static_cast<double>(after) - static_cast<double>(before)) / static_cast<double>(count);
}

// `what`: "sessions" or "pending"; `each`: "session" or "request".
void Report(const char* end, const char* what, const char* each, std::size_t count,
            const Footprint& before, const Footprint& after) {
  std::printf(
      "memory end=%s %s=%zu rss_before_kib=%zu rss_after_kib=%zu bytes_per_%s=%.0f "
      "heap_per_%s=%.0f\n",
      end, what, count, before.mResident / 1024, after.mResident / 1024, each,
      PerItem(before.mResident, after.mResident, count), each,
      PerItem(before.mHeap, after.mHeap, count));
  std::fflush(stdout);
}

// One byte over the control socket between parent and child.
void Signal(int control) {
  const std::uint8_t byte = 1;
  quillbench::WriteAll(control, &byte, 1);
}
bool Await(int control) {
  std::uint8_t byte = 0;
  return quillbench::ReadAll(control, &byte, 1);
}

// The wire form of an echo request with `id`: UTF-16LE JSON and a zero unit, framed.
std::string EchoRequestFrame(int id) {
  const std::string json = "{\"id\":" + std::to_string(id) + ",\"method\":\"echo\",\"params\":[\"" +
                           std::string(kPayloadBytes, 'x') + "\"]}";
  std::vector<std::uint8_t> units;
  for (const char c : json) {
    units.push_back(static_cast<std::uint8_t>(c));
    units.push_back(0);
  }
  units.push_back(0);
  units.push_back(0);
  std::string frame;
  quillbench::AppendFrame(frame, units.data(), units.size());
  return frame;
}

// Child: opens `count` sessions to `spec` and makes one call on each, then tells the parent
// and holds them until the parent closes the control socket.
[[noreturn]] void HoldSessions(int control, const std::string& spec, std::size_t count) {
  std::vector<int> sockets;
  if (Await(control)) {
    for (std::size_t i = 0; i < count; ++i) {
      const int socket = quillbench::ConnectStream(spec);
      const std::string frame = EchoRequestFrame(static_cast<int>(i) + 1);
      quillbench::WriteAll(socket, reinterpret_cast<const std::uint8_t*>(frame.data()),
                           frame.size());
      std::uint8_t header[quillbench::kFrameHeaderBytes];
      if (!quillbench::ReadAll(socket, header, sizeof header)) std::_Exit(1);
      std::vector<std::uint8_t> answer(quillbench::FrameLength(header));
      if (!quillbench::ReadAll(socket, answer.data(), answer.size())) std::_Exit(1);
      sockets.push_back(socket);
    }
    Signal(control);
    Await(control);
  }
  std::_Exit(0);
}

int MeasureServer(const std::string& path, std::size_t sessions) {
  const std::string spec = "unix:" + path;
  int control[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control);
  const pid_t child = fork();
  if (child == 0) {
    close(control[0]);
    HoldSessions(control[1], spec, sessions);
  }
  close(control[1]);
  quillmarshal::MessageRegistrar::Instance()->Register(
      quillmeasure::kEchoMethod, boost::make_shared<quillbench::EchoHandler>());
  {
    const boost::shared_ptr<quilltransport::Network> network = quilltransport::Network::Create();
    const quillmarshal::RPCServer server(network->Listen(spec), quillcore::AsciiToUTF16("bench"));
    const Footprint before = Measure();
    Signal(control[0]);
    if (!Await(control[0])) {
      std::fprintf(stderr, "bench_rpc_memory: the session holder failed\n");
      return 1;
    }
    Report("server", "sessions", "session", sessions, before, Measure());
    close(control[0]);
    waitpid(child, nullptr, 0);
  }
  quillmarshal::MessageRegistrar::TerminateInstance();
  unlink(path.c_str());
  return 0;
}

// Child: takes one session on `listener`, reads frames until `count` have arrived, tells the
// parent and reads on until the session ends.
[[noreturn]] void SwallowRequests(int control, int listener, std::size_t count) {
  const int socket = accept(listener, nullptr, nullptr);
  quillbench::FrameReader reader;
  std::size_t received = 0;
  while (reader.Fill(socket)) {
    const std::uint8_t* body = nullptr;
    std::size_t bytes = 0;
    while (reader.Next(body, bytes)) {
      if (++received == count) Signal(control);
    }
  }
  std::_Exit(received >= count ? 0 : 1);
}

int MeasureClient(const std::string& path, std::size_t pending) {
  std::string spec;
  const int listener = quillbench::ListenStream("unix:" + path, spec);
  int control[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control);
  const pid_t child = fork();
  if (child == 0) {
    close(control[0]);
    SwallowRequests(control[1], listener, pending);
  }
  close(control[1]);
  close(listener);
  std::atomic<std::size_t> answered(0);
  std::atomic<std::size_t> terminated(0);
  {
    const boost::shared_ptr<quilltransport::Network> network = quilltransport::Network::Create();
    const boost::shared_ptr<quilltransport::Session> session = network->Connect(spec);
    quillmarshal::RPCClient client(session, quillcore::AsciiToUTF16("bench"));
    const quillmarshal::WString payload = quillmeasure::MakePayload(kPayloadBytes);
    const Footprint before = Measure();
    for (std::size_t i = 0; i < pending; ++i) {
      // The callbacks hold what the round-trip client's do: a pointer and a time, a pointer.
      const auto sent = std::chrono::steady_clock::now();
      client.SendRequest(
          quillmeasure::MakeEchoRequest(payload),
          [&answered, sent](const quillmarshal::Variant&) {
            (void)sent;
            ++answered;
          },
          [&terminated](std::int32_t, const quillmarshal::WString&) { ++terminated; });
    }
    if (!Await(control[0])) {
      std::fprintf(stderr, "bench_rpc_memory: the request reader failed\n");
      return 1;
    }
    Report("client", "pending", "request", pending, before, Measure());
  }
  close(control[0]);
  waitpid(child, nullptr, 0);
  unlink(path.c_str());
  // The destroyed client ends every request, and the peer answered none.
  if (terminated.load() != pending || answered.load() != 0) {
    std::fprintf(stderr,
                 "bench_rpc_memory: of %zu pending requests %zu were terminated, %zu answered\n",
                 pending, terminated.load(), answered.load());
    return 1;
  }
  return 0;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr, "usage: bench_rpc_memory --sessions N | --pending M\n");
  std::exit(2);
}

std::size_t Count(const char* text) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || value == 0) Usage();
  return static_cast<std::size_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) Usage();
  const bool server = std::strcmp(argv[1], "--sessions") == 0;
  if (!server && std::strcmp(argv[1], "--pending") != 0) Usage();
  const std::size_t count = Count(argv[2]);
  // Both ends of every session live on this machine: allow the descriptors.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  const char* directory = std::getenv("TMPDIR");
  const std::string path = std::string(directory != nullptr ? directory : "/tmp") +
                           "/quillbench-memory-" + std::to_string(getpid()) + ".sock";
  try {
    return server ? MeasureServer(path, count) : MeasureClient(path, count);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "bench_rpc_memory: %s\n", failure.what());
    return 1;
  }
}
