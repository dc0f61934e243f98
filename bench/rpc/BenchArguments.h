#pragma once

#include <cstddef>
#include <string>

namespace quillbench {

// The command line shared by the round-trip programs:
//   --connect SPEC | --listen SPEC   "unix:PATH" or "tcp:HOST:PORT" (port 0: any free port)
//   --sessions N                     sessions the client opens (sockets, RPCClients, gRPC
//                                    channels), each with its own K calls in flight
//   --inflight K                     calls kept in flight on each session (client)
//   --seconds S  --warmup W          measured time, after W seconds whose calls are not counted
//   --payload BYTES                  bytes of application data in every call and answer
//   --api sync|callback              which API of the peer library (gRPC programs only)
//   --threads N                      server, client or I/O threads; 0 leaves the program's or
//                                    the library's default
struct BenchArguments {
  std::string mSpec;
  bool mListen = false;
  int mSessions = 1;
  int mInFlight = 1;
  double mSeconds = 3.0;
  double mWarmupSeconds = 0.5;
  std::size_t mPayloadBytes = 100;
  std::string mAPI = "sync";
  std::size_t mThreads = 0;
};

// Parses argv; prints the usage and exits with status 2 on a bad or missing argument.
// `listen` says which of --connect and --listen the program takes.
BenchArguments ParseBenchArguments(int argc, char** argv, bool listen);

// "unix" or "tcp": the socket kind of a spec, for the result line.
std::string SocketKind(const std::string& spec);

}  // namespace quillbench
