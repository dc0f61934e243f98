// The round-trip benchmarks' client for this library: N sessions on one Network, one
// RPCClient each, and K "echo" requests kept in flight on each with quillmeasure::EchoLoad.
// Each call is timed from building its request until its result callback runs; that callback,
// on the transport thread, sends the next call while the run lasts.
//
//   bench_rpc_quill_client --connect SPEC [--sessions N] [--inflight K] [--seconds S]
//                          [--payload P] [--threads N]
// With --threads N the Network runs N I/O threads and the rows are named quillmarshal-ioN.

#include "BenchArguments.h"
#include "EchoLoad.h"
#include "LatencyRecorder.h"

#include <quillmarshal/RPCClient.h>

#include <quilltransport/Network.h>

#include <quillcore/WString.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const quillbench::BenchArguments arguments = quillbench::ParseBenchArguments(argc, argv, false);
  quilltransport::NetworkOptions options;
  if (arguments.mThreads > 0) options.mIOThreads = arguments.mThreads;
  quillbench::LatencyRecorder recorder(arguments);
  try {
    const boost::shared_ptr<quilltransport::Network> network =
        quilltransport::Network::Create(options);
    std::vector<boost::shared_ptr<quilltransport::Session>> sessions;
    std::vector<std::unique_ptr<quillmarshal::RPCClient>> clients;
    std::vector<std::unique_ptr<quillmeasure::EchoLoad>> loads;
    for (int i = 0; i < arguments.mSessions; ++i) {
      sessions.push_back(network->Connect(arguments.mSpec));
      clients.push_back(std::make_unique<quillmarshal::RPCClient>(
          sessions.back(), quillcore::AsciiToUTF16("bench")));
      loads.push_back(std::make_unique<quillmeasure::EchoLoad>(
          *clients.back(), arguments.mPayloadBytes, recorder.Histogram()));
    }
    recorder.Start();
    for (const auto& load : loads)
      load->Start(arguments.mInFlight, recorder.Open(), recorder.Close());
    for (const auto& load : loads) {
      if (!load->WaitIdle(recorder.Close() + std::chrono::seconds(10))) {
        std::fprintf(stderr, "echo failed: requests still unanswered 10 s after the end\n");
        recorder.RecordFailure();
      } else if (load->ConnectionLost()) {
        std::fprintf(stderr, "echo failed: the connection ended\n");
        recorder.RecordFailure();
      } else if (!load->FirstError().empty()) {
        std::fprintf(stderr, "echo failed: %s\n", load->FirstError().c_str());
        recorder.RecordFailure();
      }
      recorder.RecordFailure(load->Mismatched());
    }
    // The clients go first: each fails whatever is still pending, which calls into its load.
    clients.clear();
    for (const auto& session : sessions) session->Disconnect();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s: %s\n", argv[0], failure.what());
    return 1;
  }
  const std::string threads =
      arguments.mThreads > 0 ? "-io" + std::to_string(arguments.mThreads) : std::string();
  return recorder.Report("quillmarshal" + threads);
}
