// The floor of the round-trip benchmarks, client side: keeps K frames of P bytes in flight on
// one socket to bench_rpc_raw_server and times each from its write until the read that
// completes its echo. One thread, blocking reads; the frames that replace the answered ones
// leave in one write.
//
//   bench_rpc_raw_client --connect SPEC [--inflight K] [--seconds S] [--payload P]

#include "BenchArguments.h"
#include "LatencyRecorder.h"
#include "StreamSocket.h"

#include <unistd.h>

#include <cstdio>
#include <deque>
#include <exception>
#include <string>
#include <vector>

namespace {

using quillbench::LatencyRecorder;

// Writes `out`, stamping `count` new frames as sent now.
bool Send(int socket, std::string& out, int count,
          std::deque<LatencyRecorder::Clock::time_point>& sent) {
  const LatencyRecorder::Clock::time_point now = LatencyRecorder::Clock::now();
  sent.insert(sent.end(), static_cast<std::size_t>(count), now);
  const bool written =
      quillbench::WriteAll(socket, reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
  out.clear();
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  const quillbench::BenchArguments arguments = quillbench::ParseBenchArguments(argc, argv, false);
  LatencyRecorder recorder(arguments);
  try {
    const int socket = quillbench::ConnectStream(arguments.mSpec);
    const std::vector<std::uint8_t> payload(arguments.mPayloadBytes, 'x');
    std::deque<LatencyRecorder::Clock::time_point> sent;  // frames in flight, oldest first
    std::string out;
    quillbench::FrameReader reader;

    recorder.Start();
    for (int i = 0; i < arguments.mInFlight; ++i) {
      quillbench::AppendFrame(out, payload.data(), payload.size());
    }
    bool open = Send(socket, out, arguments.mInFlight, sent);
    while (open && !sent.empty()) {
      if (!reader.Fill(socket)) break;
      const LatencyRecorder::Clock::time_point answered = LatencyRecorder::Clock::now();
      const std::uint8_t* body = nullptr;
      std::size_t count = 0;
      int again = 0;
      while (!sent.empty() && reader.Next(body, count)) {
        if (count == payload.size()) {
          recorder.Record(sent.front(), answered);
        } else {
          recorder.RecordFailure();
        }
        sent.pop_front();
        if (recorder.Running()) {
          quillbench::AppendFrame(out, payload.data(), payload.size());
          ++again;
        }
      }
      if (again > 0) open = Send(socket, out, again, sent);
    }
    for (std::size_t lost = 0; lost < sent.size(); ++lost) recorder.RecordFailure();
    close(socket);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s: %s\n", argv[0], failure.what());
    return 1;
  }
  return recorder.Report("raw");
}
